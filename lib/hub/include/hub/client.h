#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hub/repo_id.h"

namespace hub {

struct Progress {
    std::int64_t completedBytes = 0;
    std::int64_t totalBytes = 0;
    int completedFiles = 0;
    int totalFiles = 0;
};

struct ClientOptions {
    std::filesystem::path cacheDir;
    std::string endpoint = "https://huggingface.co";
    std::optional<std::string> token;  // sent to the endpoint's own host only
    bool offline = false;
    std::chrono::seconds connectTimeout{10};
    std::chrono::seconds stallTimeout{30};  // a transfer that moves no byte this long fails
};

// The settings the standard Hugging Face client takes from the environment:
// the cache folder from HF_HUB_CACHE (a leading "~" expanded), else HF_HOME +
// "hub", else ~/Library/Caches/huggingface/hub when APP_SANDBOX_CONTAINER_ID is
// set, else ~/.cache/huggingface/hub; HF_ENDPOINT; HF_TOKEN, else the token
// file in HF_HOME (~/.cache/huggingface); HF_HUB_OFFLINE.
ClientOptions optionsFromEnvironment();

// Downloads repositories into the standard cache layout, shared with the
// standard client: <cache>/models--ns--name/{blobs/<etag>, snapshots/<commit>/<path>,
// refs/<revision>}. Several processes may fill one cache at once.
class Client {
public:
    explicit Client(ClientOptions options = optionsFromEnvironment());

    // Fetches the files of `repo` at `revision` whose paths match one of
    // `globPatterns` (fnmatch style; all files when empty) with at most
    // `maxConcurrentFiles` transfers at once, and returns the snapshot folder.
    // Offline, or with the hub unreachable, a complete cached snapshot of the
    // revision is returned instead. `progress` is called from one thread at a time.
    std::filesystem::path snapshot(const RepoId& repo, RepoKind kind, const std::string& revision,
                                   const std::vector<std::string>& globPatterns, int maxConcurrentFiles,
                                   const std::function<void(const Progress&)>& progress) const;

    const ClientOptions& options() const noexcept { return options_; }

private:
    ClientOptions options_;
};

}  // namespace hub
