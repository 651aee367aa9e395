#pragma once
// The merge list as an open-addressing hash table from a pair of token ids
// to the merge's rank and result: the lookup at the heart of BPE.

#include <cstdint>
#include <vector>

namespace tokenizers::detail {

class MergeTable {
public:
    struct Merge {
        std::uint32_t rank;
        std::int32_t result;
    };

    void reserve(std::size_t count);
    // A pair seen again takes the later rank (as the Hugging Face library does).
    void insertOrAssign(std::int32_t left, std::int32_t right, Merge merge);

    const Merge* find(std::int32_t left, std::int32_t right) const {
        const std::uint64_t key = keyOf(left, right);
        for (std::size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
            const Entry& entry = entries_[slot];
            if (entry.key == key) return &entry.merge;
            if (entry.key == emptyKey) return nullptr;
        }
    }

private:
    struct Entry {
        std::uint64_t key;
        Merge merge;
    };
    // Token ids are below 2^31, so no pair has every bit set.
    static constexpr std::uint64_t emptyKey = ~std::uint64_t{0};

    static std::uint64_t keyOf(std::int32_t left, std::int32_t right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
    }
    std::size_t slotOf(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    void grow();

    std::vector<Entry> entries_ = std::vector<Entry>(16, Entry{emptyKey, {}});
    std::size_t mask_ = 15;
    unsigned shift_ = 60;
    std::size_t size_ = 0;
};

}  // namespace tokenizers::detail
