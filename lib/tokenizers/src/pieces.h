#pragma once
// The text of one input as it moves through the pipeline: a list of pieces,
// some already resolved to an added token, the rest still to be normalized,
// split further and handed to the model.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers::detail {

struct Piece {
    std::string text;
    bool atInputStart = false;             // begins where the original input begins
    std::optional<std::int32_t> addedId;  // resolved to an added token: left alone
};

// A stretch of a piece's text; a list of spans covers the text in order,
// alternating between pattern matches and the gaps between them.
struct Span {
    std::size_t start;
    std::size_t end;
    bool isMatch;
};

enum class SplitBehavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

// Cuts `piece` along `spans` the way the behaviour says and appends the
// non-empty parts to `out`.
void splitPiece(Piece&& piece, std::vector<Span>& spans, SplitBehavior behavior, std::vector<Piece>& out);

// Spans that mark every character for which `isDelimiter` holds.
template <typename Predicate>
void characterSpans(std::string_view text, Predicate isDelimiter, std::vector<Span>& spans);

std::size_t utf8Length(unsigned char lead);
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length);

template <typename Predicate>
void characterSpans(std::string_view text, Predicate isDelimiter, std::vector<Span>& spans) {
    spans.clear();
    if (text.empty()) {
        spans.push_back({0, 0, false});
        return;
    }
    std::size_t gapStart = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        char32_t c = decodeAt(text, at, length);
        if (isDelimiter(c)) {
            if (gapStart < at) spans.push_back({gapStart, at, false});
            spans.push_back({at, at + length, true});
            gapStart = at + length;
        }
        at += length;
    }
    if (gapStart < text.size()) spans.push_back({gapStart, text.size(), false});
}

}  // namespace tokenizers::detail
