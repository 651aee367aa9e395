/*
 * Runs two HTTP servers on their own threads, a hub and a blob server, over one shared State. A
 * hub request first passes screen, which logs it and may refuse it; a route handler then looks up
 * the repository and either sends the file or redirects to the blob server, which finds contents
 * by their SHA-256. Handlers read the shared maps and the fault under the mutex but release it
 * before sendBody, which locks it again. Destroying FakeHub wakes stalled bodies, stops both
 * servers and joins their threads.
 */
#include "hub/testing/fake_hub.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hub::testing {
namespace {

std::string digestHex(const EVP_MD* algorithm, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, algorithm, nullptr) != 1) {
        throw std::runtime_error("fake hub: digest failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string sha1Hex(const std::string& data) { return digestHex(EVP_sha1(), data); }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

struct ServedFile {
    // Shared, so a body still being sent keeps its bytes alive when addRepository replaces the
    // repository, and copying a ServedFile does not copy the contents.
    std::shared_ptr<const std::string> contents;
    bool lfs = false;
    std::string etag;
    std::string sha256;
};

struct ServedRepository {
    std::string commit;
    std::map<std::string, ServedFile> files;
};

void sendError(httplib::Response& response, int status, const std::string& errorCode,
               const std::string& message) {
    response.status = status;
    // An empty code leaves the header out, as for blob misses and refused credentials.
    if (!errorCode.empty()) response.set_header("X-Error-Code", errorCode);
    response.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

}  // namespace

std::string sha256Hex(const std::string& data) { return digestHex(EVP_sha256(), data); }

std::string gitBlobSha1Hex(const std::string& data) {
    // Git hashes a header before the contents: for "{}" the input is "blob 2", a zero byte, then
    // "{}". The zero must be appended as a char, because a "\0" string literal would add nothing.
    return sha1Hex("blob " + std::to_string(data.size()) + '\0' + data);
}

// Derives the commit from the paths and contents alone. The map is sorted by path, so equal file
// sets give the same commit whatever order they were added in, and the LFS threshold does not
// change it.
FakeRepository FakeRepository::fromFiles(const std::map<std::string, std::string>& files,
                                         std::uint64_t lfsThreshold) {
    FakeRepository repository;
    std::string tree;
    for (const auto& [path, contents] : files) {
        // The threshold itself counts as LFS: with the default, 1024 bytes are redirected and 1023
        // are served directly.
        repository.files[path] = FakeFile{contents, contents.size() >= lfsThreshold, std::nullopt};
        tree += path + '\0' + gitBlobSha1Hex(contents) + '\n';
    }
    repository.commit = sha1Hex(tree);
    return repository;
}

FakeRepository FakeRepository::fromFolder(const std::filesystem::path& folder,
                                          std::uint64_t lfsThreshold) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Keys are relative to the folder and use forward slashes on any platform, so they match
        // the path part of a resolve URL.
        files[entry.path().lexically_relative(folder).generic_string()] = std::move(contents);
    }
    return fromFiles(files, lfsThreshold);
}

// Owned by FakeHub and captured by raw pointer in the handlers, so it must outlive both server
// threads; stop joins them before it is destroyed. The mutex guards the fields declared after it.
// The ports need no lock because they are set before the threads start.
struct FakeHub::State {
    httplib::Server hub;
    httplib::Server blobs;
    int hubPort = 0;
    int blobPort = 0;
    std::thread hubThread;
    std::thread blobThread;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    std::map<std::string, ServedRepository> repositories;
    std::map<std::string, std::shared_ptr<const std::string>> blobsBySha256;
    FakeFault fault = FakeFault::none;
    std::optional<std::string> token;
    std::vector<RecordedRequest> log;
    int activeBodies = 0;
    int peakBodies = 0;

    std::string blobEndpoint() const { return "http://127.0.0.1:" + std::to_string(blobPort); }

