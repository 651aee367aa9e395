#pragma once
// Pre-tokenizers: split the pieces that are not added tokens into the words
// that the model then tokenizes one by one.

#include <memory>
#include <vector>

#include "json_field.h"
#include "pieces.h"

namespace tokenizers::detail {

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Replaces every piece without an added token by its parts.
    virtual void preTokenize(std::vector<Piece>& pieces) const = 0;
};

std::unique_ptr<PreTokenizer> makePreTokenizer(const Field& config);

}  // namespace tokenizers::detail
