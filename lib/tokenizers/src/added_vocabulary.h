#pragma once
// Added tokens: found in the text before anything else happens to it, each
// becomes its id directly. Tokens marked "normalized" are matched in the
// normalized text, the others in the raw text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bpe.h"
#include "json_field.h"
#include "normalizers.h"
#include "pieces.h"

namespace tokenizers::detail {

struct AddedToken {
    std::string content;
    std::int32_t id = 0;
    bool singleWord = false;
    bool leftStrip = false;
    bool rightStrip = false;
    bool normalized = true;
    bool special = false;
};

class AddedVocabulary {
public:
    // `tokens` is the "added_tokens" array of tokenizer.json.
    AddedVocabulary(const Field& tokens, const Bpe& model, const Normalizer* normalizer);

    // Splits `text` into added tokens and normalized stretches between them.
    std::vector<Piece> extractAndNormalize(std::string_view text, const Normalizer* normalizer) const;

    std::optional<std::int32_t> idOf(std::string_view content) const;
    const AddedToken* tokenFor(std::int32_t id) const;
    bool isSpecial(std::string_view content) const;

private:
    // Leftmost-longest search over a set of strings (a byte trie).
    class Matcher {
    public:
        void add(std::string_view pattern, std::size_t tokenIndex);
        // The longest pattern that starts at `at`, or nothing.
        std::optional<std::pair<std::size_t, std::size_t>> longestAt(std::string_view text, std::size_t at) const;
        bool empty() const { return nodes_.size() <= 1; }

    private:
        struct Node {
            std::unordered_map<unsigned char, std::uint32_t> children;
            std::optional<std::size_t> tokenIndex;
        };
        std::vector<Node> nodes_{Node{}};
        bool firstBytes_[256] = {};
    };

    void splitOn(std::vector<Piece>& pieces, const Matcher& matcher) const;

    std::vector<AddedToken> tokens_;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> byContent_;
    std::unordered_map<std::int32_t, std::size_t> byId_;
    std::unordered_set<std::string, StringHash, std::equal_to<>> specialContents_;
    Matcher raw_;
    Matcher normalized_;
};

}  // namespace tokenizers::detail
