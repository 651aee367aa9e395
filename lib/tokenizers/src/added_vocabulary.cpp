/*
 * Cuts input text into pieces that are either an added token with its id or ordinary text for the
 * later stages. The constructor fills two byte tries with indexes into one token list, one trie
 * for raw text and one for normalized text. Extraction splits on the raw trie, normalizes the text
 * left between the matches, then splits that on the second trie. Pieces that already carry an id
 * pass through both later steps untouched.
 */
#include "added_vocabulary.h"

#include "text/text.h"
#include "unicode_ops.h"

namespace tokenizers::detail {

namespace {

// `text` must not be empty, or size() - 1 wraps round. The loop steps back over continuation bytes
// (10xxxxxx) to the byte that starts the last character.
char32_t lastCharacter(std::string_view text) {
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    std::size_t length = 0;
    return decodeAt(text, at, length);
}

// Where the run of whitespace that ends `text` begins.
std::size_t trailingSpaceStart(std::string_view text) {
    std::size_t at = text.size();
    while (at > 0) {
        std::size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        if (!text::isWhiteSpace(decodeAt(text, start, length))) break;
        at = start;
    }
    return at;
}

// Length of the run of whitespace that starts `text`.
std::size_t leadingSpaceLength(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 0;
        if (!text::isWhiteSpace(decodeAt(text, at, length))) break;
        at += length;
    }
    return at;
}

}  // namespace

// An empty pattern, such as a token the normalizer reduces to nothing, is skipped: it has no first
// byte and would mark the root as a match.
void AddedVocabulary::Matcher::add(std::string_view pattern, std::size_t tokenIndex) {
    if (pattern.empty()) return;
    std::uint32_t node = 0;
    for (char c : pattern) {
        auto byte = static_cast<unsigned char>(c);
        auto found = nodes_[node].children.find(byte);
        if (found == nodes_[node].children.end()) {
            // push_back may move the nodes, so the walk holds an index and looks up nodes_[node]
            // afresh instead of keeping a reference.
            nodes_.push_back(Node{});
            auto child = static_cast<std::uint32_t>(nodes_.size() - 1);
            nodes_[node].children.emplace(byte, child);
            node = child;
        } else {
            node = found->second;
        }
    }
    // With two tokens of the same text, the first one listed wins.
    if (!nodes_[node].tokenIndex) nodes_[node].tokenIndex = tokenIndex;
    firstBytes_[static_cast<unsigned char>(pattern[0])] = true;
}

// Returns the token index and the match length in bytes; `at` must lie inside `text`. The
// first-byte table turns away positions where no pattern can start without a hash lookup.
std::optional<std::pair<std::size_t, std::size_t>> AddedVocabulary::Matcher::longestAt(std::string_view text,
                                                                                         std::size_t at) const {
    if (!firstBytes_[static_cast<unsigned char>(text[at])]) return std::nullopt;
    std::optional<std::pair<std::size_t, std::size_t>> best;
    std::uint32_t node = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        auto found = nodes_[node].children.find(static_cast<unsigned char>(text[i]));
        if (found == nodes_[node].children.end()) break;
        node = found->second;
        // Going on after a hit makes the longest pattern win, and the last hit survives a dead
        // end: with "ab" and "abcd", the text "abcx" gives "ab", length 2.
        if (nodes_[node].tokenIndex) best = std::make_pair(*nodes_[node].tokenIndex, i + 1 - at);
    }
    return best;
}

AddedVocabulary::AddedVocabulary(const Field& tokens, const Bpe& model, const Normalizer* normalizer) {
    tokens.expectArray();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Field entry = tokens.at(i);
        AddedToken token;
        token.content = entry["content"].string();
        token.id = entry["id"].tokenId();
        token.special = entry.booleanOr("special", false);
        token.singleWord = entry.booleanOr("single_word", false);
        token.leftStrip = entry.booleanOr("lstrip", false);
        token.rightStrip = entry.booleanOr("rstrip", false);
        // Without an explicit flag, special tokens are matched in raw text and the others in
        // normalized text.
        token.normalized = entry.booleanOr("normalized", !token.special);
        if (token.content.empty()) continue;
        if (!text::isValidUtf8(token.content)) entry["content"].fail(ErrorKind::malformed, "not valid UTF-8");
        // A token the model already knows keeps the model's id.
        if (auto known = model.tokenToId(token.content)) token.id = *known;
        if (token.special) specialContents_.insert(token.content);
        auto existing = byContent_.find(token.content);
        if (existing != byContent_.end()) {
            // A repeated content replaces the earlier entry in its slot, so the indexes held in
            // byContent_ stay right.
            tokens_[existing->second] = token;
        } else {
            byContent_.emplace(token.content, tokens_.size());
            tokens_.push_back(token);
        }
    }
    // The tries and byId_ are filled in a second pass, once repeated entries have settled. If two
    // tokens share an id, byId_ keeps the later one.
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        byId_[tokens_[i].id] = i;
        const AddedToken& token = tokens_[i];
        if (!token.normalized) {
            raw_.add(token.content, i);
            continue;
        }
        std::string pattern = token.content;
        // The pattern goes through the normalizer too, because it is searched for in text that has
        // been normalized.
        if (normalizer) normalizer->normalize(pattern);
        normalized_.add(pattern, i);
    }
}

