#pragma once
// One repository's folder in the standard cache layout:
//   <cache>/models--ns--name/blobs/<etag>
//   <cache>/models--ns--name/snapshots/<commit>/<path>  -> ../../blobs/<etag> (relative)
//   <cache>/models--ns--name/refs/<revision>             (holds the commit)
//   <cache>/.locks/models--ns--name/<etag>.lock
// Every name used here has been checked by names.h first. File-system failures
// become hub errors (diskFull on ENOSPC).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hub/error.h"
#include "hub/repo_id.h"

namespace hub::detail {

class RepositoryCache {
public:
    RepositoryCache(const std::filesystem::path& cacheDir, const RepoId& repo, RepoKind kind);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path blob(const std::string& etag) const;
    std::filesystem::path incompleteBlob(const std::string& etag) const;
    std::filesystem::path lockFile(const std::string& etag) const;
    std::filesystem::path snapshot(const std::string& commit) const;
    std::filesystem::path pointer(const std::string& commit, const std::string& file) const;

    // The commit a revision stands for: the revision itself when it is a
    // commit id, else the content of refs/<revision> when that is a commit id.
    std::optional<std::string> commitFor(const std::string& revision) const;
    void writeRef(const std::string& revision, const std::string& commit) const;

    // Points snapshots/<commit>/<file> at blobs/<etag> with a relative link.
    void link(const std::string& commit, const std::string& file, const std::string& etag) const;

    // The snapshot of `revision` when it is complete for `patterns`: every
    // entry resolves to a file, every literal pattern names a present file and
    // at least one file matches.
    std::optional<std::filesystem::path> completeSnapshot(const std::string& revision,
                                                          const std::vector<std::string>& patterns) const;

    // Creates a folder (and its parents) or throws the matching hub error.
    void createFolder(const std::filesystem::path& folder, const std::string& file = {}) const;

    // The hub error for a failed file-system call on `what` (errno value).
    Error failure(int errorNumber, const std::string& file, const std::string& what) const;
    [[noreturn]] void fail(int errorNumber, const std::string& file, const std::string& what) const;

private:
    std::string repository_;
    std::string folderName_;
    std::filesystem::path cacheDir_;
    std::filesystem::path folder_;
};

}  // namespace hub::detail
