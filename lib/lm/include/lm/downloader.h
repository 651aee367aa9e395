#pragma once
// The runtime's view of a model hub: a repository id in, a local folder out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lm {

// How far a download has come. Reports are passed on as the hub client gives them.
struct DownloadProgress {
    std::int64_t completedBytes = 0;
    std::int64_t totalBytes = 0;
    int completedFiles = 0;
    int totalFiles = 0;
};

using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

class Downloader {
public:
    virtual ~Downloader() = default;

    // Returns the local folder that holds the repository's files matching
    // `patterns` (glob patterns such as "*.safetensors").
    virtual std::filesystem::path download(const std::string& repositoryId,
                                           const std::optional<std::string>& revision,
                                           const std::vector<std::string>& patterns,
                                           const DownloadProgressHandler& progress) const = 0;
};

}  // namespace lm
