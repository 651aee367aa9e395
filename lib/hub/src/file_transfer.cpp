/*
 * Fetches one file in two steps: fetchMetadata turns a HEAD answer into a checked ETag, size and
 * download address, and fetchBlob uses them to store the bytes under the ETag's name. The bytes
 * pass through a sink into an IncompleteFile, which takes the blob's name only after the checks
 * succeed. A lock per blob makes competing processes take turns, and every failure surfaces as an
 * exception.
 */
#include "file_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "file_lock.h"
#include "hub/error.h"
#include "hub_api.h"
#include "names.h"
#include "sha256.h"

namespace hub::detail {
namespace {

std::optional<std::int64_t> parseSize(const std::string& text) {
    // Digits only, so a sign, a blank or an empty text is refused. The limit of 15 digits keeps
    // the value far inside 64 bits, so stoll cannot overflow.
    if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return std::nullopt;
    }
    return std::stoll(text);
}

// The .incomplete file of one transfer; removed unless it became the blob.
class IncompleteFile {
public:
    // Truncates whatever a killed process left under this name, so a transfer starts from byte
    // zero. The caller must hold the blob's lock, or it could cut off another process's transfer.
    IncompleteFile(const RepositoryCache& cache, const std::filesystem::path& path, const std::string& file)
        : cache_(cache), path_(path), file_(file),
          descriptor_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
        if (descriptor_ < 0) cache_.fail(errno, file_, path_.string());
    }

    ~IncompleteFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!renamed_) ::unlink(path_.c_str());
    }

    // Returns the errno of a failed write, 0 on success.
    int write(const char* data, std::size_t size) {
        while (size > 0) {
            // write may take only part of the data: if 60 of 100 bytes are taken, the next round
            // offers the remaining 40.
            const ssize_t written = ::write(descriptor_, data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return 0;
    }

    // Flushes to disk first, so that a blob is never a file cut short by a crash.
    void renameTo(const std::filesystem::path& target) {
        if (::fdatasync(descriptor_) != 0) cache_.fail(errno, file_, path_.string());
        const int closed = ::close(descriptor_);
        // Cleared before the result is examined, so the destructor cannot close the same
        // descriptor again when close reported an error.
        descriptor_ = -1;
        if (closed != 0) cache_.fail(errno, file_, path_.string());
        // rename replaces the name in one step, so other processes see either no blob or the whole
        // one.
        if (::rename(path_.c_str(), target.c_str()) != 0) cache_.fail(errno, file_, target.string());
        renamed_ = true;
    }

private:
    const RepositoryCache& cache_;
    std::filesystem::path path_;
    std::string file_;
    int descriptor_;
    bool renamed_ = false;
};

bool isPresent(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload makes a failed lookup count as absent instead of throwing.
    return std::filesystem::exists(path, error);
}

}  // namespace

FileMetadata fetchMetadata(HttpSession& session, const std::string& resolveUrl, const std::string& repository,
                           const std::string& file, const std::string& commit) {
    const HttpResult result = session.request(Method::head, resolveUrl, false);
    if (result.failure != TransportFailure::none) throwForTransport(result, repository, file);
    // A redirect with a location is a good answer here, since the location becomes the download
    // address. A 3xx without one, such as 304, is an error.
    const bool redirected = !result.location.empty();
    if (result.status >= 400 || (result.status >= 300 && !redirected) || result.status < 200) {
        throwForStatus(result, repository, file, commit);
    }
    const auto invalid = [&](const std::string& why) { return Error(ErrorKind::invalidServerData, repository, file, why); };

    const auto answeredCommit = result.header("x-repo-commit");
    if (!answeredCommit) throw invalid("the answer names no commit (X-Repo-Commit)");
    // Guards the snapshot against holding a file that belongs to a different commit.
    if (*answeredCommit != commit) throw invalid("the answer belongs to another commit");

    // The linked headers take precedence over the plain ones, here and for the size below, as on a
    // redirect the plain ones may describe the redirect answer and not the file.
    const auto etagHeader = result.header("x-linked-etag") ? result.header("x-linked-etag") : result.header("etag");
    if (!etagHeader) throw invalid("the answer has no ETag");
    const std::string etag = normalizeEtag(*etagHeader);
    if (!isSafeEtag(etag)) throw invalid("the ETag is not a plain identifier");

    const auto sizeHeader =
        result.header("x-linked-size") ? result.header("x-linked-size") : result.header("content-length");
    const auto size = sizeHeader ? parseSize(*sizeHeader) : std::nullopt;
    if (!size) throw invalid("the answer gives no usable size");

    return FileMetadata{etag, *size, redirected ? result.location : result.url};
}

