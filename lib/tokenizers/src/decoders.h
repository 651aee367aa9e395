#pragma once
// Decoders: turn the token strings of a decode back into text.

#include <memory>
#include <string>
#include <vector>

#include "json_field.h"

namespace tokenizers::detail {

class Decoder {
public:
    virtual ~Decoder() = default;
    // Rewrites the list of token strings; the decoded text is their concatenation.
    virtual void decodeChain(std::vector<std::string>& tokens) const = 0;
};

std::unique_ptr<Decoder> makeDecoder(const Field& config);

}  // namespace tokenizers::detail
