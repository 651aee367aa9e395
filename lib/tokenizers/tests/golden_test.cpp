// Parity with the Hugging Face tokenizers library on real model files: the
// goldens hold the ids and decodes the library produced for a corpus that
// covers many scripts, whitespace, emoji, special-token strings and repeats.

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizers/tokenizers.h"

namespace {

const std::filesystem::path fixtures = HBK_TOKENIZER_FIXTURES;
const std::filesystem::path syntheticFixtures = HBK_TOKENIZER_SYNTHETIC_FIXTURES;
const std::filesystem::path goldens = HBK_TOKENIZER_GOLDENS;

// Each name serves as folder name, as stem of the golden file and as gtest parameter name, so it
// may hold only letters, digits and underscores.
const std::vector<std::string> realModels = {"qwen3", "llama3", "llama3_1", "gemma3", "llama2", "deepseek_v3"};
// Small folders made to reach the options the real files leave unused.
const std::vector<std::string> syntheticModels = {"sentencepiece_style", "subword_prefix", "split_behaviours",
                                                  "metaspace_always", "byte_level_prefix_space"};

// A name that is not in the synthetic list is looked up among the real fixtures.
std::filesystem::path folderOf(const std::string& model) {
    bool synthetic = std::find(syntheticModels.begin(), syntheticModels.end(), model) != syntheticModels.end();
    return (synthetic ? syntheticFixtures : fixtures) / model;
}

// Loads a model on first use and keeps it until the process ends, so the returned reference stays
// valid: the map owns the tokenizer and its entries are not replaced once filled. The lock is held
// during loading, so two threads cannot load the same model twice. If loading throws, the slot
// stays null and the next call tries again.
const tokenizers::Tokenizer& tokenizerFor(const std::string& model) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<tokenizers::Tokenizer>> loaded;
    std::lock_guard lock(mutex);
    auto& slot = loaded[model];
    if (!slot) slot = tokenizers::Tokenizer::fromFolder(folderOf(model));
    return *slot;
}

nlohmann::json goldenFor(const std::string& model) {
    // A file that cannot be opened gives an empty stream, on which parse throws, so an absent
    // golden fails the test.
    std::ifstream in(goldens / (model + ".json"));
    return nlohmann::json::parse(in);
}

// Shortens text for failure messages only. Line breaks and tabs are written as escapes to keep a
// message on one line, and the limit of 120 counts bytes after escaping.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += static_cast<char>(c);
    }
    return out.size() > 120 ? out.substr(0, 120) + "…" : out;
}

// Renders of the models' chat templates made with Jinja2 in the context
// transformers' apply_chat_template builds.
void expectChatRendersOf(const std::string& model) {
    std::ifstream in(goldens / "chat_renders.json");
    // The ordered type keeps object keys in file order. A template that prints tools or messages
    // as JSON would otherwise give them in sorted order and differ from the expected text.
    const auto renders = nlohmann::ordered_json::parse(in);
    const auto& tokenizer = tokenizerFor(model);
    int rendered = 0;
    for (const auto& item : renders) {
        // One file holds the renders of several models, so the entries of the others are passed
        // over.
        if (item["model"] != model) continue;
        ++rendered;
        std::optional<nlohmann::ordered_json> tools;
        // A null in the golden means that no tools were passed, which is the empty optional and
        // not a JSON null inside it.
        if (!item["tools"].is_null()) tools = item["tools"];
        const std::string what = item["model"].get<std::string>() + " / " + item["conversation"].get<std::string>();
        const bool prompt = item["add_generation_prompt"];
        // For an entry with an error the conversation must be refused as templateFailed. The
        // wording of the message is not compared.
        if (item.contains("error")) {
            try {
                tokenizer.applyChatTemplate(item["messages"], tools, item["additional"], prompt);
                ADD_FAILURE() << what << ": rendered despite " << item["error"];
            } catch (const tokenizers::Error& error) {
                EXPECT_EQ(error.kind(), tokenizers::ErrorKind::templateFailed) << what;
            }
            continue;
        }
        const std::string expected = item["output"];
        EXPECT_EQ(tokenizer.applyChatTemplate(item["messages"], tools, item["additional"], prompt), expected) << what;
        // The ids must equal the encoding of the rendered text without added special tokens, so a
        // start token that the template already writes is not doubled.
        EXPECT_EQ(tokenizer.applyChatTemplateIds(item["messages"], tools, item["additional"], prompt),
                  tokenizer.encode(expected, false))
            << what;
    }
    // Without this, a model with no entry in the file would pass with nothing compared.
    EXPECT_GT(rendered, 0);
}

// One test per model: loading the large files dominates, so each test
// process loads one model once.
class GoldenParity : public testing::TestWithParam<std::string> {};

// Encodes each text with and without added special tokens, then decodes the golden ids instead of
// its own, so an encoding fault does not also show up as a decoding one.
TEST_P(GoldenParity, MatchesTheReferenceLibrary) {
    const auto& tokenizer = tokenizerFor(GetParam());
    const nlohmann::json golden = goldenFor(GetParam());
    for (const auto& item : golden["cases"]) {
        const std::string text = item["text"];
        EXPECT_EQ(tokenizer.encode(text, true), item["ids"].get<std::vector<int32_t>>()) << printable(text);
        EXPECT_EQ(tokenizer.encode(text, false), item["idsWithoutSpecial"].get<std::vector<int32_t>>())
            << printable(text);
        const auto ids = item["ids"].get<std::vector<int32_t>>();
        const auto withoutSpecial = item["idsWithoutSpecial"].get<std::vector<int32_t>>();
        EXPECT_EQ(tokenizer.decode(ids, false), item["decoded"].get<std::string>()) << printable(text);
        EXPECT_EQ(tokenizer.decode(ids, true), item["decodedSkippingSpecial"].get<std::string>()) << printable(text);
        // Drops the first id, so {5, 9, 2} becomes {9, 2}. This checks decoding from the middle of
        // a text, where a decoder that treats the first token specially, for example by stripping
        // a leading space, must act on the new first token. An empty list gets offset 0, as
        // begin() + 1 would be past its end.
        std::vector<int32_t> tail(withoutSpecial.begin() + (withoutSpecial.empty() ? 0 : 1), withoutSpecial.end());
        EXPECT_EQ(tokenizer.decode(tail, false), item["decodedTail"].get<std::string>()) << printable(text);
    }
    // A model with a template therefore needs at least one entry in chat_renders.json.
    if (tokenizer.hasChatTemplate()) expectChatRendersOf(GetParam());
}

std::string nameOf(const testing::TestParamInfo<std::string>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(RealModels, GoldenParity, testing::ValuesIn(realModels), nameOf);
// The same checks run under another prefix, so either group can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(SyntheticModels, GoldenParity, testing::ValuesIn(syntheticModels), nameOf);

TEST(ChatTemplateGoldens, NoTemplateIsItsOwnError) {
    // Depends on the llama2 fixture having no chat template; the next line confirms that before
    // the error is tested.
    const auto& tokenizer = tokenizerFor("llama2");
    EXPECT_FALSE(tokenizer.hasChatTemplate());
    nlohmann::ordered_json messages = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Hi"}}});
    try {
        tokenizer.applyChatTemplateIds(messages, std::nullopt, std::nullopt);
        // FAIL also returns from the test, and it is reached only when the call did not throw.
        FAIL() << "rendered without a template";
    } catch (const tokenizers::Error& error) {
        EXPECT_EQ(error.kind(), tokenizers::ErrorKind::missingChatTemplate);
    }
}

}  // namespace
