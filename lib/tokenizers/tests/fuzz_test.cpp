// Mutated tokenizer files must load or fail with a tokenizers::Error, and a
// tokenizer that loads must encode and decode without crashing.

#include <random>

#include <gtest/gtest.h>

#include "test_folder.h"
#include "tokenizers/tokenizers.h"

namespace tokenizers {
namespace {

using testing::TestFolder;

// Every JSON pointer in `json`, skipping most vocabulary entries.
void collectPointers(const nlohmann::json& json, const nlohmann::json::json_pointer& at,
                     std::vector<nlohmann::json::json_pointer>& out) {
    // The value itself is recorded before its children, so the first entry of the outermost call
    // is the empty pointer, the document root. Picking code relies on that position.
    out.push_back(at);
    if (json.is_object()) {
        std::size_t index = 0;
        for (auto it = json.begin(); it != json.end(); ++it, ++index) {
            // Keeps entries 0, 16, 32 and so on. The small tokenizer has 264 vocabulary entries,
            // which leaves 17, so the other fields are not drowned out when a pointer is drawn.
            // The index is advanced in the loop header, so skipped entries count too.
            if (at.to_string() == "/model/vocab" && index % 16 != 0) continue;
            collectPointers(it.value(), at / it.key(), out);
        }
    } else if (json.is_array()) {
        for (std::size_t i = 0; i < json.size(); ++i) collectPointers(json[i], at / i, out);
    }
}

// Results are dropped on purpose: the calls only have to return or throw an Error. The texts
// include empty input, bare whitespace, special tokens, a combining accent and bytes that are not
// UTF-8.
void exercise(const Tokenizer& tokenizer, std::mt19937& random) {
    for (const char* text : {"hello world", "", "  \t\n", "<|start|>x<|end|>", "中文 🙂 e\u0301", "\xFF\xFE"}) {
        auto ids = tokenizer.encode(text, true);
        tokenizer.decode(ids, false);
        tokenizer.decode(ids, true);
    }
    // The unmutated small tokenizer uses ids 0 to 263, so this range also yields negative ids and
    // ids past the end.
    std::uniform_int_distribution<std::int32_t> anyId(-5, 400);
    std::vector<std::int32_t> ids(12);
    for (auto& id : ids) id = anyId(random);
    tokenizer.decode(ids, false);
    tokenizer.tokenToId("he");
    tokenizer.idToToken(anyId(random));
}

// Only Error is caught. Another exception type escapes to the test and fails it, which is how a
// wrongly reported failure shows up.
void loadAndUse(const TestFolder& folder, std::mt19937& random) {
    try {
        auto tokenizer = Tokenizer::fromFolder(folder.path());
        exercise(*tokenizer, random);
    } catch (const Error&) {
        // A clear refusal is the expected outcome for most mutations.
    }
}

TEST(LoaderFuzz, ReplacedOrRemovedValuesNeverCrash) {
    const nlohmann::json original = testing::smallTokenizerJson();
    std::vector<nlohmann::json::json_pointer> pointers;
    collectPointers(original, nlohmann::json::json_pointer(), pointers);
    const nlohmann::json replacements[] = {
        nullptr, true, false, 0, -1, 1u << 31, 4294967296LL, 1e300, "", " ", "[", "(?", "\\", "\xC3\xA9",
        "<|start|>", "Ġ", "ByteLevel", "Sequence", "Split", "Metaspace", "Regex", "A", "B",
        nlohmann::json::array(), nlohmann::json::object(), nlohmann::json::array({"a", "b"}),
        nlohmann::json{{"type", "Sequence"}}, nlohmann::json{{"String", ""}}, nlohmann::json{{"Regex", ""}},
    };
    std::mt19937 random(20261217);
    // Starts at 1 to leave out the root, whose empty pointer has no last part for back() to
    // return.
    std::uniform_int_distribution<std::size_t> pickPointer(1, pointers.size() - 1);
    // The upper bound is inclusive and one past the last replacement: that extra value means
    // remove instead of replace.
    std::uniform_int_distribution<std::size_t> pickValue(0, std::size(replacements));
    TestFolder folder;
    folder.writeJson("tokenizer_config.json", testing::smallTokenizerConfig());
    for (int round = 0; round < 300; ++round) {
        nlohmann::json mutated = original;
        // Rounds cycle through one, two and three changes to the same copy.
        for (int change = 0; change < 1 + round % 3; ++change) {
            const auto& pointer = pointers[pickPointer(random)];
            // An earlier change in this round may have removed or replaced something above this
            // value, and the pointer then leads nowhere.
            if (!mutated.contains(pointer)) continue;
            std::size_t choice = pickValue(random);
            if (choice == std::size(replacements)) {
                // Removal has to go through the parent, by key for an object and by position for
                // an array, where the last part of the pointer is the index as text.
                auto& parent = mutated[pointer.parent_pointer()];
                if (parent.is_object()) parent.erase(pointer.back());
                else if (parent.is_array()) parent.erase(parent.begin() + std::stoi(pointer.back()));
            } else {
                mutated[pointer] = replacements[choice];
            }
        }
        folder.writeJson("tokenizer.json", mutated);
        ASSERT_NO_FATAL_FAILURE(loadAndUse(folder, random)) << mutated.dump().substr(0, 200);
    }
}

TEST(LoaderFuzz, CorruptedBytesNeverCrash) {
    const std::string original = testing::smallTokenizerJson().dump();
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> position(0, original.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    TestFolder folder;
    folder.writeJson("tokenizer_config.json", testing::smallTokenizerConfig());
    for (int round = 0; round < 150; ++round) {
        std::string mutated = original;
        switch (round % 3) {
        // The new length is at most one less than the full size, so this cut always shortens the
        // file, possibly to nothing.
        case 0: mutated.resize(position(random)); break;
        case 1: mutated[position(random)] = static_cast<char>(byte(random)); break;
        // Removes 1 to 7 bytes; erase stops at the end of the string when fewer remain.
        default: mutated.erase(position(random), 1 + round % 7); break;
        }
        folder.write("tokenizer.json", mutated);
        loadAndUse(folder, random);
    }
}

}  // namespace
}  // namespace tokenizers
