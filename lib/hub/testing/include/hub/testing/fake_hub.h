#pragma once
// A model hub on 127.0.0.1 for tests: serves repositories with the headers and
// redirects of the real hub, and can be switched into its failure modes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hub::testing {

// Files at least this large are served as LFS files unless a test says otherwise.
inline constexpr std::uint64_t defaultLfsThreshold = 1024;

struct FakeFile {
    std::string contents;
    // Served like an LFS file: the resolve URL redirects to the blob server and
    // the sha256 of the contents is the linked ETag.
    bool lfs = false;
    // Replaces the ETag the hub announces (hostile or wrong values).
    std::optional<std::string> etag;
};

struct FakeRepository {
    // The commit the hub reports; 40 hex digits derived from the files unless a
    // test sets something else.
    std::string commit;
    // Every file, by its path in the repository; all of them are listed.
    std::map<std::string, FakeFile> files;

    static FakeRepository fromFiles(const std::map<std::string, std::string>& files,
                                    std::uint64_t lfsThreshold = defaultLfsThreshold);
    static FakeRepository fromFolder(const std::filesystem::path& folder,
                                     std::uint64_t lfsThreshold = defaultLfsThreshold);
};

// One failure mode at a time, applied to every request it concerns.
enum class FakeFault {
    none,
    unauthorized,    // 401 for every request to the hub
    forbidden,       // 403 for every request to the hub
    serverError,     // 500 for every request to the hub
    truncatedBody,   // file bodies stop half-way and the connection closes
    stalledBody,     // file bodies stop half-way and the connection stays open
    corruptBody,     // blob-server bodies have the announced size but other bytes
    crossHostRedirects,  // small files are also redirected to the blob server
};

struct RecordedRequest {
    bool toBlobServer = false;
    std::string method;
    std::string path;
    std::string authorization;  // the Authorization header, empty when absent
};

class FakeHub {
public:
    // Starts the hub and its blob server, each on its own port of 127.0.0.1.
    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    std::string endpoint() const;  // "http://127.0.0.1:<port>", no trailing slash
    int port() const;

    // Serves a model repository under `id` ("namespace/name") at revision "main"
    // and at its commit.
    void addRepository(const std::string& id, const FakeRepository& repository);
    void setFault(FakeFault fault);
    // Answers 401 to hub requests that lack "Authorization: Bearer <token>".
    void requireToken(const std::string& token);

    std::vector<RecordedRequest> requests() const;
    // The most file bodies (GET) that were on their way at one time.
    int peakConcurrentDownloads() const;
    void clearRequests();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Hex digests used for commits and ETags, also handy for tests that check them.
std::string sha256Hex(const std::string& data);
std::string gitBlobSha1Hex(const std::string& data);

}  // namespace hub::testing