    void record(bool toBlobServer, const httplib::Request& request) {
        // Takes the mutex itself, so callers must not hold it already.
        std::lock_guard lock(mutex);
        log.push_back({toBlobServer, request.method, request.path,
                       request.get_header_value("Authorization")});
    }

    // Sends a file body, spoiled as the current fault asks, and counts the
    // bodies on their way at one time.
    void sendBody(const httplib::Request& request, httplib::Response& response,
                  std::shared_ptr<const std::string> contents, FakeFault currentFault, bool fromBlobServer) {
        if (currentFault == FakeFault::corruptBody && fromBlobServer) {
            // The stored contents are shared with other requests, so a copy is spoiled. Flipping
            // the bits of each byte keeps the size and changes every byte, which leaves the
            // checksum as the way to notice.
            std::string spoiled = *contents;
            for (char& c : spoiled) c = static_cast<char>(~c);
            contents = std::make_shared<const std::string>(std::move(spoiled));
        }
        const bool cutShort = currentFault == FakeFault::truncatedBody || currentFault == FakeFault::stalledBody;
        // Half is rounded down: 4096 bytes stop after 2048, 2 bytes after 1, and a single byte is
        // never sent.
        const std::size_t limit = cutShort ? contents->size() / 2 : contents->size();
        const bool stall = currentFault == FakeFault::stalledBody;
        // The library also routes HEAD requests to the Get handlers; they carry no body and must
        // not raise the peak.
        const bool counted = request.method == "GET";
        if (counted) {
            std::lock_guard lock(mutex);
            // Counted here, before the first byte leaves, and given back in the release callback
            // below.
            peakBodies = std::max(peakBodies, ++activeBodies);
        }
        // The full size is announced even when the body will be cut short, so the client can tell
        // that bytes are missing.
        response.set_content_provider(
            contents->size(), "application/octet-stream",
            [this, contents, limit, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset < limit) {
                    // Never writes past the limit: at offset 0 with 4096 bytes wanted and a limit
                    // of 2048, it sends 2048. The next call then starts at offset 2048 and falls
                    // through to the fault handling.
                    sink.write(contents->data() + offset, std::min(length, limit - offset));
                    return true;
                }
                if (stall) {
                    std::unique_lock lock(mutex);
                    // Waiting releases the mutex, so other requests go on meanwhile. The wait ends
                    // when stop sets the flag, or after 60 seconds at the latest.
                    stopping.wait_for(lock, std::chrono::seconds(60), [this] { return stopped; });
                }
                return false;  // closes the connection before the announced end
            },
            [this, counted](bool) {
                // Runs whether or not the transfer succeeded, so broken downloads leave the count
                // too. It must mirror the condition used for counting, or the count would drift.
                if (!counted) return;
                std::lock_guard lock(mutex);
                --activeBodies;
            });
    }

    // The repository and revision a request names, or nothing after
    // answering with the hub's 404. Called with the mutex held.
    const ServedRepository* findRepository(const httplib::Request& request, httplib::Response& response) {
        // Both hub routes capture namespace, name and revision as their first three groups, which
        // lets them share this lookup.
        const std::string id = request.matches[1].str() + "/" + request.matches[2].str();
        const std::string revision = request.matches[3];
        auto found = repositories.find(id);
        if (found == repositories.end()) {
            sendError(response, 404, "RepoNotFound", "Repository not found");
            return nullptr;
        }
        if (revision != "main" && revision != found->second.commit) {
            sendError(response, 404, "RevisionNotFound", "Invalid rev id: " + revision);
            return nullptr;
        }
        // Points into the map, so it is good only while the caller keeps the mutex; addRepository
        // may replace the entry afterwards.
        return &found->second;
    }

    void serveRepositoryInfo(const httplib::Request& request, httplib::Response& response) {
        const std::string id = request.matches[1].str() + "/" + request.matches[2].str();
        std::unique_lock lock(mutex);
        const ServedRepository* match = findRepository(request, response);
        if (!match) return;
        const ServedRepository& repository = *match;
        // Made an array explicitly, so a repository without files lists [] and not null.
        nlohmann::json siblings = nlohmann::json::array();
        for (const auto& [path, file] : repository.files) siblings.push_back({{"rfilename", path}});
        nlohmann::json info = {{"_id", "0123456789abcdef01234567"},
                               {"id", id},
                               {"modelId", id},
                               {"private", false},
                               {"sha", repository.commit},
                               {"lastModified", "2025-01-01T00:00:00.000Z"},
                               {"siblings", siblings}};
        response.set_content(info.dump(), "application/json");
    }

    void serveResolve(const httplib::Request& request, httplib::Response& response) {
        const std::string path = request.matches[4];
        std::unique_lock lock(mutex);
        const ServedRepository* match = findRepository(request, response);
        if (!match) return;
        const ServedRepository& repository = *match;
        auto file = repository.files.find(path);
        if (file == repository.files.end()) {
            return sendError(response, 404, "EntryNotFound", "Entry not found");
        }
        // Copied while the mutex is held, because the map entry may change once it is released.
        const ServedFile served = file->second;
        const FakeFault currentFault = fault;
        response.set_header("X-Repo-Commit", repository.commit);
        // A small file redirected by the fault keeps its git-style linked ETag, yet is found on
        // the blob server, since addRepository registers contents there whether or not they are
        // LFS.
        if (served.lfs || currentFault == FakeFault::crossHostRedirects) {
            response.set_header("X-Linked-Etag", quoted(served.etag));
            response.set_header("X-Linked-Size", std::to_string(served.contents->size()));
            // A weak tag with a hash of its own, different from the linked ETag, so a client that
            // reads the wrong header on a redirect does not get the file's digest.
            response.set_header("ETag", "W/" + quoted(sha1Hex(served.etag)));
            response.set_redirect(blobEndpoint() + "/blobs/" + served.sha256, 302);
            return;
        }
        // sendBody locks the same mutex, which is not recursive; calling it with the lock held
        // would deadlock a GET.
        lock.unlock();
        response.set_header("ETag", quoted(served.etag));
        sendBody(request, response, served.contents, currentFault, false);
    }

    void serveBlob(const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex);
        auto found = blobsBySha256.find(request.matches[1]);
        if (found == blobsBySha256.end()) return sendError(response, 404, "", "Not found");
        auto contents = found->second;
        const FakeFault currentFault = fault;
        // Released for the same reason as in serveResolve; the shared pointer copied above keeps
        // the contents alive.
        lock.unlock();
        response.set_header("ETag", quoted(request.matches[1]));
        sendBody(request, response, contents, currentFault, true);
    }

    // Decides before routing whether a hub request is answered here. Handled ends the request with
    // the error already set, while Unhandled passes it on to the routes. The request is logged
    // first, so refused ones show up in requests() too, and a fault wins over the token check.
    httplib::Server::HandlerResponse screen(const httplib::Request& request, httplib::Response& response) {
        record(false, request);
        std::lock_guard lock(mutex);
        switch (fault) {
        case FakeFault::unauthorized:
            sendError(response, 401, "", "Invalid credentials in Authorization header");
            return httplib::Server::HandlerResponse::Handled;
        case FakeFault::forbidden:
            sendError(response, 403, "", "Access to this resource is restricted");
            return httplib::Server::HandlerResponse::Handled;
        case FakeFault::serverError:
            sendError(response, 500, "", "Internal Error");
            return httplib::Server::HandlerResponse::Handled;
        // The faults that concern bodies and redirects are applied later, in serveResolve and
        // sendBody.
        default:
            break;
        }
        if (token && request.get_header_value("Authorization") != "Bearer " + *token) {
            sendError(response, 401, "", "Invalid credentials in Authorization header");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void start() {
        for (httplib::Server* server : {&hub, &blobs}) {
            // Short keep-alive so that stopping never waits on an idle connection.
            server->set_keep_alive_timeout(1);
        }
        hub.set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) { return screen(request, response); });
        // The revision takes the rest of the path, slashes included.
        hub.Get(R"(/api/models/([^/]+)/([^/]+)/revision/(.+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                    serveRepositoryInfo(request, response);
                });
        // Here the revision is a single segment and the file path takes the rest:
        // /org/model/resolve/main/sub/a.txt gives revision "main" and path "sub/a.txt".
        hub.Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                    serveResolve(request, response);
                });
        // The blob server only logs; neither the token nor the 401, 403 and 500 faults apply to
        // it. The logged Authorization header lets a test see whether a client sent its token
        // along.
        blobs.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            record(true, request);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        blobs.Get(R"(/blobs/([0-9a-f]{64}))",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      serveBlob(request, response);
                  });
        // Both ports are bound before either thread starts, so a redirect can rely on blobPort. If
        // binding fails, the exception leaves no running thread behind.
        hubPort = hub.bind_to_any_port("127.0.0.1");
        blobPort = blobs.bind_to_any_port("127.0.0.1");
        if (hubPort <= 0 || blobPort <= 0) throw std::runtime_error("fake hub: cannot bind to 127.0.0.1");
        hubThread = std::thread([this] { hub.listen_after_bind(); });
        blobThread = std::thread([this] { blobs.listen_after_bind(); });
        // stop() does nothing to a server that has not started listening yet.
        while (!hub.is_running() || !blobs.is_running()) std::this_thread::yield();
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so that a stalled body cannot miss it between checking the flag
            // and going to sleep. Without the wake-up, joining could last as long as the stall.
            stopped = true;
        }
        stopping.notify_all();
        hub.stop();
        blobs.stop();
        if (hubThread.joinable()) hubThread.join();
        if (blobThread.joinable()) blobThread.join();
    }
};

