// Loading a model folder: the strict checks and their errors, and what
// tokenizer_config.json adds to tokenizer.json.

#include <gtest/gtest.h>

#include "test_folder.h"
#include "tokenizers/tokenizers.h"

namespace tokenizers {
namespace {

using testing::smallTokenizerConfig;
using testing::smallTokenizerJson;
using testing::TestFolder;

std::unique_ptr<Tokenizer> load(const nlohmann::json& tokenizerJson, const nlohmann::json& config,
                                const TestFolder& folder) {
    folder.writeJson("tokenizer.json", tokenizerJson);
    folder.writeJson("tokenizer_config.json", config);
    return Tokenizer::fromFolder(folder.path());
}

TEST(Loading, SmallTokenizerRoundTrips) {
    TestFolder folder;
    auto tokenizer = load(smallTokenizerJson(), smallTokenizerConfig(), folder);
    // With the default arguments the post-processor puts <|start|> in front. The <|end|> at the
    // back comes from the text itself, where it must be recognised as one token and not split into
    // bytes.
    auto ids = tokenizer->encode("hello world<|end|>");
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), *tokenizer->tokenToId("<|start|>"));
    EXPECT_EQ(ids.back(), *tokenizer->tokenToId("<|end|>"));
    // The second argument of decode skips special tokens: true drops both markers, false on the
    // next line keeps them.
    EXPECT_EQ(tokenizer->decode(ids, true), "hello world");
    EXPECT_EQ(tokenizer->decode(ids, false), "<|start|>hello world<|end|>");
    EXPECT_EQ(tokenizer->idToToken(*tokenizer->tokenToId("hello")), "hello");
    EXPECT_EQ(tokenizer->tokenToId("not a token"), std::nullopt);
    // The ids run from 0 to 263, so -1 and a million lie on either side. Both must give nullopt
    // and not an error.
    EXPECT_EQ(tokenizer->idToToken(-1), std::nullopt);
    EXPECT_EQ(tokenizer->idToToken(1'000'000), std::nullopt);
}

TEST(Loading, SpecialTokensComeFromStringsOrObjects) {
    TestFolder folder;
    auto tokenizer = load(smallTokenizerJson(), smallTokenizerConfig(), folder);
    // The small configuration gives the start token as a plain string and the end token as an
    // object with a content member. Its unk_token is null, which counts as not set.
    EXPECT_EQ(tokenizer->bosToken(), "<|start|>");
    EXPECT_EQ(tokenizer->eosToken(), "<|end|>");
    EXPECT_EQ(tokenizer->unknownToken(), std::nullopt);
}

TEST(Loading, SpecialTokensMapFillsWhatTheConfigLeavesOut) {
    TestFolder folder;
    // The configuration has a null unk_token, so the map supplies it, here in object form. The
    // start token is in both files, and the configuration must win.
    folder.writeJson("special_tokens_map.json", {{"unk_token", {{"content", "<|end|>"}}}, {"bos_token", "ignored"}});
    auto tokenizer = load(smallTokenizerJson(), smallTokenizerConfig(), folder);
    EXPECT_EQ(tokenizer->unknownToken(), "<|end|>");
    EXPECT_EQ(tokenizer->bosToken(), "<|start|>");
}

TEST(Loading, InvalidUtf8IsRepairedBeforeEncoding) {
    TestFolder folder;
    auto tokenizer = load(smallTokenizerJson(), smallTokenizerConfig(), folder);
    // The bytes EF BF BD are U+FFFD, the replacement character. The literals are split before the
    // b because a hex escape takes in every hex digit that follows, and b is one.
    EXPECT_EQ(tokenizer->encode("a\xFF" "b", false), tokenizer->encode("a\xEF\xBF\xBD" "b", false));
}

TEST(Loading, DecodeAppliesTheTokenizationSpaceCleanUp) {
    TestFolder folder;
    auto config = smallTokenizerConfig();
    // The text has a space before a comma, a full stop and 's, three places where the option
    // removes it.
    const std::string text = "hello , world . it 's";
    auto cleaned = load(smallTokenizerJson(), config, folder);
    EXPECT_EQ(cleaned->decode(cleaned->encode(text, false)), "hello, world. it's");
    // The second load overwrites the configuration in the same folder. With the option off the
    // spaces must survive unchanged, which also shows that the change above came from decode and
    // not from encode.
    config["clean_up_tokenization_spaces"] = false;
    auto kept = load(smallTokenizerJson(), config, folder);
    EXPECT_EQ(kept->decode(kept->encode(text, false)), text);
}

