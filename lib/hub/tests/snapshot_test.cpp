/*
 * Runs the hub client's snapshot download against a fake hub and checks what it leaves in a
 * temporary cache. The fixture registers one five-file repository, and its fetch helpers build a
 * new Client per call, so within a test only the cache on disk links one fetch to the next. A test
 * shapes its case by setting a fault, replacing the served repository or altering the options, and
 * this has to happen before the fetch. It then judges the returned path or the Error, the requests
 * the hub recorded and the tree on disk. Where a cached copy is under test, the recorded requests
 * are cleared after the fetch that fills it.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "hub/hub.h"
#include "hub/testing/fake_hub.h"
#include "temporary_folder.h"

// POSIX leaves the declaration to the program. It is passed to posix_spawn so that the helper
// processes inherit this environment.
extern char** environ;

namespace hub {
namespace {

using testing::FakeFault;
using testing::FakeHub;
using testing::FakeRepository;
using testing::gitBlobSha1Hex;
using testing::sha256Hex;
namespace fs = std::filesystem;

const std::string repoText = "org/tiny";
const std::string config = R"({"model_type": "llama"})";
// Filled with a different letter than nestedWeights, so the two large files get different hashes
// and therefore separate blobs.
const std::string weights(3000, 'w');
const std::string nestedWeights(2048, 'n');

// A file that cannot be opened reads as an empty string, so comparing it with non-empty contents
// fails the test instead of throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file and link below `folder`, as paths relative to it.
std::vector<std::string> listTree(const fs::path& folder) {
    std::vector<std::string> entries;
    // A missing folder counts as empty, which lets tests compare with an empty list whether or not
    // the client created the folder.
    if (!fs::exists(folder)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // is_directory() follows links, so the second half keeps a link to a folder in the list.
        // Real folders are left out, which means empty ones go unnoticed.
        if (!entry.is_directory() || entry.is_symlink()) {
            entries.push_back(entry.path().lexically_relative(folder).generic_string());
        }
    }
    // Directory iteration has no fixed order, so callers compare against sorted lists.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Members are destroyed in reverse order of declaration, so the fake hub goes away before the
// folder that holds the cache is removed.
class SnapshotTest : public ::testing::Test {
protected:
    SnapshotTest() {
        repository = FakeRepository::fromFiles({{"config.json", config},
                                                {"tokenizer.json", R"({"version": "1.0"})"},
                                                {"model.safetensors", weights},
                                                {"nested/deeper/weights.safetensors", nestedWeights},
                                                {"README.md", "# tiny\n"}});
        // Some tests register a changed copy under this same id and rely on it being served
        // instead.
        fakeHub.addRepository(repoText, repository);
    }

    ClientOptions options() const {
        ClientOptions options;
        options.cacheDir = home.path() / "cache";
        options.endpoint = fakeHub.endpoint();
        // Short timeouts bound the wait in tests where the hub stalls or is gone.
        options.connectTimeout = std::chrono::seconds(2);
        options.stallTimeout = std::chrono::seconds(1);
        return options;
    }

    fs::path fetch(const std::vector<std::string>& patterns = {}, const std::string& revision = "main") {
        return fetchWith(options(), patterns, revision);
    }

    // Reports are appended and never reset here, so a test that fetches twice must clear them to
    // see those of the second fetch. transfersAtOnce is read at the time of the call.
    fs::path fetchWith(const ClientOptions& clientOptions, const std::vector<std::string>& patterns = {},
                       const std::string& revision = "main") {
        return Client(clientOptions)
            .snapshot(RepoId::parse(repoText), RepoKind::model, revision, patterns, transfersAtOnce,
                      [this](const Progress& progress) { reports.push_back(progress); });
    }

    Error fetchFailure(const std::vector<std::string>& patterns = {}, const std::string& revision = "main") {
        return fetchFailureWith(options(), patterns, revision);
    }

    // Catches only hub errors; an exception of another type escapes and fails the test by itself.
    Error fetchFailureWith(const ClientOptions& clientOptions, const std::vector<std::string>& patterns = {},
                           const std::string& revision = "main") {
        try {
            fetchWith(clientOptions, patterns, revision);
        } catch (const Error& error) {
            return error;
        }
        // FAIL() returns without a value and cannot be used in a function that returns an Error.
        // This records the failure and lets the caller carry on with a placeholder.
        ADD_FAILURE() << "the download succeeded";
        return Error(ErrorKind::http, repoText);
    }

    fs::path repositoryFolder() const { return home.path() / "cache" / "models--org--tiny"; }
    // Uses the fixture's own commit, not that of a changed copy a test may have registered.
    fs::path snapshotFolder() const { return repositoryFolder() / "snapshots" / repository.commit; }

    // Counts by substring: "/resolve/" matches a request for any file of any revision, while a
    // full path narrows it to one file. Each comparison adds 0 or 1.
    std::size_t requestCount(const std::string& pathPart) const {
        std::size_t count = 0;
        for (const auto& request : fakeHub.requests()) count += request.path.find(pathPart) != std::string::npos;
        return count;
    }

    testing::TemporaryFolder home;
    FakeHub fakeHub;
    FakeRepository repository;
    std::vector<Progress> reports;
    int transfersAtOnce = 8;
};

TEST_F(SnapshotTest, StoresTheStandardCacheLayout) {
    const fs::path folder = fetch();
    EXPECT_EQ(folder, snapshotFolder());

    const std::string configEtag = gitBlobSha1Hex(config);
    const std::string weightsEtag = sha256Hex(weights);
    const std::string nestedEtag = sha256Hex(nestedWeights);
    // A relative link is resolved from the folder that holds it. From snapshots/<commit>/ two
    // steps up reach the repository folder; nested/deeper/ adds two levels, so that link needs
    // four. Relative links also keep working when the whole cache is moved.
    EXPECT_EQ(fs::read_symlink(folder / "config.json"), fs::path("../../blobs/" + configEtag));
    EXPECT_EQ(fs::read_symlink(folder / "model.safetensors"), fs::path("../../blobs/" + weightsEtag));
    EXPECT_EQ(fs::read_symlink(folder / "nested/deeper/weights.safetensors"),
              fs::path("../../../../blobs/" + nestedEtag));
    EXPECT_EQ(readFile(folder / "config.json"), config);
    EXPECT_EQ(readFile(folder / "model.safetensors"), weights);
    EXPECT_EQ(readFile(folder / "nested/deeper/weights.safetensors"), nestedWeights);
    EXPECT_EQ(readFile(repositoryFolder() / "refs/main"), repository.commit);

    // The list is exhaustive, so a leftover partial file or a stray entry fails the test too.
    // Small files are named by their git blob hash, the two weight files by their SHA-256.
    const std::vector<std::string> expected = {
        "blobs/" + configEtag,
        "blobs/" + gitBlobSha1Hex("# tiny\n"),
        "blobs/" + gitBlobSha1Hex(R"({"version": "1.0"})"),
        "blobs/" + nestedEtag,
        "blobs/" + weightsEtag,
        "refs/main",
        "snapshots/" + repository.commit + "/README.md",
        "snapshots/" + repository.commit + "/config.json",
        "snapshots/" + repository.commit + "/model.safetensors",
        "snapshots/" + repository.commit + "/nested/deeper/weights.safetensors",
        "snapshots/" + repository.commit + "/tokenizer.json",
    };
    // Blob names are hashes, so their order cannot be written down by hand. Sorting is bytewise as
    // in listTree, which puts README.md before config.json.
    std::vector<std::string> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(listTree(repositoryFolder()), sortedExpected);
    // Locks live beside the repository folder, not in it, so the listing above does not cover
    // them.
    EXPECT_TRUE(fs::exists(home.path() / "cache/.locks/models--org--tiny" / (weightsEtag + ".lock")));
}

TEST_F(SnapshotTest, ReportsProgressUpToEveryByteAndFile) {
    fetch();
    ASSERT_FALSE(reports.empty());
    // The 7 is the length of "# tiny\n". The sum is 23 + 3000 + 2048 + 18 + 7 = 5096 bytes.
    const std::int64_t total = static_cast<std::int64_t>(config.size() + weights.size() + nestedWeights.size() +
                                                          std::string(R"({"version": "1.0"})").size() + 7);
    const Progress& last = reports.back();
    EXPECT_EQ(last.totalFiles, 5);
    EXPECT_EQ(last.completedFiles, 5);
    EXPECT_EQ(last.totalBytes, total);
    EXPECT_EQ(last.completedBytes, total);
    // Starts at 1 because each report is compared with the one before. Neither count may go back,
    // even with several transfers running at once.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].completedBytes, reports[i - 1].completedBytes);
        EXPECT_GE(reports[i].completedFiles, reports[i - 1].completedFiles);
        EXPECT_LE(reports[i].completedBytes, reports[i].totalBytes);
    }
}

TEST_F(SnapshotTest, FetchesOnlyTheFilesThePatternsMatch) {
    // "*.json" selects by ending, and "nested/" takes everything below that folder, however deep.
    const fs::path folder = fetch({"*.json", "nested/"});
    EXPECT_EQ(listTree(folder),
              (std::vector<std::string>{"config.json", "nested/deeper/weights.safetensors", "tokenizer.json"}));
    // The files left out must not even be asked for; checking the folder alone would miss a
    // needless download.
    EXPECT_EQ(requestCount("/model.safetensors"), 0u);
    EXPECT_EQ(requestCount("/README.md"), 0u);
}

TEST_F(SnapshotTest, AFilledCacheNeedsOnlyTheRepositoryInfo) {
    fetch();
    fakeHub.clearRequests();
    // Without this, the last report could be one from the first fetch and the check below would
    // prove nothing.
    reports.clear();
    EXPECT_EQ(fetch(), snapshotFolder());
    EXPECT_EQ(requestCount("/resolve/"), 0u);
    EXPECT_EQ(requestCount("/blobs/"), 0u);
    EXPECT_EQ(reports.back().completedFiles, 5);
}

TEST_F(SnapshotTest, SendsTheTokenToTheHubOnlyNeverToAnotherHost) {
    fakeHub.requireToken("hf_secret_token");
    // Sends downloads on to a second host, the one place where a forwarded token would leak.
    fakeHub.setFault(FakeFault::crossHostRedirects);
    ClientOptions withToken = options();
    withToken.token = "hf_secret_token";
    fetchWith(withToken);

    std::size_t blobRequests = 0;
    for (const auto& request : fakeHub.requests()) {
        if (request.toBlobServer) {
            ++blobRequests;
            EXPECT_EQ(request.authorization, "") << request.path;
        } else {
            EXPECT_EQ(request.authorization, "Bearer hf_secret_token") << request.path;
        }
    }
    // One request per file. Without this count the loop would also pass if no request had reached
    // the other host.
    EXPECT_EQ(blobRequests, 5u);
}

TEST_F(SnapshotTest, ATokenNeverAppearsInAnError) {
    fakeHub.setFault(FakeFault::unauthorized);
    ClientOptions withToken = options();
    withToken.token = "hf_secret_token";
    const Error error = fetchFailureWith(withToken);
    EXPECT_EQ(error.kind(), ErrorKind::accessDenied);
    // Looks for a prefix of the token, so a shortened token in the message is caught as well.
    EXPECT_EQ(std::string(error.what()).find("hf_secret"), std::string::npos) << error.what();
}

struct FailureCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
    std::string name;
    FakeFault fault;
    std::string repository;
    std::string revision;
    ErrorKind expected;
    // When false, the file is simply not checked; it is not required to be empty.
    bool namesAFile;
};

class DownloadFailureTest : public SnapshotTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, FailsClearlyAndLeavesNothingThatCountsAsComplete) {
    const FailureCase& c = GetParam();
    fakeHub.setFault(c.fault);
    Error error(ErrorKind::http, "");
    try {
        // Calls the client directly because the fixture's helpers are bound to one repository id,
        // while a case may name another.
        Client(options()).snapshot(RepoId::parse(c.repository), RepoKind::model, c.revision, {}, 8, {});
        FAIL() << "the download succeeded";
    } catch (const Error& caught) {
        error = caught;
    }
    EXPECT_EQ(error.kind(), c.expected) << error.what();
    EXPECT_EQ(error.repository(), c.repository);
    EXPECT_NE(std::string(error.what()).find(c.repository), std::string::npos) << error.what();
    if (c.namesAFile) {
        EXPECT_FALSE(error.file().empty());
        EXPECT_NE(std::string(error.what()).find(error.file()), std::string::npos) << error.what();
    }
    for (const std::string& entry : listTree(repositoryFolder())) {
        // A ref marks a finished download, so a failed one must not leave any.
        EXPECT_FALSE(entry.starts_with("refs/")) << entry;
        EXPECT_FALSE(entry.ends_with(".incomplete")) << entry;
        if (entry.starts_with("blobs/")) {
            // Files that did arrive whole may stay; nothing else may.
            const std::string contents = readFile(repositoryFolder() / entry);
            // Drops the 6 characters of "blobs/", leaving the hash the blob is named after.
            const std::string name = entry.substr(6);
            // Either hash may match, since the name alone does not tell which kind of file the
            // blob came from.
            EXPECT_TRUE(name == sha256Hex(contents) || name == gitBlobSha1Hex(contents)) << entry;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    HubFailures, DownloadFailureTest,
    ::testing::Values(
        FailureCase{"UnknownRepository", FakeFault::none, "org/absent", "main", ErrorKind::repositoryNotFound, false},
        FailureCase{"UnknownRevision", FakeFault::none, repoText, "v9", ErrorKind::revisionNotFound, false},
        FailureCase{"Unauthorized", FakeFault::unauthorized, repoText, "main", ErrorKind::accessDenied, false},
        FailureCase{"Forbidden", FakeFault::forbidden, repoText, "main", ErrorKind::accessDenied, false},
        FailureCase{"ServerError", FakeFault::serverError, repoText, "main", ErrorKind::http, false},
        FailureCase{"TruncatedBody", FakeFault::truncatedBody, repoText, "main", ErrorKind::transferFailed, true},
        FailureCase{"StalledBody", FakeFault::stalledBody, repoText, "main", ErrorKind::transferFailed, true},
        FailureCase{"CorruptBody", FakeFault::corruptBody, repoText, "main", ErrorKind::transferFailed, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SnapshotTest, FileNamesNeedingEscapesArriveIntact) {
    FakeRepository unusual = repository;
    // Each name breaks a different shortcut. "%25" turns into "%" if decoded once too often, "?"
    // and "#" would end the path of an unescaped URL, and the \x bytes are UTF-8 for accented
    // letters.
    for (const char* name : {"with space.json", "plus+and%25.json", "caf\xc3\xa9/na\xc3\xafve.json", "q?x#y.json"}) {
        unusual.files[name] = {std::string("contents of ") + name, false, std::nullopt};
    }
    fakeHub.addRepository(repoText, unusual);
    const fs::path folder = fetch({"*.json"});
    for (const char* name : {"with space.json", "plus+and%25.json", "caf\xc3\xa9/na\xc3\xafve.json", "q?x#y.json"}) {
        EXPECT_EQ(readFile(folder / name), std::string("contents of ") + name) << name;
    }
}

TEST_F(SnapshotTest, RefusesAHandMadeRepositoryIdThatCouldLeaveTheCache) {
    try {
        // Filling the struct directly skips RepoId::parse, so the refusal has to come from
        // snapshot itself.
        Client(options()).snapshot(RepoId{"a/../../..", "x"}, RepoKind::model, "main", {}, 8, {});
        FAIL() << "accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::invalidRepositoryId);
    }
    EXPECT_TRUE(fakeHub.requests().empty());
}

TEST_F(SnapshotTest, RefusesARevisionThatCannotNameARefBeforeAnyRequest) {
    // The revision becomes a path below refs/. With "../../escape", refs/../../escape would land
    // next to the repository folder instead of in it.
    for (const std::string revision : {"../../escape", "/abs", "a//b", ""}) {
        const Error error = fetchFailure({}, revision);
        EXPECT_EQ(error.kind(), ErrorKind::invalidRevision) << revision;
    }
    EXPECT_TRUE(fakeHub.requests().empty());
}

TEST_F(SnapshotTest, KeepsToTheLimitOfTransfersAtOnce) {
    // Stalled bodies stay open, so every allowed transfer is under way at once.
    std::map<std::string, std::string> files;
    // Twelve files, more than either limit, each filled with its own letter from 'a' to 'l' so
    // that no two share a blob.
    for (int i = 0; i < 12; ++i) files["shard-" + std::to_string(i) + ".safetensors"] = std::string(4096, char('a' + i));
    for (int limit : {1, 3}) {
        // A new hub per limit, so the peak of one round does not carry over into the next.
        FakeHub stallingHub;
        stallingHub.addRepository(repoText, FakeRepository::fromFiles(files));
        stallingHub.setFault(FakeFault::stalledBody);
        ClientOptions stalling = options();
        stalling.endpoint = stallingHub.endpoint();
        transfersAtOnce = limit;
        EXPECT_EQ(fetchFailureWith(stalling).kind(), ErrorKind::transferFailed);
        EXPECT_LE(stallingHub.peakConcurrentDownloads(), limit);
        // Shows that a download really began; a peak of 0 would satisfy the upper bound as well.
        EXPECT_GE(stallingHub.peakConcurrentDownloads(), 1);
    }
}

TEST_F(SnapshotTest, WritesTheRefOnlyWhenEveryFileArrived) {
    FakeRepository broken = repository;
    // The hub now announces a hash that the bytes it sends do not have, so this one file fails its
    // check while the others can arrive.
    broken.files["model.safetensors"].etag = sha256Hex("other bytes");
    fakeHub.addRepository(repoText, broken);
    const Error error = fetchFailure();
    EXPECT_EQ(error.kind(), ErrorKind::transferFailed);
    EXPECT_EQ(error.file(), "model.safetensors");
    EXPECT_FALSE(fs::exists(repositoryFolder() / "refs/main"));
    // A partial file with wrong bytes must go, or a later attempt could build on it.
    EXPECT_FALSE(fs::exists(repositoryFolder() / "blobs" / (sha256Hex("other bytes") + ".incomplete")));
}

class HostileFileNameTest : public SnapshotTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileFileNameTest, IsRefusedBeforeAnyPathIsMade) {
    FakeRepository hostile = repository;
    hostile.files[GetParam()] = {"{}", false, std::nullopt};
    fakeHub.addRepository(repoText, hostile);
    const Error error = fetchFailure();
    EXPECT_EQ(error.kind(), ErrorKind::invalidServerData) << error.what();
    // The error carries the name exactly as the server sent it, including the empty one.
    EXPECT_EQ(error.file(), GetParam());
    // Lists the whole temporary folder, not just the cache. From snapshots/<commit>/ the name
    // "../../../../escape.json" would end up right here.
    EXPECT_EQ(listTree(home.path()), std::vector<std::string>{}) << "nothing may be written";
}

// The names climb out, are absolute, hold empty or dot segments, use backslashes or a control
// character, or are empty. "a/.." never leaves the folder but resolves to the folder itself.
INSTANTIATE_TEST_SUITE_P(Names, HostileFileNameTest,
                         ::testing::Values("../escape.json", "../../../../escape.json", "/tmp/escape.json",
                                           "a\\..\\b.json", "a//b.json", "./a.json", "a/../../b.json", "a/..",
                                           "bad\x01name.json", ""));

TEST_F(SnapshotTest, RefusesHostileCommitIdsAndEtags) {
    // The second id has the right 40 digits but in upper case, so length alone is not enough.
    for (const std::string commit : {"../../../../escape", "0123456789ABCDEF0123456789ABCDEF01234567", "main", ""}) {
        FakeRepository hostile = repository;
        hostile.commit = commit;
        fakeHub.addRepository(repoText, hostile);
        EXPECT_EQ(fetchFailure().kind(), ErrorKind::invalidServerData) << commit;
    }
    // An etag becomes the file name of a blob, so it must be one plain path segment.
    for (const std::string etag : {"../../escape", "..", "a/b", ".hidden", "x y"}) {
        FakeRepository hostile = repository;
        hostile.files["config.json"].etag = etag;
        fakeHub.addRepository(repoText, hostile);
        const Error error = fetchFailure({"config.json"});
        EXPECT_EQ(error.kind(), ErrorKind::invalidServerData) << etag;
        EXPECT_EQ(error.file(), "config.json");
    }
    EXPECT_EQ(listTree(repositoryFolder() / "blobs"), std::vector<std::string>{});
    EXPECT_EQ(listTree(home.path() / "cache"), std::vector<std::string>{});
}

TEST_F(SnapshotTest, AFullDiskIsReportedAsSuch) {
    // Writes to /dev/full fail with ENOSPC, as on a full disk.
    const fs::path blobs = repositoryFolder() / "blobs";
    fs::create_directories(blobs);
    // The client writes a blob under this name first. Following the link sends those writes to the
    // full device without needing a full disk.
    fs::create_symlink("/dev/full", blobs / (sha256Hex(weights) + ".incomplete"));
    const Error error = fetchFailure({"model.safetensors"});
    EXPECT_EQ(error.kind(), ErrorKind::diskFull) << error.what();
    EXPECT_EQ(error.file(), "model.safetensors");
    EXPECT_FALSE(fs::exists(blobs / sha256Hex(weights)));
}

TEST_F(SnapshotTest, OfflineUsesACompleteCachedSnapshotWithoutAnyRequest) {
    const fs::path online = fetch({"*.json", "*.safetensors"});
    fakeHub.clearRequests();
    ClientOptions offline = options();
    offline.offline = true;
    // The first call finds the snapshot through the stored ref for main, the second by commit id
    // and with a narrower pattern. Both must return the same folder.
    EXPECT_EQ(fetchWith(offline, {"*.json", "*.safetensors"}), online);
    EXPECT_EQ(fetchWith(offline, {"config.json"}, repository.commit), online);
    EXPECT_TRUE(fakeHub.requests().empty());
}

TEST_F(SnapshotTest, AnUnreachableOrFailingHubFallsBackToACompleteCache) {
    const fs::path online = fetch();
    fakeHub.setFault(FakeFault::serverError);
    EXPECT_EQ(fetch(), online);

    ClientOptions unreachable = options();
    {
        // The hub lives only for this block, so its endpoint is well formed but has no listener
        // afterwards.
        FakeHub gone;
        unreachable.endpoint = gone.endpoint();
    }
    EXPECT_EQ(fetchWith(unreachable), online);
}

TEST_F(SnapshotTest, OfflineRefusesAnIncompleteCache) {
    ClientOptions offline = options();
    offline.offline = true;
    EXPECT_EQ(fetchFailureWith(offline).kind(), ErrorKind::offlineNoCache);

    fetch({"*.json"});
    // A file the caller names is missing.
    EXPECT_EQ(fetchFailureWith(offline, {"*.json", "README.md"}).kind(), ErrorKind::offlineNoCache);
    // Nothing matches at all.
    EXPECT_EQ(fetchFailureWith(offline, {"*.safetensors"}).kind(), ErrorKind::offlineNoCache);
    // A blob went missing.
    fs::remove(repositoryFolder() / "blobs" / gitBlobSha1Hex(config));
    EXPECT_EQ(fetchFailureWith(offline, {"*.json"}).kind(), ErrorKind::offlineNoCache);
}

TEST_F(SnapshotTest, AnInterruptedFirstDownloadIsNoCacheForLaterOfflineUse) {
    FakeRepository broken = repository;
    broken.files["model.safetensors"].etag = sha256Hex("other bytes");
    fakeHub.addRepository(repoText, broken);
    fetchFailure();
    ClientOptions offline = options();
    offline.offline = true;
    // Asks only for files the failed run may have stored whole. They still do not count, because
    // that run wrote no ref.
    EXPECT_EQ(fetchFailureWith(offline, {"*.json"}).kind(), ErrorKind::offlineNoCache);

    ClientOptions unreachable = options();
    {
        FakeHub gone;
        unreachable.endpoint = gone.endpoint();
    }
    const Error error = fetchFailureWith(unreachable, {"*.json"});
    // With nothing to fall back on, the caller learns of the failed connection rather than of a
    // missing cache.
    EXPECT_EQ(error.kind(), ErrorKind::network) << error.what();
}

TEST_F(SnapshotTest, TheDefaultClientDownloadsIntoHfHome) {
    const char* saved[] = {"HF_HUB_CACHE", "HF_HOME", "HF_ENDPOINT", "HF_TOKEN", "HF_HUB_OFFLINE"};
    std::map<std::string, std::string> previous;
    for (const char* name : saved) {
        // The value is copied into a string before unsetenv, which may invalidate the pointer.
        if (const char* value = std::getenv(name)) previous[name] = value;
        unsetenv(name);
    }
    setenv("HF_HOME", (home.path() / "hf").c_str(), 1);
    setenv("HF_ENDPOINT", fakeHub.endpoint().c_str(), 1);
    // Must run while the variables are set, since the default client takes its cache folder and
    // endpoint from them.
    const fs::path folder = Client().snapshot(RepoId::parse(repoText), RepoKind::model, "main", {"*.json"}, 8, {});
    // Clears everything first, so that a variable that was unset before the test ends up unset
    // again.
    for (const char* name : saved) unsetenv(name);
    for (const auto& [name, value] : previous) setenv(name.c_str(), value.c_str(), 1);

    EXPECT_EQ(folder, home.path() / "hf/hub/models--org--tiny/snapshots" / repository.commit);
    EXPECT_EQ(readFile(folder / "config.json"), config);
}

TEST_F(SnapshotTest, TwoProcessesFetchingOneRepositoryShareEachBlob) {
    // Holding the blob's lock keeps both processes waiting at the same point
    // until both have asked for the file.
    const std::string etag = sha256Hex(weights);
    const fs::path lockPath = home.path() / "cache/.locks/models--org--tiny" / (etag + ".lock");
    fs::create_directories(lockPath.parent_path());
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    // The children inherit this descriptor, so closing it here would not release the lock while
    // they run. The explicit unlock below does, for all copies.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // Named strings keep the pointers in argv valid until both children are started.
    const std::string endpoint = fakeHub.endpoint();
    const std::string cache = (home.path() / "cache").string();
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        std::vector<char*> argv = {const_cast<char*>(HUB_FETCH_HELPER), const_cast<char*>(endpoint.c_str()),
                                   const_cast<char*>(cache.c_str()), const_cast<char*>(repoText.c_str()), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, HUB_FETCH_HELPER, nullptr, nullptr, argv.data(), environ), 0);
        children.push_back(child);
    }
    // Caps the wait at 20 seconds, so a child that dies early leads to failed checks rather than a
    // hang.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (requestCount("/resolve/" + repository.commit + "/model.safetensors") < 2 &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);

    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(requestCount("/blobs/" + etag), 1u) << "the second process must reuse the first one's blob";
    // Two in total, one per weight file; the small files are not served from this path.
    EXPECT_EQ(requestCount("/blobs/"), 2u) << "each large file once";
    EXPECT_EQ(readFile(snapshotFolder() / "model.safetensors"), weights);
    EXPECT_EQ(readFile(repositoryFolder() / "refs/main"), repository.commit);
    for (const std::string& entry : listTree(repositoryFolder())) {
        EXPECT_FALSE(entry.ends_with(".incomplete")) << entry;
    }
}

}  // namespace
}  // namespace hub
