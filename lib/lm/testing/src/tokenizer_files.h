#pragma once
// The tiny models' tokenizer: byte-level BPE in the Hugging Face format with
// the Granite role and end-of-text tokens.

#include <filesystem>

namespace lm::testing {

inline constexpr int kByteTokens = 256;

int tokenizerMergeCount();
int tokenizerSize();
int startOfRoleId();
int endOfRoleId();
int endOfTextId();

// tokenizer.json and tokenizer_config.json (with or without the chat template).
void writeTokenizerFiles(const std::filesystem::path& folder, bool withChatTemplate);

}  // namespace lm::testing