TEST(Loading, MergesAsPairsGiveTheSameTokens) {
    TestFolder folder;
    auto json = smallTokenizerJson();
    auto strings = load(json, smallTokenizerConfig(), folder)->encode("hello world");
    // Rewrites each merge in place from "h e" to ["h", "e"]. The line is copied first because the
    // assignment replaces the value it came from. Splitting at the first space is enough: a space
    // inside a token is written as Ġ, as in "Ġ w".
    for (auto& merge : json["model"]["merges"]) {
        std::string line = merge;
        merge = nlohmann::json::array({line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1)});
    }
    EXPECT_EQ(load(json, smallTokenizerConfig(), folder)->encode("hello world"), strings);
}

// One way to damage a valid pair of files and the error it must cause. For example, NegativeId
// replaces the id 256 of "he" by -4 and expects a malformed error that names that entry.
struct Broken {
    const char* name;
    const char* file;           // the file changed
    const char* pointer;        // JSON pointer of the value replaced ("" removes the file)
    nlohmann::json value;       // the new value; null with remove=true removes the member
    bool remove;
    // The kind and the text are both checked, so an error raised for some other reason does not
    // pass.
    ErrorKind kind;
    const char* mentions;       // what the description must contain
};

class LoadingErrors : public ::testing::TestWithParam<Broken> {};

// Writes both files with a single fault in one of them, then expects fromFolder to throw an Error
// of the given kind whose message holds the given text.
TEST_P(LoadingErrors, NameTheFileAndTheField) {
    const Broken& broken = GetParam();
    TestFolder folder;
    nlohmann::json files[2] = {smallTokenizerJson(), smallTokenizerConfig()};
    const char* names[2] = {"tokenizer.json", "tokenizer_config.json"};
    for (int i = 0; i < 2; ++i) {
        // The file not under test is written intact, so the error can only come from the changed
        // one.
        if (std::string(names[i]) != broken.file) {
            folder.writeJson(names[i], files[i]);
            continue;
        }
        // An empty pointer skips the write. The folder is new for each case, so the file is then
        // truly absent.
        if (std::string(broken.pointer).empty()) continue;
        nlohmann::json::json_pointer pointer(broken.pointer);
        // Erasing goes through the parent with the last part as a key, so a removed value must be
        // a member of an object. For /added_tokens/1/id the parent is the second added token and
        // the key is id.
        if (broken.remove) files[i][pointer.parent_pointer()].erase(pointer.back());
        else files[i][pointer] = broken.value;
        folder.writeJson(names[i], files[i]);
    }
    try {
        Tokenizer::fromFolder(folder.path());
        FAIL() << "loaded despite " << broken.name;
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), broken.kind) << error.what();
        EXPECT_NE(std::string(error.what()).find(broken.mentions), std::string::npos) << error.what();
    }
}

