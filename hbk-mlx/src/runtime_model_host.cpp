/*
 * Connects the runner's host interface to the language-model runtime. load() builds the downloader
 * and tokenizer loader and fills the shared model; startConversation then wraps that model in a
 * new chat session. load() therefore has to come first, since the model pointer is null until
 * then.
 */
#include "runtime_model_host.h"

#include "hub_bridge.h"
#include "tokenizer_loader_bridge.h"

namespace runner {

namespace {

class RuntimeConversation final : public Conversation {
public:
    RuntimeConversation(std::shared_ptr<const lm::LoadedModel> model,
                        std::optional<std::string> instructions, lm::GenerateParameters parameters)
        : session_(std::move(model), std::move(instructions), parameters) {}

    std::string respond(std::string_view prompt) override { return session_.respond(prompt); }

private:
    lm::ChatSession session_;
};

}  // namespace

RuntimeModelHost::RuntimeModelHost(std::string modelId, float temperature)
    : modelId_(std::move(modelId)) {
    parameters_.temperature = temperature;
}

void RuntimeModelHost::load() {
    // The hub client takes its options from the environment at load time, not when the host is
    // constructed.
    const HubBridge downloader(std::make_shared<const hub::Client>(hub::optionsFromEnvironment()));
    const TokenizerLoaderBridge tokenizerLoader;
    const lm::ModelConfiguration configuration{modelId_, "main"};
    // The runner shows no download progress.
    model_ = lm::loadModel(downloader, tokenizerLoader, configuration,
                           [](const lm::DownloadProgress&) {});
}

std::unique_ptr<Conversation> RuntimeModelHost::startConversation(
    const std::optional<std::string>& instructions) {
    // Copies the shared pointer, not the model, so a fresh conversation for each request needs no
    // second load.
    return std::make_unique<RuntimeConversation>(model_, instructions, parameters_);
}

}  // namespace runner
