/*
 * Turns a revision of a repository into a local snapshot folder. Client::snapshot hands its
 * arguments to a one-shot SnapshotDownload, which checks the names, asks the hub for the commit
 * and its file list, and then fills the cache in two parallel passes: the metadata of the missing
 * files first, their bytes second. Both passes go through runConcurrently, so one failing file
 * ends the whole download. In offline mode, or when the hub has trouble answering, a complete
 * cached snapshot is returned instead.
 */
#include "hub/client.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include "file_transfer.h"
#include "glob_filter.h"
#include "hub/error.h"
#include "hub_api.h"
#include "names.h"
#include "progress_reporter.h"
#include "repository_cache.h"

namespace hub {
namespace {

using detail::HttpResult;
using detail::HttpSession;
using detail::TransportFailure;

// Runs job(session, i) for every i below count on at most `workers` threads,
// each with its own connection. The first failure stops the others and is
// rethrown.
void runConcurrently(std::size_t count, int workers, const ClientOptions& options,
                     const std::function<void(HttpSession&, std::size_t)>& job) {
    // Read before each job starts and also handed to every session, so one failure reaches all
    // workers.
    std::atomic<bool> cancelled{false};
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            HttpSession session(options, cancelled);
            // The atomic increment gives each index to exactly one thread. With 3 jobs and 2
            // workers the threads draw 0, 1 and 2, then 3 and 4, which end their loops.
            for (std::size_t i = next++; i < count && !cancelled; i = next++) job(session, i);
        } catch (...) {
            // An exception leaving a thread function would end the process, so it is carried out
            // by pointer. Later failures are dropped, as they may only follow from the
            // cancellation.
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
            cancelled = true;
        }
    };
    // A worker count of zero or below becomes 1 before the cast, which would turn -1 into a huge
    // number. 3 jobs with 8 workers start 3 threads; no jobs start none.
    const std::size_t threadCount = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(workers, 1)));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < threadCount; ++i) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
    // Every thread has been joined, so the failure can be read without the mutex.
    if (failure) std::rethrow_exception(failure);
}

// Decides whether the cache may stand in for the hub. A 4xx status is a definite answer and does
// not count, so a refused or missing repository is reported even when a cached copy exists.
bool isServerTrouble(const HttpResult& result) {
    return result.failure == TransportFailure::unreachable || result.failure == TransportFailure::stalled ||
           result.failure == TransportFailure::interrupted || result.status >= 500;
}

// Serves a single run: it keeps references to the caller's arguments, and the body of the info
// answer accumulates in a member.
class SnapshotDownload {
public:
    SnapshotDownload(const ClientOptions& options, const RepoId& repo, RepoKind kind, const std::string& revision,
                     const std::vector<std::string>& patterns, int maxConcurrentFiles,
                     const std::function<void(const Progress&)>& progress)
        : options_(options), repo_(repo), kind_(kind), revision_(revision), patterns_(patterns),
          workers_(maxConcurrentFiles), progress_(progress), repository_(repo.str()),
          cache_(options.cacheDir, repo, kind) {}

    std::filesystem::path run() {
        // A RepoId built by hand has not been through parse; its parts become a folder name.
        RepoId::parse(repository_);
        // The revision names a ref in the cache and goes into a URL, so it is checked before
        // either use.
        if (!detail::isSafeRelativePath(revision_)) throw Error(ErrorKind::invalidRevision, repository_, {}, revision_);
        if (options_.offline) {
            if (auto cached = cache_.completeSnapshot(revision_, patterns_)) return *cached;
            throw Error(ErrorKind::offlineNoCache, repository_, {}, "HF_HUB_OFFLINE is set");
        }
        auto answer = fetchInfo();
        if (auto* cached = std::get_if<std::filesystem::path>(&answer)) return *cached;
        const auto& info = std::get<detail::RepositoryInfo>(answer);
        if (!detail::isCommitHash(info.commit)) {
            throw Error(ErrorKind::invalidServerData, repository_, {}, "the commit id is not 40 hex digits");
        }
        std::vector<std::string> files;
        for (const std::string& file : info.files) {
            // Filtering comes before the safety check, so a bad name that no pattern selects is
            // skipped rather than failing the download.
            if (!detail::matchesAnyPattern(file, patterns_)) continue;
            if (!detail::isSafeRelativePath(file)) {
                throw Error(ErrorKind::invalidServerData, repository_, file, "the file name is not a plain relative path");
            }
            files.push_back(file);
        }
        return download(info.commit, files);
    }

private:
    // The repository's commit and files, or the folder of a complete cached
    // snapshot when the hub is out of reach.
    std::variant<detail::RepositoryInfo, std::filesystem::path> fetchInfo() {
        std::atomic<bool> neverCancelled{false};
        HttpSession session(options_, neverCancelled);
        const HttpResult result =
            session.request(detail::Method::get, detail::repositoryInfoUrl(options_.endpoint, repo_, kind_, revision_),
                            true, [&](const char* data, std::size_t size) {
                                infoBody_.append(data, size);
                                // Returning false refuses the rest of the body, which bounds the
                                // memory an answer can take.
                                return infoBody_.size() <= maximumInfoSize;
                            });
        if (isServerTrouble(result)) {
            // The hub is out of reach: a complete cached copy serves instead.
            if (auto cached = cache_.completeSnapshot(revision_, patterns_)) return *cached;
            // Without a transport failure this was a 5xx status, so the hub did answer and its
            // status is reported instead of a network error.
            if (result.failure == TransportFailure::none) detail::throwForStatus(result, repository_, {}, revision_);
            throw Error(ErrorKind::network, repository_, {},
                        result.failureMessage + "; no complete copy is in the model cache");
        }
        if (result.failure != TransportFailure::none) detail::throwForTransport(result, repository_, {});
        if (result.status != 200) detail::throwForStatus(result, repository_, {}, revision_);
        return detail::parseRepositoryInfo(infoBody_, repository_);
    }