// The first member of each case becomes the test name, so it must be unique and hold only letters
// and digits. Where a message gives an index or key, it points at the exact entry changed: "h zz"
// is put at merges[0] and fails because zz is not in the vocabulary, though h is.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadingErrors,
    ::testing::Values(
        Broken{"NoTokenizerJson", "tokenizer.json", "", nullptr, false, ErrorKind::missingFile, "tokenizer.json"},
        Broken{"NoConfig", "tokenizer_config.json", "", nullptr, false, ErrorKind::missingFile, "tokenizer_config.json"},
        Broken{"UnigramModel", "tokenizer.json", "/model/type", "Unigram", false, ErrorKind::unsupported,
               "tokenizer.json: model.type"},
        Broken{"BertNormalizer", "tokenizer.json", "/normalizer/type", "BertNormalizer", false,
               ErrorKind::unsupported, "tokenizer.json: normalizer.type"},
        Broken{"UnknownDecoder", "tokenizer.json", "/decoder/type", "WordPiece", false, ErrorKind::unsupported,
               "decoder.type"},
        Broken{"NoVocabulary", "tokenizer.json", "/model/vocab", nullptr, true, ErrorKind::malformed,
               "tokenizer.json: model.vocab: missing"},
        Broken{"VocabularyNotAnObject", "tokenizer.json", "/model/vocab", nlohmann::json::array(), false,
               ErrorKind::malformed, "model.vocab"},
        Broken{"NegativeId", "tokenizer.json", "/model/vocab/he", -4, false, ErrorKind::malformed,
               "model.vocab[\"he\"]"},
        Broken{"IdAsText", "tokenizer.json", "/model/vocab/he", "256", false, ErrorKind::malformed,
               "model.vocab[\"he\"]"},
        Broken{"MergeOutsideVocabulary", "tokenizer.json", "/model/merges/0", "h zz", false, ErrorKind::malformed,
               "model.merges[0]"},
        Broken{"MergeWithoutSpace", "tokenizer.json", "/model/merges/1", "ll", false, ErrorKind::malformed,
               "model.merges[1]"},
        Broken{"BadRegex", "tokenizer.json", "/pre_tokenizer",
               nlohmann::json{{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}},
               false, ErrorKind::malformed, "pre_tokenizer.pattern"},
        Broken{"BadBehavior", "tokenizer.json", "/pre_tokenizer",
               nlohmann::json{{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}}, false,
               ErrorKind::malformed, "pre_tokenizer.behavior"},
        Broken{"AddedTokenWithoutId", "tokenizer.json", "/added_tokens/1/id", nullptr, true, ErrorKind::malformed,
               "added_tokens[1].id"},
        Broken{"TemplateWithUnknownToken", "tokenizer.json", "/post_processor/single/0/SpecialToken/id", "<|x|>",
               false, ErrorKind::malformed, "post_processor.single[0].SpecialToken.id"},
        Broken{"UnknownVersion", "tokenizer.json", "/version", "2.0", false, ErrorKind::unsupported, "version"},
        Broken{"BosAsNumber", "tokenizer_config.json", "/bos_token", 7, false, ErrorKind::malformed,
               "tokenizer_config.json: bos_token"},
        Broken{"TemplateAsNumber", "tokenizer_config.json", "/chat_template", 3, false, ErrorKind::malformed,
               "tokenizer_config.json: chat_template"},
        Broken{"TemplateListWithoutName", "tokenizer_config.json", "/chat_template",
               nlohmann::json::array({{{"template", "x"}}}), false, ErrorKind::malformed, "chat_template[0].name"}),
    [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

nlohmann::ordered_json oneMessage() {
    return nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Hi"}}});
}

// Returns the kind of error that rendering throws. If nothing is thrown, the failure is recorded
// first; the value returned after it only satisfies the return type and happens to differ from the
// kinds its callers expect.
ErrorKind chatErrorKind(const Tokenizer& tokenizer, const std::optional<nlohmann::ordered_json>& tools = std::nullopt) {
    try {
        tokenizer.applyChatTemplate(oneMessage(), tools, std::nullopt);
    } catch (const Error& error) {
        return error.kind();
    }
    ADD_FAILURE() << "rendered";
    return ErrorKind::malformed;
}

TEST(ChatTemplate, ContextHoldsWhatTransformersPasses) {
    TestFolder folder;
    auto config = smallTokenizerConfig();
    // Each part between bars shows one value of the context. Booleans print as True and False, as
    // in Python.
    config["chat_template"] =
        "{{ messages[0].content }}|{{ add_generation_prompt }}|{{ bos_token }}|{{ eos_token }}|"
        "{{ tools is none }}|{{ documents is none }}|{{ unk_token is defined }}|{{ extra }}";
    auto tokenizer = load(smallTokenizerJson(), config, folder);
    EXPECT_TRUE(tokenizer->hasChatTemplate());
    // Leaving out the last argument turns the generation prompt on. Tools and documents that were
    // not given are none, a null unk_token is not defined at all, and the additional object adds
    // extra as a top-level name.
    EXPECT_EQ(tokenizer->applyChatTemplate(oneMessage(), std::nullopt, nlohmann::ordered_json{{"extra", 5}}),
              "Hi|True|<|start|>|<|end|>|True|True|False|5");
    // An empty list of tools is still a list, so "tools is none" is False here. The undefined
    // extra prints as nothing, which leaves the bar at the end.
    EXPECT_EQ(tokenizer->applyChatTemplate(oneMessage(), nlohmann::ordered_json::array(), std::nullopt, false),
              "Hi|False|<|start|>|<|end|>|False|True|False|");
}

TEST(ChatTemplate, NamedTemplatesPickToolUseOnlyWithTools) {
    TestFolder folder;
    auto config = smallTokenizerConfig();
    // The tool template is listed first, so picking simply the first entry would fail the next
    // check.
    config["chat_template"] = nlohmann::json::array({{{"name", "tool_use"}, {"template", "T{{ tools | length }}"}},
                                                     {{"name", "default"}, {"template", "D{{ messages | length }}"}}});
    auto tokenizer = load(smallTokenizerJson(), config, folder);
    // One message gives D1 from the default template; two tools give T2 from the other. The letter
    // shows which template ran and the number shows what it was given.
    EXPECT_EQ(tokenizer->applyChatTemplate(oneMessage(), std::nullopt, std::nullopt), "D1");
    EXPECT_EQ(tokenizer->applyChatTemplate(oneMessage(), nlohmann::ordered_json::array({1, 2}), std::nullopt), "T2");

    // With only tool_use present, a call without tools has no template to use. That must be
    // reported as a missing template and not fall back to the one for tools.
    config["chat_template"] = nlohmann::json::array({{{"name", "tool_use"}, {"template", "T"}}});
    auto withoutDefault = load(smallTokenizerJson(), config, folder);
    EXPECT_EQ(chatErrorKind(*withoutDefault), ErrorKind::missingChatTemplate);
}

TEST(ChatTemplate, SeparateTemplateFileTakesPrecedence) {
    TestFolder folder;
    auto config = smallTokenizerConfig();
    config["chat_template"] = "from the configuration";
    // Written before load so that the loader finds it. The newline at the end is absent from the
    // expected text, as Jinja drops a single trailing newline of a template.
    folder.write("chat_template.jinja", "from the file {{ bos_token }}\n");
    auto tokenizer = load(smallTokenizerJson(), config, folder);
    EXPECT_EQ(tokenizer->applyChatTemplate(oneMessage(), std::nullopt, std::nullopt), "from the file <|start|>");
    // The <|start|> written by the template must be the only one: the ids match an encoding that
    // adds no special tokens.
    EXPECT_EQ(tokenizer->applyChatTemplateIds(oneMessage(), std::nullopt, std::nullopt),
              tokenizer->encode("from the file <|start|>", false));
}

TEST(ChatTemplate, FailuresAreTemplateErrorsAndAbsenceIsItsOwn) {
    TestFolder folder;
    auto config = smallTokenizerConfig();
    // The temporary tokenizer lives until the end of the whole expression, so handing a reference
    // to it is fine.
    EXPECT_EQ(chatErrorKind(*load(smallTokenizerJson(), config, folder)), ErrorKind::missingChatTemplate);
    config["chat_template"] = "{{ raise_exception('roles must alternate') }}";
    EXPECT_EQ(chatErrorKind(*load(smallTokenizerJson(), config, folder)), ErrorKind::templateFailed);
    // A syntax error must not stop the folder from loading. The load here happens outside the try
    // block of chatErrorKind, so the error has to come from applying the template.
    config["chat_template"] = "{% if %}";
    EXPECT_EQ(chatErrorKind(*load(smallTokenizerJson(), config, folder)), ErrorKind::templateFailed);
    // One absent attribute gives an undefined value, which would print as nothing. Reading a
    // further attribute from that undefined value is what fails.
    config["chat_template"] = "{% for m in messages %}{{ m.content.nope.deeper }}{% endfor %}";
    EXPECT_EQ(chatErrorKind(*load(smallTokenizerJson(), config, folder)), ErrorKind::templateFailed);
}

TEST(Loading, NotJsonIsMalformed) {
    TestFolder folder;
    // The text stops after the colon, so parsing fails before any field can be checked. The
    // configuration is valid, which leaves this file as the only cause.
    folder.write("tokenizer.json", "{\"model\": ");
    folder.writeJson("tokenizer_config.json", smallTokenizerConfig());
    try {
        Tokenizer::fromFolder(folder.path());
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::malformed);
        EXPECT_NE(std::string(error.what()).find("tokenizer.json: not valid JSON"), std::string::npos);
    }
}

}  // namespace
}  // namespace tokenizers
