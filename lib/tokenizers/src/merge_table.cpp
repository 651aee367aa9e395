/*
 * Fills and resizes the merge table, which uses linear probing over a power-of-two number of
 * slots. Inserting keeps it at most half full, so a probe, including the one in find, meets an
 * empty slot and ends.
 */
#include "merge_table.h"

#include <bit>

namespace tokenizers::detail {

void MergeTable::reserve(std::size_t count) {
    // For a count of 100 this is 216, rounded up to 256 slots.
    std::size_t capacity = std::bit_ceil(count * 2 + 16);
    if (capacity <= entries_.size()) return;
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(capacity, Entry{emptyKey, {}});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    // Slots depend on the capacity, so every entry is inserted afresh and counted again from zero.
    size_ = 0;
    for (const Entry& entry : old) {
        if (entry.key == emptyKey) continue;
        insertOrAssign(static_cast<std::int32_t>(entry.key >> 32), static_cast<std::int32_t>(entry.key & 0xFFFFFFFFu),
                       entry.merge);
    }
}

// Passing the slot count as the entry count grows 16 slots to 64, since 16 * 2 + 16 = 48 rounds up
// to 64.
void MergeTable::grow() { reserve(entries_.size()); }

void MergeTable::insertOrAssign(std::int32_t left, std::int32_t right, Merge merge) {
    if ((size_ + 1) * 2 > entries_.size()) grow();
    const std::uint64_t key = keyOf(left, right);
    for (std::size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
        Entry& entry = entries_[slot];
        if (entry.key == key) {
            entry.merge = merge;
            return;
        }
        if (entry.key == emptyKey) {
            entry = Entry{key, merge};
            ++size_;
            return;
        }
    }
}

}  // namespace tokenizers::detail