std::optional<std::int32_t> AddedVocabulary::idOf(std::string_view content) const {
    auto it = byContent_.find(content);
    if (it == byContent_.end()) return std::nullopt;
    return tokens_[it->second].id;
}

// The pointer leads into tokens_, which does not change after construction, so it holds as long as
// this object does. Unknown ids give null.
const AddedToken* AddedVocabulary::tokenFor(std::int32_t id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &tokens_[it->second];
}

bool AddedVocabulary::isSpecial(std::string_view content) const { return specialContents_.contains(content); }

void AddedVocabulary::splitOn(std::vector<Piece>& pieces, const Matcher& matcher) const {
    if (matcher.empty()) return;
    std::vector<Piece> out;
    out.reserve(pieces.size());
    for (Piece& piece : pieces) {
        if (piece.addedId) {
            out.push_back(std::move(piece));
            continue;
        }
        const std::string_view text = piece.text;
        std::size_t gapStart = 0;
        // Emits the text between the previous token and `end`, if there is any. Only a gap at
        // offset 0 of a piece that itself began the input keeps the atInputStart mark.
        auto emitGap = [&](std::size_t end) {
            if (gapStart < end) {
                out.push_back(Piece{std::string(text.substr(gapStart, end - gapStart)),
                                    piece.atInputStart && gapStart == 0, std::nullopt});
            }
        };
        std::size_t pieceStartBefore = out.size();
        for (std::size_t at = 0; at < text.size();) {
            auto match = matcher.longestAt(text, at);
            if (!match) {
                ++at;
                continue;
            }
            const AddedToken& token = tokens_[match->first];
            std::size_t start = at;
            std::size_t stop = at + match->second;
            // Moving on before the word test means a rejected match is skipped whole: the search
            // resumes behind it and the text stays in the current gap.
            at = stop;
            if (token.singleWord) {
                // A single-word token must not touch a word character on either side, so "cat" is
                // not taken out of "concat".
                bool wordBefore = start > 0 && isRustWordCharacter(lastCharacter(text.substr(0, start)));
                std::size_t length = 0;
                bool wordAfter = stop < text.size() && isRustWordCharacter(decodeAt(text, stop, length));
                if (wordBefore || wordAfter) continue;
            }
            // Stripping widens the token's piece over the whitespace beside it. In "a  <x> b" with
            // both flags, "<x>" at 3 to 6 grows to 1 to 7, leaving the gaps "a" and "b". The
            // gapStart bound keeps a token from reclaiming whitespace that the one before it took.
            if (token.leftStrip) start = std::max(trailingSpaceStart(text.substr(0, start)), gapStart);
            if (token.rightStrip) stop += leadingSpaceLength(text.substr(stop));
            emitGap(start);
            out.push_back(Piece{std::string(text.substr(start, stop - start)), piece.atInputStart && start == 0,
                                token.id});
            gapStart = stop;
            at = stop;
        }
        // Each accepted match adds a piece, so an unchanged size means there was none and the
        // piece can be moved whole. `text` views the piece's string and must not be used after
        // this move.
        if (out.size() == pieceStartBefore) {
            out.push_back(std::move(piece));
            continue;
        }
        emitGap(text.size());
    }
    pieces = std::move(out);
}

std::vector<Piece> AddedVocabulary::extractAndNormalize(std::string_view text, const Normalizer* normalizer) const {
    std::vector<Piece> pieces;
    if (text.empty()) return pieces;
    pieces.push_back(Piece{std::string(text), true, std::nullopt});
    splitOn(pieces, raw_);
    for (Piece& piece : pieces) {
        if (!piece.addedId && normalizer) normalizer->normalize(piece.text);
    }
    splitOn(pieces, normalized_);
    // Normalizing can leave a stretch empty; such pieces are dropped, but a piece with an id
    // stays.
    std::erase_if(pieces, [](const Piece& piece) { return piece.text.empty() && !piece.addedId; });
    return pieces;
}

}  // namespace tokenizers::detail