    // Files linked before a failure stay in the snapshot folder, and the next run takes them as
    // present. When the revision is the commit id itself, no ref is needed.
    std::filesystem::path download(const std::string& commit, const std::vector<std::string>& files) {
        const std::filesystem::path snapshot = cache_.snapshot(commit);
        cache_.createFolder(snapshot);
        detail::ProgressReporter reporter(progress_, static_cast<int>(files.size()));

        std::vector<std::string> missing;
        for (const std::string& file : files) {
            std::error_code error;
            // The size is read through symbolic links, so an absent pointer and a link whose blob
            // is gone both give an error and count as missing.
            const auto size = std::filesystem::file_size(cache_.pointer(commit, file), error);
            if (error) {
                missing.push_back(file);
                continue;
            }
            reporter.addTotalBytes(static_cast<std::int64_t>(size));
            reporter.addCompletedBytes(static_cast<std::int64_t>(size));
            reporter.completeFile();
        }

        // Sized in advance, so that each job writes only its own element and no lock is needed.
        // Finishing this pass before any transfer makes the byte total complete when the first
        // chunk arrives.
        std::vector<detail::FileMetadata> metadata(missing.size());
        runConcurrently(missing.size(), workers_, options_, [&](HttpSession& session, std::size_t i) {
            // Asks by commit, not by revision, so a branch that moves meanwhile cannot mix files
            // of two commits.
            metadata[i] = detail::fetchMetadata(
                session, detail::resolveUrl(options_.endpoint, repo_, kind_, commit, missing[i]), repository_,
                missing[i], commit);
            reporter.addTotalBytes(metadata[i].size);
        });
        reporter.report();

        runConcurrently(missing.size(), workers_, options_, [&](HttpSession& session, std::size_t i) {
            // Counts what this job really streams, so the correction after linking is exact: a
            // 100-byte blob already in the cache streams 0 and adds 100, a full transfer adds 0.
            std::int64_t transferred = 0;
            detail::fetchBlob(session, cache_, repository_, missing[i], metadata[i], [&](std::int64_t bytes) {
                transferred += bytes;
                reporter.addCompletedBytes(bytes);
            });
            // Linked only after fetchBlob returned, when the blob is in place.
            cache_.link(commit, missing[i], metadata[i].etag);
            // A blob stored earlier (or by another process) counts as done too.
            reporter.addCompletedBytes(metadata[i].size - transferred);
            reporter.completeFile();
        });

        // Last, so that a ref only ever names a snapshot that was complete.
        if (revision_ != commit) cache_.writeRef(revision_, commit);
        return snapshot;
    }

    // 64 << 20 is 67108864 bytes.
    static constexpr std::size_t maximumInfoSize = 64 << 20;

    const ClientOptions& options_;
    const RepoId& repo_;
    RepoKind kind_;
    const std::string& revision_;
    const std::vector<std::string>& patterns_;
    int workers_;
    const std::function<void(const Progress&)>& progress_;
    std::string repository_;
    detail::RepositoryCache cache_;
    std::string infoBody_;
};

}  // namespace

// Options filled in by hand get the same endpoint form, without trailing slashes, that
// optionsFromEnvironment produces.
Client::Client(ClientOptions options) : options_(std::move(options)) {
    while (options_.endpoint.ends_with('/')) options_.endpoint.pop_back();
}

std::filesystem::path Client::snapshot(const RepoId& repo, RepoKind kind, const std::string& revision,
                                       const std::vector<std::string>& globPatterns, int maxConcurrentFiles,
                                       const std::function<void(const Progress&)>& progress) const {
    // The temporary lives until run returns, and so do the arguments it refers to.
    return SnapshotDownload(options_, repo, kind, revision, globPatterns, maxConcurrentFiles, progress).run();
}

}  // namespace hub
