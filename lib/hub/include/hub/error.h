#pragma once

#include <stdexcept>
#include <string>

namespace hub {

enum class ErrorKind {
    invalidRepositoryId,  // not "namespace/name" of letters, digits, ".", "_", "-"
    invalidRevision,      // a revision that cannot name a ref in the cache
    repositoryNotFound,
    revisionNotFound,
    fileNotFound,
    accessDenied,         // 401 / 403: private or gated without a valid token
    network,              // the hub cannot be reached
    transferFailed,       // interrupted, stalled, wrong size or wrong checksum
    diskFull,
    offlineNoCache,       // offline and no complete copy in the cache
    invalidServerData,    // a hostile or malformed commit id, file name, ETag or header
    http,                 // any other unexpected HTTP status
    cacheUnwritable,      // the cache folder cannot be written for another reason
};

// Every failure names the repository and, where one is concerned, the file.
class Error : public std::runtime_error {
public:
    using Kind = ErrorKind;

    // `detail` completes the fixed description of `kind` (a status, a reason).
    Error(ErrorKind kind, std::string repository, std::string file = {}, std::string detail = {});

    ErrorKind kind() const noexcept { return kind_; }
    const std::string& repository() const noexcept { return repository_; }
    const std::string& file() const noexcept { return file_; }

private:
    ErrorKind kind_;
    std::string repository_;
    std::string file_;
};

}  // namespace hub
