#pragma once
// Post-processors: add the special tokens a model expects around a sequence.

#include <cstdint>
#include <memory>
#include <vector>

#include "json_field.h"

namespace tokenizers::detail {

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual void process(std::vector<std::int32_t>& ids, bool addSpecialTokens) const = 0;
};

std::unique_ptr<PostProcessor> makePostProcessor(const Field& config);

}  // namespace tokenizers::detail
