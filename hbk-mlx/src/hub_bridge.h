#pragma once
// The runtime's downloader, answered by the model-hub client.

#include <hub/hub.h>
#include <lm/downloader.h>
#include <memory>

namespace runner {

class HubBridge final : public lm::Downloader {
public:
    explicit HubBridge(std::shared_ptr<const hub::Client> upstream);

    // Checks the id before anything is fetched (hub::Error of kind
    // invalidRepositoryId), then takes a snapshot of the model repository at
    // `revision` or "main", at most 8 files at a time. Errors of the hub
    // client pass unchanged.
    std::filesystem::path download(const std::string& repositoryId,
                                   const std::optional<std::string>& revision,
                                   const std::vector<std::string>& patterns,
                                   const lm::DownloadProgressHandler& progress) const override;

private:
    std::shared_ptr<const hub::Client> upstream_;
};

}  // namespace runner
