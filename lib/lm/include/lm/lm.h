#pragma once
// Language-model runtime: loads an MLX-format model from a hub repository and
// answers prompts in chat sessions, on the CPU.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lm/downloader.h"
#include "lm/error.h"
#include "lm/tokenizer.h"

namespace lm {

struct ModelConfiguration {
    std::string repositoryId;
    std::string revision = "main";
};

struct GenerateParameters {
    int maxTokens = 4096;
    float temperature = 0.2f;     // <= 0 or NaN: greedy
    float topP = 0.9f;
    int topK = 0;                 // 0: off
    float minP = 0.0f;            // 0: off
    std::optional<std::uint64_t> seed;
    int prefillStepSize = 512;
};

class LoadedModel;  // weights, configuration and tokenizer, shared by sessions

// Fetches the repository through `downloader`, reads config.json, maps the
// weights and builds the tokenizer. Throws lm::Error (or the downloader's and
// loader's own errors, unchanged).
std::shared_ptr<const LoadedModel> loadModel(const Downloader& downloader,
                                             const TokenizerLoader& tokenizerLoader,
                                             const ModelConfiguration& configuration,
                                             const DownloadProgressHandler& progress);

// A conversation with a loaded model. Each answer is generated after every
// earlier prompt and answer of the session; the cached prefix is reused.
class ChatSession {
public:
    ChatSession(std::shared_ptr<const LoadedModel> model,
                std::optional<std::string> instructions,
                GenerateParameters parameters);
    ~ChatSession();
    ChatSession(const ChatSession&) = delete;
    ChatSession& operator=(const ChatSession&) = delete;

    // Returns the whole answer text. Throws lm::Error; on failure the
    // conversation is left as it was before the call.
    std::string respond(std::string_view prompt);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace lm
