/*
 * Builds the library's tokenizer from a model folder and returns it wrapped in a TokenizerBridge.
 */
#include "tokenizer_loader_bridge.h"

#include "tokenizer_bridge.h"

#include <tokenizers/tokenizers.h>

namespace runner {

std::unique_ptr<lm::Tokenizer> TokenizerLoaderBridge::load(
    const std::filesystem::path& modelFolder) const {
    return std::make_unique<TokenizerBridge>(tokenizers::Tokenizer::fromFolder(modelFolder));
}

}  // namespace runner
