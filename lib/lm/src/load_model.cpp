#include <algorithm>
#include <string>
#include <vector>

#include "loaded_model.h"
#include "lm/lm.h"

namespace lm {
namespace {

// Weights, configuration, tokenizer and chat-template files; never code.
// Only wildcard patterns: offline, the hub client counts a literal file name
// the repository never had as a missing file, and the cache would never do.
const std::vector<std::string> kModelFilePatterns = {"*.safetensors", "*.json", "*.jinja", "*.txt"};

}  // namespace

LoadedModel::LoadedModel(std::unique_ptr<LocalModel> model, std::unique_ptr<Tokenizer> tokenizer)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      endOfSequenceIds_(model_->config().endOfSequenceIds),
      pool_(std::make_unique<kernels::ThreadPool>()) {
    if (const auto eos = tokenizer_->eosToken())
        if (const auto id = tokenizer_->tokenToId(*eos)) endOfSequenceIds_.push_back(*id);
    std::sort(endOfSequenceIds_.begin(), endOfSequenceIds_.end());
    endOfSequenceIds_.erase(std::unique(endOfSequenceIds_.begin(), endOfSequenceIds_.end()), endOfSequenceIds_.end());
}

std::shared_ptr<const LoadedModel> loadModel(const Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                                             const ModelConfiguration& configuration,
                                             const DownloadProgressHandler& progress) {
    const std::filesystem::path folder =
        downloader.download(configuration.repositoryId, configuration.revision, kModelFilePatterns, progress);
    auto model = std::make_unique<LocalModel>(folder);
    auto tokenizer = tokenizerLoader.load(folder);
    return std::make_shared<const LoadedModel>(std::move(model), std::move(tokenizer));
}

}  // namespace lm