void fetchBlob(HttpSession& session, const RepositoryCache& cache, const std::string& repository,
               const std::string& file, const FileMetadata& metadata,
               const std::function<void(std::int64_t)>& onBytes) {
    const std::filesystem::path blob = cache.blob(metadata.etag);
    // A first look without the lock spares the common case from waiting. onBytes is not called on
    // this path, so the caller has to account for the bytes itself.
    if (isPresent(blob)) return;
    cache.createFolder(blob.parent_path(), file);
    const std::filesystem::path lockPath = cache.lockFile(metadata.etag);
    cache.createFolder(lockPath.parent_path(), file);

    // The optional lets the lock be taken inside the try block yet held until the function
    // returns.
    std::optional<FileLock> lock;
    try {
        lock.emplace(lockPath);
    } catch (const std::system_error& error) {
        cache.fail(error.code().value(), file, lockPath.string());
    }
    // Another process may have stored it while this one waited for the lock.
    if (isPresent(blob)) return;

    // Declared after the lock and therefore destroyed before it, so the leftover of a failed
    // transfer is removed while other processes still wait.
    IncompleteFile incomplete(cache, cache.incompleteBlob(metadata.etag), file);
    // Only an ETag in the form of a sha256 can be compared with the content; other files are
    // checked by size alone.
    const bool checkSha256 = isSha256(metadata.etag);
    Sha256 sha256;
    std::int64_t received = 0;
    // The sink can only answer true or false, so the precise reason waits here until the request
    // has returned.
    std::optional<Error> storeError;
    const BodySink sink = [&](const char* data, std::size_t size) {
        // Checked before writing: with 90 of 100 bytes received, a chunk of 20 is refused whole
        // and nothing of it reaches the disk.
        if (received + static_cast<std::int64_t>(size) > metadata.size) {
            storeError.emplace(ErrorKind::transferFailed, repository, file, "the hub sent more bytes than announced");
            return false;
        }
        if (const int error = incomplete.write(data, size); error != 0) {
            storeError.emplace(cache.failure(error, file, cache.incompleteBlob(metadata.etag).string()));
            return false;
        }
        if (checkSha256) sha256.update(data, size);
        received += static_cast<std::int64_t>(size);
        onBytes(static_cast<std::int64_t>(size));
        return true;
    };

    const HttpResult result = session.request(Method::get, metadata.downloadUrl, true, sink);
    // Comes before the general transport error, which would hide the sink's own reason.
    if (result.failure == TransportFailure::refusedBody && storeError) throw *storeError;
    if (result.failure != TransportFailure::none) throwForTransport(result, repository, file);
    if (result.status < 200 || result.status >= 300) throwForStatus(result, repository, file, {});
    // Catches a body that ended early; one that is too long was already stopped in the sink.
    if (received != metadata.size) {
        throw Error(ErrorKind::transferFailed, repository, file,
                    "received " + std::to_string(received) + " of " + std::to_string(metadata.size) + " bytes");
    }
    if (checkSha256 && sha256.hexDigest() != metadata.etag) {
        throw Error(ErrorKind::transferFailed, repository, file, "the checksum (sha256) does not match");
    }
    incomplete.renameTo(blob);
}

}  // namespace hub::detail
