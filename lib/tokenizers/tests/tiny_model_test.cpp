// The byte-level tokenizer of the generated tiny test models loads and
// keeps its Granite special tokens whole.

#include <gtest/gtest.h>

#include "lm/testing/tiny_model.h"
#include "test_folder.h"
#include "tokenizers/tokenizers.h"

namespace tokenizers {
namespace {

TEST(TinyModelTokenizer, LoadsWithItsSpecialTokens) {
    testing::TestFolder folder;
    lm::testing::writeTinyModel(folder.path(), lm::testing::TinyModelOptions{});
    auto tokenizer = Tokenizer::fromFolder(folder.path());
    auto ids = tokenizer->encode("<|start_of_role|>user<|end_of_role|>the cat sat<|end_of_text|>", false);
    // The expected ids are put together from parts encoded separately. They match the whole only
    // if the special tokens split the text first, so that no merge crosses a marker. Addition of
    // special tokens is off in these calls, or extra ids would appear between the parts.
    std::vector<std::int32_t> expected{lm::testing::tinyStartOfRoleId()};
    for (std::int32_t id : tokenizer->encode("user", false)) expected.push_back(id);
    expected.push_back(lm::testing::tinyEndOfRoleId());
    for (std::int32_t id : tokenizer->encode("the cat sat", false)) expected.push_back(id);
    expected.push_back(lm::testing::tinyEndOfTextId());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(tokenizer->encode(" the", false).size(), 1u);  // "Ġt" + "he" merge into "Ġthe"
    // Skipping the markers leaves nothing in their place, so "user" and "the" run together.
    EXPECT_EQ(tokenizer->decode(ids, true), "userthe cat sat");
    EXPECT_EQ(tokenizer->eosToken(), "<|end_of_text|>");
    EXPECT_TRUE(tokenizer->hasChatTemplate());
    // Ids must stay below the declared size of the tokenizer, or they would index past a table of
    // that size.
    for (std::int32_t id : ids) EXPECT_LT(id, lm::testing::tinyTokenizerSize());
}

TEST(TinyModelTokenizer, RendersTheGraniteTemplate) {
    testing::TestFolder folder;
    lm::testing::writeTinyModel(folder.path(), lm::testing::TinyModelOptions{});
    auto tokenizer = Tokenizer::fromFolder(folder.path());
    nlohmann::ordered_json messages = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Hi"}}});
    const std::string rendered = tokenizer->applyChatTemplate(messages, std::nullopt, std::nullopt);
    // Searched for and not compared whole, as the template may write other text before the user
    // turn.
    EXPECT_NE(rendered.find("<|start_of_role|>user<|end_of_role|>Hi<|end_of_text|>"), std::string::npos) << rendered;
    // The generation prompt is on by default, so the text ends with an opened assistant turn.
    EXPECT_TRUE(rendered.ends_with("<|start_of_role|>assistant<|end_of_role|>")) << rendered;
    auto ids = tokenizer->applyChatTemplateIds(messages, std::nullopt, std::nullopt);
    ASSERT_FALSE(ids.empty());
    // The first and last ids are the role markers from the rendered text, which shows that
    // encoding added nothing around it.
    EXPECT_EQ(ids.front(), lm::testing::tinyStartOfRoleId());
    EXPECT_EQ(ids.back(), lm::testing::tinyEndOfRoleId());
    // Decoding with special tokens kept must give back the rendered text exactly.
    EXPECT_EQ(tokenizer->decode(ids, false), rendered);
}

TEST(TinyModelTokenizer, WithoutTemplateSaysSo) {
    testing::TestFolder folder;
    lm::testing::TinyModelOptions options;
    // The option has to be changed before the model is written, since the tokenizer learns of a
    // template only from the folder.
    options.chatTemplate = false;
    lm::testing::writeTinyModel(folder.path(), options);
    EXPECT_FALSE(Tokenizer::fromFolder(folder.path())->hasChatTemplate());
}

}  // namespace
}  // namespace tokenizers
