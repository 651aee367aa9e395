#pragma once
// The model host of a real run: the language-model runtime, reaching the
// model hub and the tokenizer library through the three bridges.

#include "model_host.h"

#include <lm/lm.h>
#include <string>

namespace runner {

class RuntimeModelHost final : public ModelHost {
public:
    // Every session samples with `temperature` and the runtime's fixed
    // settings (4096 new tokens at most, top-p 0.9, prompt steps of 512).
    RuntimeModelHost(std::string modelId, float temperature);

    void load() override;
    std::unique_ptr<Conversation> startConversation(
        const std::optional<std::string>& instructions) override;

private:
    std::string modelId_;
    lm::GenerateParameters parameters_;
    std::shared_ptr<const lm::LoadedModel> model_;
};

}  // namespace runner
