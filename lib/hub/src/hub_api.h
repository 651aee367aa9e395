#pragma once
// The hub's HTTP interface: URLs, the repository info answer and the errors
// its statuses stand for.

#include <string>
#include <vector>

#include "http.h"
#include "hub/repo_id.h"

namespace hub::detail {

struct RepositoryInfo {
    std::string commit;
    std::vector<std::string> files;
};

std::string repositoryInfoUrl(const std::string& endpoint, const RepoId& repo, RepoKind kind,
                              const std::string& revision);
std::string resolveUrl(const std::string& endpoint, const RepoId& repo, RepoKind kind, const std::string& commit,
                       const std::string& file);

// Reads the commit and the file list; the values are not yet checked.
RepositoryInfo parseRepositoryInfo(const std::string& body, const std::string& repository);

// The error an unsuccessful answer stands for.
[[noreturn]] void throwForStatus(const HttpResult& result, const std::string& repository, const std::string& file,
                                 const std::string& revision);

// The error a failed transfer stands for.
[[noreturn]] void throwForTransport(const HttpResult& result, const std::string& repository,
                                    const std::string& file);

}  // namespace hub::detail
