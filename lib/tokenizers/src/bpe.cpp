/*
 * Loads a BPE vocabulary and merge list and turns words into token ids. Each word is looked up in
 * a shared cache; on a miss it is split into one symbol per character, with byte tokens or the
 * unknown token as fallbacks, and neighbouring symbols are then merged, lowest rank first. The
 * tables are written only during construction, so the cache is the one member that changes later,
 * and a mutex guards it.
 */
#include "bpe.h"

#include <mutex>
#include <algorithm>
#include <functional>

#include "pieces.h"

namespace tokenizers::detail {

// The order matters: merges are checked against the vocabulary and need the subword prefix, so
// both are read first. A model without a "type" is accepted as BPE.
Bpe::Bpe(const Field& model) {
    model.expectObject();
    if (auto type = model.optional("type"); type && type->string() != "BPE") {
        type->fail(ErrorKind::unsupported, "model type \"" + type->string() + "\" is not supported");
    }
    readVocabulary(model["vocab"]);
    if (auto unk = model.optional("unk_token")) unknownToken_ = unk->string();
    if (auto prefix = model.optional("continuing_subword_prefix")) continuingSubwordPrefix_ = prefix->string();
    if (auto suffix = model.optional("end_of_word_suffix")) endOfWordSuffix_ = suffix->string();
    fuseUnknown_ = model.booleanOr("fuse_unk", false);
    byteFallback_ = model.booleanOr("byte_fallback", false);
    ignoreMerges_ = model.booleanOr("ignore_merges", false);
    readMerges(model["merges"]);
    // Byte tokens are spelled with upper-case hex digits: byte 10 is looked up as "<0x0A>".
    for (int b = 0; b < 256; ++b) {
        static const char hex[] = "0123456789ABCDEF";
        const char name[] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
        auto it = vocab_.find(std::string_view(name, sizeof name));
        byteTokens_[b] = it == vocab_.end() ? -1 : it->second;
    }
}

void Bpe::readVocabulary(const Field& vocab) {
    vocab.expectObject();
    vocab_.reserve(vocab.json().size());
    std::int32_t largest = -1;
    for (auto it = vocab.json().begin(); it != vocab.json().end(); ++it) {
        const nlohmann::json& value = it.value();
        std::int32_t id = 0;
        // Ordinary ids take this short way, which avoids building a field path string for each
        // entry; other values go through Field's own check.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0x7FFFFFFF) {
            id = static_cast<std::int32_t>(value.get<std::uint64_t>());
        } else {
            id = Field(vocab.file(), value, vocab.path() + "[\"" + it.key() + "\"]").tokenId();
        }
        vocab_.emplace(it.key(), id);
        largest = std::max(largest, id);
    }
    // tokensById_ has a slot for each id up to the largest, so one huge id would allocate a huge
    // table. With 1000 entries the largest id accepted is 5023. For an empty vocabulary, -1 wraps
    // to 0 here and the table stays empty.
    if (static_cast<std::size_t>(largest) + 1 > vocab_.size() * 4 + 1024) {
        vocab.fail(ErrorKind::malformed, "token ids are far larger than the vocabulary");
    }
    tokensById_.assign(static_cast<std::size_t>(largest + 1), nullptr);
    // The pointers refer to keys inside vocab_, whose addresses survive rehashing; entries must
    // not be erased later. Ids without a token stay null.
    for (const auto& [token, id] : vocab_) tokensById_[static_cast<std::size_t>(id)] = &token;
}

