#pragma once
// Where the runner meets the language-model runtime: load once, then hold
// conversations. Failures are exceptions whose what() is the description
// the runner reports.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

class Conversation {
public:
    virtual ~Conversation() = default;
    // The whole answer to `prompt`, given after every earlier exchange of
    // this conversation.
    virtual std::string respond(std::string_view prompt) = 0;
};

class ModelHost {
public:
    virtual ~ModelHost() = default;
    // Fetches and loads the model; called once per run, before any conversation.
    virtual void load() = 0;
    // A fresh conversation with the loaded model; `instructions` is the
    // system prompt, none for the one-shot mode.
    virtual std::unique_ptr<Conversation> startConversation(
        const std::optional<std::string>& instructions) = 0;
};

}  // namespace runner