FakeHub::FakeHub() : state_(std::make_unique<State>()) { state_->start(); }

FakeHub::~FakeHub() { state_->stop(); }

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(state_->hubPort); }

int FakeHub::port() const { return state_->hubPort; }

// Hashes and copies the files before taking the mutex, so requests are not held up. Adding an id
// again replaces its repository, but blobs of the old one stay reachable by their hash.
void FakeHub::addRepository(const std::string& id, const FakeRepository& repository) {
    ServedRepository served{repository.commit, {}};
    for (const auto& [path, file] : repository.files) {
        ServedFile entry;
        entry.contents = std::make_shared<const std::string>(file.contents);
        entry.lfs = file.lfs;
        entry.sha256 = sha256Hex(file.contents);
        // An ETag set by the test wins, then SHA-256 for LFS files and the git blob hash for the
        // others. The blob URL uses the true SHA-256 in any case, so a false ETag does not break
        // the redirect.
        entry.etag = file.etag ? *file.etag : (file.lfs ? entry.sha256 : gitBlobSha1Hex(file.contents));
        served.files[path] = std::move(entry);
    }
    std::lock_guard lock(state_->mutex);
    // Must come before the move below, which empties the local repository.
    for (const auto& [path, file] : served.files) state_->blobsBySha256[file.sha256] = file.contents;
    state_->repositories[id] = std::move(served);
}

void FakeHub::setFault(FakeFault fault) {
    std::lock_guard lock(state_->mutex);
    state_->fault = fault;
}

void FakeHub::requireToken(const std::string& token) {
    std::lock_guard lock(state_->mutex);
    state_->token = token;
}

std::vector<RecordedRequest> FakeHub::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

int FakeHub::peakConcurrentDownloads() const {
    std::lock_guard lock(state_->mutex);
    return state_->peakBodies;
}

void FakeHub::clearRequests() {
    std::lock_guard lock(state_->mutex);
    // Clears the log only; the peak count of downloads carries on.
    state_->log.clear();
}

}  // namespace hub::testing
