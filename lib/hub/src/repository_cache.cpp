/*
 * Maps revisions, commits and ETags to paths in one repository's cache folder and maintains its
 * refs and links. Content lies in blobs named by ETag and snapshots link to them, so several
 * commits can share one blob. The object itself holds only names and paths; the state is on disk,
 * where other processes may change it meanwhile, hence the rename in writeRef and the retry in
 * link. completeSnapshot goes from revision to commit to folder and then checks the files there.
 */
#include "repository_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "glob_filter.h"
#include "hub/error.h"
#include "names.h"

namespace hub::detail {
namespace {

std::string folderPrefix(RepoKind kind) {
    switch (kind) {
    case RepoKind::dataset:
        return "datasets--";
    case RepoKind::space:
        return "spaces--";
    case RepoKind::model:
        break;
    }
    return "models--";
}

// Unique within the process and across processes sharing the cache.
std::string temporarySuffix() {
    static std::atomic<unsigned> counter{0};
    return "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

}  // namespace

// folder_ is built from the member folderName_, which therefore has to be declared before it.
// Nothing is created on disk here.
RepositoryCache::RepositoryCache(const std::filesystem::path& cacheDir, const RepoId& repo, RepoKind kind)
    : repository_(repo.str()),
      folderName_(folderPrefix(kind) + repo.ns + "--" + repo.name),
      cacheDir_(cacheDir),
      folder_(cacheDir / folderName_) {}

std::filesystem::path RepositoryCache::blob(const std::string& etag) const { return folder_ / "blobs" / etag; }

std::filesystem::path RepositoryCache::incompleteBlob(const std::string& etag) const {
    return folder_ / "blobs" / (etag + ".incomplete");
}

std::filesystem::path RepositoryCache::lockFile(const std::string& etag) const {
    return cacheDir_ / ".locks" / folderName_ / (etag + ".lock");
}

std::filesystem::path RepositoryCache::snapshot(const std::string& commit) const {
    return folder_ / "snapshots" / commit;
}

std::filesystem::path RepositoryCache::pointer(const std::string& commit, const std::string& file) const {
    return snapshot(commit) / std::filesystem::path(file);
}

Error RepositoryCache::failure(int errorNumber, const std::string& file, const std::string& what) const {
    // An exhausted quota is reported as a full disk too.
    if (errorNumber == ENOSPC || errorNumber == EDQUOT) return Error(ErrorKind::diskFull, repository_, file);
    return Error(ErrorKind::cacheUnwritable, repository_, file, what + ": " + std::strerror(errorNumber));
}

void RepositoryCache::fail(int errorNumber, const std::string& file, const std::string& what) const {
    throw failure(errorNumber, file, what);
}

void RepositoryCache::createFolder(const std::filesystem::path& folder, const std::string& file) const {
    std::error_code error;
    // A folder that already exists is no error, so callers need not check first.
    std::filesystem::create_directories(folder, error);
    if (error) fail(error.value(), file, folder.string());
}

std::optional<std::string> RepositoryCache::commitFor(const std::string& revision) const {
    // A commit id needs no ref file and is returned even when it has no snapshot.
    if (isCommitHash(revision)) return revision;
    std::ifstream in(folder_ / "refs" / std::filesystem::path(revision));
    if (!in) return std::nullopt;
    std::string commit{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Line ends and blanks after the id are tolerated. Content that is still not a commit id
    // counts as no ref at all.
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r' || commit.back() == ' ')) {
        commit.pop_back();
    }
    if (!isCommitHash(commit)) return std::nullopt;
    return commit;
}

void RepositoryCache::writeRef(const std::string& revision, const std::string& commit) const {
    const std::filesystem::path ref = folder_ / "refs" / std::filesystem::path(revision);
    // A revision may contain slashes: "pr/1" is stored as refs/pr/1, whose parent folder has to
    // exist first.
    createFolder(ref.parent_path());
    // Written beside and renamed over, so that a reader never sees half a commit id.
    const std::filesystem::path temporary = ref.parent_path() / ("." + ref.filename().string() + temporarySuffix());
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) fail(errno, {}, temporary.string());
    const bool written = ::write(descriptor, commit.data(), commit.size()) == static_cast<ssize_t>(commit.size());
    // Kept now because close may overwrite errno.
    const int writeError = errno;
    ::close(descriptor);
    if (!written || ::rename(temporary.c_str(), ref.c_str()) != 0) {
        const int error = written ? errno : writeError;
        ::unlink(temporary.c_str());
        fail(error, {}, ref.string());
    }
}

void RepositoryCache::link(const std::string& commit, const std::string& file, const std::string& etag) const {
    const std::filesystem::path link = pointer(commit, file);
    createFolder(link.parent_path(), file);
    // For the file "a/b" the link lies in snapshots/<commit>/a, so the target becomes
    // ../../../blobs/<etag>. Being relative, it still holds when the whole cache is moved.
    const std::filesystem::path target = blob(etag).lexically_relative(link.parent_path());
    // symlink does not overwrite, so an entry with another target is removed and the loop tries
    // again. ENOENT from unlink means that somebody else removed it first, which is just as good.
    while (::symlink(target.c_str(), link.c_str()) != 0) {
        if (errno != EEXIST) fail(errno, file, link.string());
        // Another process may have made the same link; anything else is replaced.
        std::error_code error;
        if (std::filesystem::read_symlink(link, error) == target) return;
        if (::unlink(link.c_str()) != 0 && errno != ENOENT) fail(errno, file, link.string());
    }
}

std::optional<std::filesystem::path> RepositoryCache::completeSnapshot(
    const std::string& revision, const std::vector<std::string>& patterns) const {
    const auto commit = commitFor(revision);
    if (!commit) return std::nullopt;
    const std::filesystem::path folder = snapshot(*commit);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;

    bool anyMatch = false;
    // An error while walking ends the loop and is tested after it, so a partly read folder does
    // not pass as complete.
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        if (entry->is_directory(error)) continue;
        // A dangling link is a blob that went missing.
        if (!std::filesystem::is_regular_file(entry->path(), error)) return std::nullopt;
        const std::string relative = entry->path().lexically_relative(folder).generic_string();
        anyMatch = anyMatch || matchesAnyPattern(relative, patterns);
    }
    // An empty snapshot has no match and counts as incomplete, even when no patterns are given.
    if (error || !anyMatch) return std::nullopt;
    // The walk cannot notice a file that has no entry, so literal names are looked up directly.
    // With "a.json" and "*.txt", a present b.txt gives a match, but a missing a.json still makes
    // the snapshot incomplete.
    for (const std::string& pattern : patterns) {
        if (isLiteralPattern(pattern) && !std::filesystem::is_regular_file(folder / pattern, error)) {
            return std::nullopt;
        }
    }
    return folder;
}

}  // namespace hub::detail
