#pragma once
// Normalizers: rewrite the text of a piece before it is split further.

#include <memory>
#include <string>

#include "json_field.h"

namespace tokenizers::detail {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;
};

// Builds the normalizer described by `config` (the "normalizer" member of
// tokenizer.json, or one item of a Sequence).
std::unique_ptr<Normalizer> makeNormalizer(const Field& config);

}  // namespace tokenizers::detail
