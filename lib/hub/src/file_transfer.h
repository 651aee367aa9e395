#pragma once
// One file of a snapshot: what the hub says about it, then its bytes.

#include <cstdint>
#include <functional>
#include <string>

#include "http.h"
#include "repository_cache.h"

namespace hub::detail {

struct FileMetadata {
    std::string etag;         // checked: safe as a file name
    std::int64_t size = 0;
    std::string downloadUrl;  // where the bytes are (a blob server after an LFS redirect)
};

// HEAD on the resolve URL. The answer must belong to `commit` and carry a
// safe ETag and a size; otherwise the server's data is refused.
FileMetadata fetchMetadata(HttpSession& session, const std::string& resolveUrl, const std::string& repository,
                           const std::string& file, const std::string& commit);

// Stores blobs/<etag> unless it is there: under the blob's lock, into
// <etag>.incomplete, checked for size and (for LFS files) sha256, then renamed.
// A failed transfer leaves no file behind. `onBytes` hears of every stored chunk.
void fetchBlob(HttpSession& session, const RepositoryCache& cache, const std::string& repository,
               const std::string& file, const FileMetadata& metadata,
               const std::function<void(std::int64_t)>& onBytes);

}  // namespace hub::detail
