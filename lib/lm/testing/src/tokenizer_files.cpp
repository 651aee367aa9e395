/*
 * Builds a tiny byte-level BPE tokenizer in memory and writes it as tokenizer.json and
 * tokenizer_config.json. Token ids follow one layout, which the JSON builders and the id functions
 * each work out from the sizes of the same tables: the 256 bytes first, then one token per merge,
 * then the special tokens. With 12 merges that gives 0-255, 256-267 and 268-270. Growing or
 * shrinking the merge table moves the special ids, so the builders and the id functions have to
 * keep the same order.
 */
#include "tokenizer_files.h"

#include <array>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "granite_chat_template.h"

namespace lm::testing {
namespace {

using Json = nlohmann::ordered_json;

// Pairs in the GPT-2 byte alphabet ("Ġ" is the space byte).
constexpr std::array<std::pair<const char*, const char*>, 12> kMerges = {{
    {"Ġ", "t"}, {"h", "e"}, {"i", "n"}, {"e", "r"}, {"Ġ", "a"}, {"o", "u"},
    {"r", "e"}, {"o", "n"}, {"Ġt", "he"}, {"Ġ", "s"}, {"a", "n"}, {"e", "n"},
}};

// The order fixes the ids: endOfRoleId and endOfTextId add 1 and 2 to the id of the first entry,
// so reordering this list would make them name the wrong token.
constexpr std::array<const char*, 3> kSpecialTokens = {
    "<|start_of_role|>", "<|end_of_role|>", "<|end_of_text|>"};

// Handles one-byte and two-byte UTF-8 only, so code points must stay below 0x800; byteAlphabet
// goes no higher than 323. For 288 the lead byte is 0xc0 | 4 = 0xc4 and the second is 0x80 | 32 =
// 0xa0.
void appendUtf8(std::string& out, unsigned codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else {
        out += static_cast<char>(0xc0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    }
}

// GPT-2's reversible map from bytes to printable characters.
std::array<std::string, kByteTokens> byteAlphabet() {
    std::array<std::string, kByteTokens> alphabet;
    unsigned next = 256;
    for (unsigned byte = 0; byte < 256; ++byte) {
        // Bytes 0-32, 127-160 and 173 do not stand for themselves but take the next unused code
        // point from 256 up, so no two bytes share a string. Byte 0 becomes U+0100 and byte 32
        // becomes U+0120.
        const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
        appendUtf8(alphabet[byte], printable ? byte : next++);
    }
    return alphabet;
}

Json addedToken(int id, const char* content) {
    return Json{{"id", id},          {"content", content}, {"single_word", false}, {"lstrip", false},
                {"rstrip", false},   {"normalized", false}, {"special", true}};
}

Json byteLevel(bool addPrefixSpace, bool trimOffsets) {
    return Json{{"type", "ByteLevel"},
                {"add_prefix_space", addPrefixSpace},
                {"trim_offsets", trimOffsets},
                {"use_regex", true}};
}

Json tokenizerJson() {
    Json vocabulary = Json::object();
    const auto alphabet = byteAlphabet();
    for (int byte = 0; byte < kByteTokens; ++byte) vocabulary[alphabet[byte]] = byte;
    Json merges = Json::array();
    int id = kByteTokens;
    for (const auto& [left, right] : kMerges) {
        // The id follows the pair's place in kMerges: "Ġt" gets 256 and "Ġthe" gets 264. Both
        // halves must be tokens too, here "Ġt" and "he" from earlier merges.
        vocabulary[std::string(left) + right] = id++;
        merges.push_back(std::string(left) + " " + right);
    }
    Json added = Json::array();
    for (const char* token : kSpecialTokens) {
        vocabulary[token] = id;
        // The id advances only here, after the vocabulary line above has used it, so both entries
        // for a token carry the same number.
        added.push_back(addedToken(id++, token));
    }
    return Json{{"version", "1.0"},
                {"truncation", nullptr},
                {"padding", nullptr},
                {"added_tokens", added},
                {"normalizer", nullptr},
                {"pre_tokenizer", byteLevel(false, true)},
                {"post_processor", byteLevel(true, false)},
                {"decoder", byteLevel(true, true)},
                {"model", Json{{"type", "BPE"},
                               {"dropout", nullptr},
                               {"unk_token", nullptr},
                               {"continuing_subword_prefix", nullptr},
                               {"end_of_word_suffix", nullptr},
                               {"fuse_unk", false},
                               {"byte_fallback", false},
                               {"ignore_merges", false},
                               {"vocab", vocabulary},
                               {"merges", merges}}}};
}

Json tokenizerConfigJson(bool withChatTemplate) {
    Json decoder = Json::object();
    // Repeats the count made in tokenizerJson, which gives the keys "268", "269" and "270". The
    // two files must agree on these ids.
    int id = kByteTokens + static_cast<int>(kMerges.size());
    for (const char* token : kSpecialTokens) {
        decoder[std::to_string(id++)] = Json{{"content", token}, {"lstrip", false}, {"normalized", false},
                                             {"rstrip", false},  {"single_word", false}, {"special", true}};
    }
    Json config{{"add_bos_token", false},
                {"add_prefix_space", false},
                {"added_tokens_decoder", decoder},
                {"bos_token", "<|end_of_text|>"},
                {"clean_up_tokenization_spaces", true},
                {"eos_token", "<|end_of_text|>"},
                {"pad_token", "<|end_of_text|>"},
                {"tokenizer_class", "GPT2Tokenizer"},
                {"unk_token", "<|end_of_text|>"}};
    if (withChatTemplate) config["chat_template"] = std::string(kGraniteChatTemplate);
    return config;
}

void writeJson(const std::filesystem::path& file, const Json& json) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << json.dump(2) << '\n';
    // A failed open leaves the stream in a failed state through the write, so this check also
    // catches a missing folder, which ofstream does not create.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

int tokenizerMergeCount() { return static_cast<int>(kMerges.size()); }
int tokenizerSize() { return kByteTokens + tokenizerMergeCount() + static_cast<int>(kSpecialTokens.size()); }
int startOfRoleId() { return kByteTokens + tokenizerMergeCount(); }
int endOfRoleId() { return startOfRoleId() + 1; }
int endOfTextId() { return startOfRoleId() + 2; }

// The folder must already exist. If the second write throws, tokenizer.json stays behind.
void writeTokenizerFiles(const std::filesystem::path& folder, bool withChatTemplate) {
    writeJson(folder / "tokenizer.json", tokenizerJson());
    writeJson(folder / "tokenizer_config.json", tokenizerConfigJson(withChatTemplate));
}

}  // namespace lm::testing
