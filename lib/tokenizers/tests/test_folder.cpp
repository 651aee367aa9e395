/*
 * Builds the contents of a small but complete tokenizer in memory, for tests to write into a
 * folder or to damage first. The vocabulary starts with one symbol per byte, then takes the result
 * of each merge and last the two special tokens, with ids handed out in that order. The same ids
 * go into the added tokens and the post-processor, so a change to the merges shifts them together.
 */
#include "test_folder.h"

namespace tokenizers::testing {

namespace {

bool printable(int b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); }

// GPT-2's printable form of a byte: itself, or U+0100 onwards for the others in byte order.
std::string byteForm(int b) {
    int code = b;
    if (!printable(b)) {
        // Counts the unprintable bytes below b. A space, 0x20, has 32 of them before it and
        // becomes 256 + 32 = 288, which is U+0120 or Ġ.
        code = 256;
        for (int other = 0; other < b; ++other) code += printable(other) ? 0 : 1;
    }
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        // Two bytes of UTF-8 are enough, as the highest code is 323. For 288 they are 0xC4 and
        // 0xA0.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

}  // namespace

nlohmann::json smallTokenizerJson() {
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) vocab[byteForm(b)] = b;
    // Order sets both priority and ids: he is 256, ll 257, hell 258 and hello 259. A merge may
    // only use parts that are already in the vocabulary, so "he" and "ll" come before the pair
    // that joins them.
    const char* merges[][2] = {{"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {"Ġ", "w"}, {"o", "r"}};
    nlohmann::json mergeList = nlohmann::json::array();
    int id = 256;
    for (const auto& merge : merges) {
        vocab[std::string(merge[0]) + merge[1]] = id++;
        mergeList.push_back(std::string(merge[0]) + " " + merge[1]);
    }
    // After six merges id is 262, so the end token gets 263.
    vocab["<|start|>"] = id;
    vocab["<|end|>"] = id + 1;
    nlohmann::json added = nlohmann::json::array();
    for (int i = 0; i < 2; ++i) {
        added.push_back({{"id", id + i}, {"content", i == 0 ? "<|start|>" : "<|end|>"}, {"single_word", false},
                         {"lstrip", false}, {"rstrip", false}, {"normalized", false}, {"special", true}});
    }
    nlohmann::json byteLevel = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
                                {"use_regex", true}};
    return {{"version", "1.0"},
            {"truncation", nullptr},
            {"padding", nullptr},
            {"added_tokens", added},
            {"normalizer", {{"type", "NFC"}}},
            {"pre_tokenizer", byteLevel},
            {"post_processor",
             {{"type", "TemplateProcessing"},
              {"single", {{{"SpecialToken", {{"id", "<|start|>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
              {"pair", nlohmann::json::array()},
              {"special_tokens", {{"<|start|>", {{"id", "<|start|>"}, {"ids", {id}}, {"tokens", {"<|start|>"}}}}}}}},
            {"decoder", byteLevel},
            {"model",
             {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"fuse_unk", false},
              {"byte_fallback", false}, {"vocab", vocab}, {"merges", mergeList}}}};
}

// Uses both accepted forms of a special token, string and object, and a null for one that is not
// set.
nlohmann::json smallTokenizerConfig() {
    return {{"bos_token", "<|start|>"},
            {"eos_token", {{"__type", "AddedToken"}, {"content", "<|end|>"}, {"lstrip", false}}},
            {"unk_token", nullptr},
            {"clean_up_tokenization_spaces", true}};
}

}  // namespace tokenizers::testing