void Bpe::readMerges(const Field& merges) {
    merges.expectArray();
    const std::size_t prefixLength = continuingSubwordPrefix_ ? continuingSubwordPrefix_->size() : 0;
    merges_.reserve(merges.size());
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        Field entry = merges.at(rank);
        std::string left;
        std::string right;
        if (entry.json().is_string()) {
            const std::string line = entry.string();
            std::size_t space = line.find(' ');
            // The string form must hold exactly one space, so tokens that contain spaces can only
            // be given in the array form.
            if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
                entry.fail(ErrorKind::malformed, "expected two tokens separated by one space");
            }
            left = line.substr(0, space);
            right = line.substr(space + 1);
        } else if (entry.json().is_array() && entry.size() == 2) {
            left = entry.at(0).string();
            right = entry.at(1).string();
        } else {
            entry.fail(ErrorKind::malformed, "expected \"left right\" or [left, right]");
        }
        auto leftId = vocab_.find(left);
        auto rightId = vocab_.find(right);
        if (leftId == vocab_.end() || rightId == vocab_.end()) {
            entry.fail(ErrorKind::malformed, "merge of a token that is not in the vocabulary");
        }
        if (right.size() < prefixLength) entry.fail(ErrorKind::malformed, "merge right side shorter than the prefix");
        // The right side loses its prefix when joined: with the prefix "##", "un" and "##do" must
        // give "undo".
        auto result = vocab_.find(left + right.substr(prefixLength));
        if (result == vocab_.end()) entry.fail(ErrorKind::malformed, "merge result is not in the vocabulary");
        // A repeated pair takes its last rank, as in the Hugging Face library.
        merges_.insertOrAssign(leftId->second, rightId->second, Merge{static_cast<std::uint32_t>(rank), result->second});
    }
}

std::optional<std::int32_t> Bpe::tokenToId(std::string_view token) const {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

// Returns null for negative ids, ids past the table and gaps in the numbering.
const std::string* Bpe::idToToken(std::int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= tokensById_.size()) return nullptr;
    return tokensById_[static_cast<std::size_t>(id)];
}

std::vector<std::int32_t> Bpe::splitIntoSymbols(std::string_view word) const {
    std::vector<std::int32_t> symbols;
    symbols.reserve(word.size());
    std::int32_t pendingUnknown = -1;  // an unknown token not yet emitted (fused runs)
    std::string withAffixes;
    for (std::size_t at = 0; at < word.size();) {
        // A character cut off at the end of the word is limited to the bytes that are left.
        std::size_t length = std::min(utf8Length(static_cast<unsigned char>(word[at])), word.size() - at);
        std::string_view character = word.substr(at, length);
        bool isFirst = at == 0;
        at += length;
        bool isLast = at >= word.size();
        std::string_view symbol = character;
        // Affixes depend on the place in the word: with prefix "##" and suffix "</w>", "cat" is
        // looked up as "c", "##a" and "##t</w>".
        if ((!isFirst && continuingSubwordPrefix_) || (isLast && endOfWordSuffix_)) {
            withAffixes.clear();
            if (!isFirst && continuingSubwordPrefix_) withAffixes += *continuingSubwordPrefix_;
            withAffixes += character;
            if (isLast && endOfWordSuffix_) withAffixes += *endOfWordSuffix_;
            symbol = withAffixes;
        }
        if (auto it = vocab_.find(symbol); it != vocab_.end()) {
            // A held-back unknown token comes before this symbol in the text, so it is emitted
            // first.
            if (pendingUnknown >= 0) {
                symbols.push_back(pendingUnknown);
                pendingUnknown = -1;
            }
            symbols.push_back(it->second);
            continue;
        }
        if (byteFallback_) {
            // The fallback is all or nothing: if a single byte of the symbol, affixes included,
            // has no token, the whole symbol counts as unknown.
            bool complete = true;
            for (char b : symbol) complete = complete && byteTokens_[static_cast<unsigned char>(b)] >= 0;
            if (complete) {
                // A pending unknown token stays pending here, as in the Hugging Face library.
                for (char b : symbol) symbols.push_back(byteTokens_[static_cast<unsigned char>(b)]);
                continue;
            }
        }
        if (!unknownToken_) continue;  // without an unknown token the character is dropped
        // When fusing, a run of unknown characters shares the one pending id; otherwise the
        // earlier one is emitted and this one waits in its place.
        if (pendingUnknown >= 0 && fuseUnknown_) continue;
        if (pendingUnknown >= 0) symbols.push_back(pendingUnknown);
        auto unknown = vocab_.find(*unknownToken_);
        if (unknown == vocab_.end()) {
            // A missing unknown token is noticed only when a word first needs it, not on loading.
            throw Error(ErrorKind::malformed, "tokenizer.json: model.unk_token: \"" + *unknownToken_ +
                                                  "\" is not in the vocabulary");
        }
        pendingUnknown = unknown->second;
    }
    if (pendingUnknown >= 0) symbols.push_back(pendingUnknown);
    return symbols;
}

