/*
 * Adapts the hub client to the runtime's downloader interface: the id is parsed, the request is
 * forwarded as a model snapshot, and progress reports are converted to the runtime's type on their
 * way back.
 */
#include "hub_bridge.h"

namespace runner {

namespace {

constexpr int maxConcurrentTransfers = 8;

}  // namespace

HubBridge::HubBridge(std::shared_ptr<const hub::Client> upstream)
    : upstream_(std::move(upstream)) {}

std::filesystem::path HubBridge::download(const std::string& repositoryId,
                                          const std::optional<std::string>& revision,
                                          const std::vector<std::string>& patterns,
                                          const lm::DownloadProgressHandler& progress) const {
    const hub::RepoId repository = hub::RepoId::parse(repositoryId);
    return upstream_->snapshot(
        repository, hub::RepoKind::model, revision.value_or("main"), patterns,
        maxConcurrentTransfers, [&progress](const hub::Progress& report) {
            // The caller may pass an empty handler, so it is tested before each report.
            if (progress) {
                progress({report.completedBytes, report.totalBytes, report.completedFiles,
                          report.totalFiles});
            }
        });
}

}  // namespace runner
