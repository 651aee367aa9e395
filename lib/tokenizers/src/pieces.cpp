/*
 * Decodes UTF-8 one character at a time and cuts a piece along spans of matches and gaps. The
 * spans first become cuts, byte ranges that a split behaviour may join or mark as dropped, and the
 * cuts that remain become new pieces.
 */
#include "pieces.h"

#include <algorithm>

namespace tokenizers::detail {

std::size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    // A stray continuation byte or invalid lead counts as one byte, so a scan still moves forward.
    return 1;
}

char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length) {
    auto lead = static_cast<unsigned char>(text[at]);
    // The minimum keeps a character cut short at the end of the text from being read past it; at
    // must lie inside the text.
    length = std::min(utf8Length(lead), text.size() - at);
    if (length == 1) return lead;
    // The mask keeps the lead's payload bits. For E2 96 81 the length is 3 and the mask 0x0F, so c
    // goes from 0x2 to 0x96 to 0x2581.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return c;
}

namespace {

struct Cut {
    std::size_t start;
    std::size_t end;
    bool drop;
};

// For "a--b" with each dash a match of its own, contiguous gives a, --, b; mergedWithPrevious
// gives a-, -, b; and mergedWithNext gives a, -, -b.
std::vector<Cut> cutsFor(const std::vector<Span>& spans, SplitBehavior behavior) {
    std::vector<Cut> cuts;
    cuts.reserve(spans.size());
    bool previousMatch = false;
    switch (behavior) {
    case SplitBehavior::isolated:
        for (const Span& s : spans) cuts.push_back({s.start, s.end, false});
        break;
    case SplitBehavior::removed:
        for (const Span& s : spans) cuts.push_back({s.start, s.end, s.isMatch});
        break;
    case SplitBehavior::contiguous:
        for (const Span& s : spans) {
            if (s.isMatch == previousMatch && !cuts.empty()) cuts.back().end = s.end;
            else cuts.push_back({s.start, s.end, false});
            previousMatch = s.isMatch;
        }
        break;
    case SplitBehavior::mergedWithPrevious:
        for (const Span& s : spans) {
            if (s.isMatch && !previousMatch && !cuts.empty()) cuts.back().end = s.end;
            else cuts.push_back({s.start, s.end, false});
            previousMatch = s.isMatch;
        }
        break;
    case SplitBehavior::mergedWithNext:
        // Walking backwards lets a match join the gap after it, which already has a cut; the
        // reverse then restores text order.
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            if (it->isMatch && !previousMatch && !cuts.empty()) cuts.back().start = it->start;
            else cuts.push_back({it->start, it->end, false});
            previousMatch = it->isMatch;
        }
        std::reverse(cuts.begin(), cuts.end());
        break;
    }
    return cuts;
}

}  // namespace

void splitPiece(Piece&& piece, std::vector<Span>& spans, SplitBehavior behavior, std::vector<Piece>& out) {
    // A single gap over the whole text means no match, so the piece is moved on intact, with its
    // flags.
    if (spans.size() == 1 && !spans[0].isMatch && spans[0].start == 0 && spans[0].end == piece.text.size()) {
        if (!piece.text.empty()) out.push_back(std::move(piece));
        return;
    }
    for (const Cut& cut : cutsFor(spans, behavior)) {
        if (cut.drop || cut.start == cut.end) continue;
        out.push_back(Piece{piece.text.substr(cut.start, cut.end - cut.start),
                            piece.atInputStart && cut.start == 0, std::nullopt});
    }
}

}  // namespace tokenizers::detail