// Merges in place. For a, b, c with (a,b) at rank 0 and (ab,c) at rank 1, the first merge puts ab
// in slot 0 and removes slot 1, then queues (ab,c), which leaves one symbol. A queued (b,c) would
// be skipped, as its left slot is gone.
void Bpe::mergeSymbols(std::vector<std::int32_t>& symbols) const {
    const std::size_t count = symbols.size();
    if (count < 2) return;
    struct Candidate {
        std::uint32_t rank;
        std::uint32_t position;
        std::int32_t result;
        // Used through std::greater, this puts the lowest rank on top of the heap, and the
        // leftmost position among equal ranks.
        bool operator>(const Candidate& other) const {
            return rank != other.rank ? rank > other.rank : position > other.position;
        }
    };
    // A doubly linked list over the symbols; merged-away symbols are marked removed.
    struct Link {
        std::int32_t previous;
        std::int32_t next;
        bool removed;
    };
    // Scratch space kept per thread: long words would otherwise allocate on every call.
    thread_local std::vector<Link> links;
    thread_local std::vector<Candidate> heap;
    links.resize(count);
    heap.clear();
    const std::greater<> later;
    for (std::size_t i = 0; i < count; ++i) {
        links[i] = Link{static_cast<std::int32_t>(i) - 1, i + 1 < count ? static_cast<std::int32_t>(i + 1) : -1, false};
    }
    auto push = [&](std::size_t position) {
        std::int32_t next = links[position].next;
        if (next < 0) return;
        if (const Merge* merge = findMerge(symbols[position], symbols[static_cast<std::size_t>(next)])) {
            heap.push_back({merge->rank, static_cast<std::uint32_t>(position), merge->result});
            std::push_heap(heap.begin(), heap.end(), later);
        }
    };
    for (std::size_t i = 0; i + 1 < count; ++i) push(i);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Candidate top = heap.back();
        heap.pop_back();
        std::size_t position = top.position;
        if (links[position].removed || links[position].next < 0) continue;
        auto right = static_cast<std::size_t>(links[position].next);
        // Queued candidates are not withdrawn when a neighbour merges, so the pair is looked up
        // again with the symbols as they are now.
        const Merge* current = findMerge(symbols[position], symbols[right]);
        if (!current || current->result != top.result) continue;  // an outdated candidate
        symbols[position] = top.result;
        links[right].removed = true;
        links[position].next = links[right].next;
        if (links[right].next >= 0) links[static_cast<std::size_t>(links[right].next)].previous = static_cast<std::int32_t>(position);
        // The new symbol forms new pairs on both sides, and both may now be mergeable.
        if (links[position].previous >= 0) push(static_cast<std::size_t>(links[position].previous));
        push(position);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // `kept` never passes `i`, so compacting in place overwrites no symbol still to be read.
        if (!links[i].removed) symbols[kept++] = symbols[i];
    }
    symbols.resize(kept);
}

void Bpe::tokenize(std::string_view word, std::vector<std::int32_t>& out) const {
    if (word.empty()) return;
    // With ignore_merges, a word that is itself a token is taken whole; other words are still
    // split and merged.
    if (ignoreMerges_) {
        if (auto it = vocab_.find(word); it != vocab_.end()) {
            out.push_back(it->second);
            return;
        }
    }
    {
        // Neither cache access waits for the lock: a busy mutex counts as a miss here and skips
        // storing below, which costs time but does not change the ids.
        std::shared_lock lock(cacheMutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            if (auto hit = cache_.find(word); hit != cache_.end()) {
                out.insert(out.end(), hit->second.begin(), hit->second.end());
                return;
            }
        }
    }
    std::vector<std::int32_t> symbols = splitIntoSymbols(word);
    mergeSymbols(symbols);
    // The ids must be copied out before `symbols` is moved into the cache. If another thread has
    // stored the word meanwhile, emplace keeps that entry.
    out.insert(out.end(), symbols.begin(), symbols.end());
    if (word.size() < longestCachedWord) {
        std::unique_lock lock(cacheMutex_, std::try_to_lock);
        if (lock.owns_lock() && cache_.size() < cacheCapacity) cache_.emplace(std::string(word), std::move(symbols));
    }
}

}  // namespace tokenizers::detail
