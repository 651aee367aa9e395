#pragma once
// The BPE model: a word becomes its characters (or the byte tokens of those
// that have no entry), which are then merged pair by pair in the order of
// the merge list.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json_field.h"
#include "merge_table.h"

namespace tokenizers::detail {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TokenMap = std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>>;

class Bpe {
public:
    explicit Bpe(const Field& model);  // the "model" member of tokenizer.json

    // Appends the ids of `word`.
    void tokenize(std::string_view word, std::vector<std::int32_t>& out) const;

    std::optional<std::int32_t> tokenToId(std::string_view token) const;
    const std::string* idToToken(std::int32_t id) const;

private:
    using Merge = MergeTable::Merge;

    void readVocabulary(const Field& vocab);
    void readMerges(const Field& merges);
    std::vector<std::int32_t> splitIntoSymbols(std::string_view word) const;
    void mergeSymbols(std::vector<std::int32_t>& symbols) const;
    const Merge* findMerge(std::int32_t left, std::int32_t right) const { return merges_.find(left, right); }

    TokenMap vocab_;
    std::vector<const std::string*> tokensById_;
    MergeTable merges_;
    std::optional<std::string> unknownToken_;
    std::optional<std::string> continuingSubwordPrefix_;
    std::optional<std::string> endOfWordSuffix_;
    bool fuseUnknown_ = false;
    bool byteFallback_ = false;
    bool ignoreMerges_ = false;
    std::int32_t byteTokens_[256];  // id of "<0xXX>", -1 when absent

    // Words seen before and their ids. Bounded: once full, new words are no
    // longer remembered (the Hugging Face library does the same).
    static constexpr std::size_t cacheCapacity = 10000;
    static constexpr std::size_t longestCachedWord = 256;
    mutable std::shared_mutex cacheMutex_;
    mutable std::unordered_map<std::string, std::vector<std::int32_t>, StringHash, std::equal_to<>> cache_;
};

}  // namespace tokenizers::detail
