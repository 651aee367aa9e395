/*
 * Gathers under one owner the pipeline stages and the settings a Tokenizer holds.
 */
#pragma once
// The loaded parts of a Tokenizer.

#include <memory>

#include "added_vocabulary.h"
#include "bpe.h"
#include "decoders.h"
#include "normalizers.h"
#include "post_processors.h"
#include "pre_tokenizers.h"
#include "tokenizer_config.h"
#include "tokenizers/tokenizers.h"

namespace tokenizers {

// The stages are held by unique_ptr, so the struct cannot be copied, and a stage that was not set
// is null.
struct Tokenizer::Parts {
    std::unique_ptr<detail::Normalizer> normalizer;
    std::unique_ptr<detail::PreTokenizer> preTokenizer;
    std::unique_ptr<detail::Bpe> model;
    std::unique_ptr<detail::PostProcessor> postProcessor;
    std::unique_ptr<detail::Decoder> decoder;
    std::unique_ptr<detail::AddedVocabulary> addedVocabulary;
    detail::TokenizerConfig config;
};

}  // namespace tokenizers
