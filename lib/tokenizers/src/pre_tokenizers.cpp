/*
 * Turns the JSON description of a pre-tokenizer into an object that cuts pieces of text into
 * smaller ones. The splitting classes share one path: a regex or a per-character test yields
 * spans, and splitPiece turns a piece, its spans and a SplitBehavior into parts appended to a new
 * list. Pieces with an addedId are passed on uncut and keep their place in the order.
 * makePreTokenizer picks the class, fills in defaults for optional fields and calls itself for the
 * steps of a Sequence.
 */
#include "pre_tokenizers.h"

#include <unicode/uchar.h>

#include <functional>

#include "byte_level.h"
#include "pattern.h"
#include "regex.h"
#include "text/text.h"

namespace tokenizers::detail {

namespace {

// Names are compared exactly, so "removed" in lower case is rejected instead of falling back to a
// default.
SplitBehavior behaviorFrom(const Field& field) {
    const std::string name = field.string();
    if (name == "Removed") return SplitBehavior::removed;
    if (name == "Isolated") return SplitBehavior::isolated;
    if (name == "MergedWithPrevious") return SplitBehavior::mergedWithPrevious;
    if (name == "MergedWithNext") return SplitBehavior::mergedWithNext;
    if (name == "Contiguous") return SplitBehavior::contiguous;
    field.fail(ErrorKind::malformed, "unknown split behavior \"" + name + "\"");
}

// Runs `splitOne` on every piece that is not an added token; it appends the
// parts of the piece it is given.
void splitEach(std::vector<Piece>& pieces, const std::function<void(Piece&&, std::vector<Piece>&)>& splitOne) {
    // The parts go into a second vector because the old pieces are still being read while the
    // number of pieces grows or shrinks.
    std::vector<Piece> out;
    out.reserve(pieces.size() * 2);
    for (Piece& piece : pieces) {
        if (piece.addedId) out.push_back(std::move(piece));
        else splitOne(std::move(piece), out);
    }
    pieces = std::move(out);
}

// Swaps matches and gaps but leaves the bounds alone, so the spans still cover the same text. A
// pattern that describes what to keep can then be used with a behavior that acts on separators.
void invert(std::vector<Span>& spans) {
    for (Span& span : spans) span.isMatch = !span.isMatch;
}

// Cuts the text into words and then rewrites each part through the ByteAlphabet. The cut has to
// come first, because the regex tests for real spaces, letters and digits, which it must see
// before encode changes the text.
class ByteLevel final : public PreTokenizer {
public:
    ByteLevel(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace), useRegex_(useRegex) {
        if (useRegex_) {
            // One leading space stays with the word after it, and \s+(?!\S) gives back the last
            // space of a run: "a   b" with three spaces is cut into "a", two spaces, and " b". The
            // order of the alternatives matters, as the first that matches wins.
            regex_ = std::make_unique<Regex>(
                R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
                RegexDialect::oniguruma);
        }
    }
    void preTokenize(std::vector<Piece>& pieces) const override {
        std::vector<Span> spans;
        const ByteAlphabet& alphabet = ByteAlphabet::instance();
        std::vector<Piece> out;
        out.reserve(pieces.size() * 4);
        for (Piece& piece : pieces) {
            if (piece.addedId) {
                out.push_back(std::move(piece));
                continue;
            }
            // Applies to each piece that is not an added token, not just to the first. "hello"
            // becomes " hello", a text that already starts with a space is left alone, and an
            // empty piece becomes a single space.
            if (addPrefixSpace_ && (piece.text.empty() || piece.text[0] != ' ')) piece.text.insert(0, " ");
            // Marks where the parts of this piece begin, so the loop below encodes just those.
            // Earlier entries are either encoded already or added tokens, whose text must stay
            // unchanged.
            std::size_t first = out.size();
            if (regex_) {
                regex_->findSpans(piece.text, spans);
                splitPiece(std::move(piece), spans, SplitBehavior::isolated, out);
            } else if (!piece.text.empty()) {
                // Without a regex the piece stays whole; an empty one is dropped.
                out.push_back(std::move(piece));
            }
            for (std::size_t i = first; i < out.size(); ++i) {
                std::string mapped;
                mapped.reserve(out[i].text.size() * 2);
                alphabet.encode(out[i].text, mapped);
                out[i].text = std::move(mapped);
            }
        }
        pieces = std::move(out);
    }

private:
    bool addPrefixSpace_;
    bool useRegex_;
    std::unique_ptr<Regex> regex_;
};

class Split final : public PreTokenizer {
public:
    Split(Regex pattern, SplitBehavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
    void preTokenize(std::vector<Piece>& pieces) const override {
        std::vector<Span> spans;
        splitEach(pieces, [&](Piece&& piece, std::vector<Piece>& out) {
            pattern_.findSpans(piece.text, spans);
            // Has to run before splitPiece, which applies the behavior to the spans marked as
            // matches. For a pattern that matches digits and the behavior Removed, "a1b" gives "a"
            // and "b", or just "1" when inverted.
            if (invert_) invert(spans);
            splitPiece(std::move(piece), spans, behavior_, out);
        });
    }

private:
    Regex pattern_;
    SplitBehavior behavior_;
    bool invert_;
};

enum class PrependScheme { always, never, first };

// Makes spaces visible as a replacement character and cuts in front of it. With the replacement
// "▁", the scheme always and split on, "Hello world" becomes "▁Hello▁world" and then "▁Hello" and
// "▁world".
class Metaspace final : public PreTokenizer {
public:
    Metaspace(char32_t replacement, PrependScheme scheme, bool split)
        : replacement_(replacement), scheme_(scheme), split_(split) {
        text::appendUtf8(replacementText_, replacement);
    }
    void preTokenize(std::vector<Piece>& pieces) const override {
        std::vector<Span> spans;
        splitEach(pieces, [&](Piece&& piece, std::vector<Piece>& out) {
            std::string replaced;
            replaced.reserve(piece.text.size() + 8);
            for (char c : piece.text) {
                // Only the ASCII space is replaced; tabs and line breaks stay. Going byte by byte
                // is enough, since in UTF-8 this byte does not occur inside a longer character.
                if (c == ' ') replaced += replacementText_;
                else replaced += c;
            }
            // True also when the text began with a space that was just replaced, which keeps the
            // prefix from being doubled. For an empty text it is false, so a piece without text
            // becomes the replacement alone when a prefix is due.
            bool startsWithReplacement = replaced.compare(0, replacementText_.size(), replacementText_) == 0;
            bool prepend = scheme_ == PrependScheme::always ||
                           (scheme_ == PrependScheme::first && piece.atInputStart);
            if (prepend && !startsWithReplacement) replaced.insert(0, replacementText_);
            piece.text = std::move(replaced);
            if (!split_) {
                if (!piece.text.empty()) out.push_back(std::move(piece));
                return;
            }
            // A replacement character that was in the input from the start cuts as well, as it can
            // no longer be told from a replaced space.
            characterSpans(piece.text, [this](char32_t c) { return c == replacement_; }, spans);
            splitPiece(std::move(piece), spans, SplitBehavior::mergedWithNext, out);
        });
    }

private:
    char32_t replacement_;
    std::string replacementText_;
    PrependScheme scheme_;
    bool split_;
};

// Covers three Unicode number categories, so "Ⅷ" and "½" count as numeric along with the decimal
// digits of every script.
bool isNumeric(char32_t c) {
    int8_t category = u_charType(static_cast<UChar32>(c));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

class Digits final : public PreTokenizer {
public:
    explicit Digits(bool individual) : individual_(individual) {}
    void preTokenize(std::vector<Piece>& pieces) const override {
        std::vector<Span> spans;
        splitEach(pieces, [&](Piece&& piece, std::vector<Piece>& out) {
            characterSpans(piece.text, isNumeric, spans);
            // isolated makes each digit a part of its own, contiguous keeps a run together: "a12"
            // gives "a", "1", "2" or "a", "12".
            splitPiece(std::move(piece), spans, individual_ ? SplitBehavior::isolated : SplitBehavior::contiguous, out);
        });
    }

private:
    bool individual_;
};

// The regex matches what to keep, either a run of word characters or a run of other visible
// characters. Inverting the spans makes the gaps the matches, and removed then drops them: "it's
// ok" gives "it", "'", "s", "ok".
class Whitespace final : public PreTokenizer {
public:
    Whitespace() : words_(R"(\w+|[^\w\s]+)", RegexDialect::rust) {}
    void preTokenize(std::vector<Piece>& pieces) const override {
        std::vector<Span> spans;
        splitEach(pieces, [&](Piece&& piece, std::vector<Piece>& out) {
            words_.findSpans(piece.text, spans);
            invert(spans);
            splitPiece(std::move(piece), spans, SplitBehavior::removed, out);
        });
    }

private:
    Regex words_;
};

// Cuts at white space alone and leaves punctuation attached: "it's ok" gives "it's" and "ok".
class WhitespaceSplit final : public PreTokenizer {
public:
    void preTokenize(std::vector<Piece>& pieces) const override {
        std::vector<Span> spans;
        splitEach(pieces, [&](Piece&& piece, std::vector<Piece>& out) {
            characterSpans(piece.text, text::isWhiteSpace, spans);
            splitPiece(std::move(piece), spans, SplitBehavior::removed, out);
        });
    }
};

// Runs its steps in order on the same vector, so each step sees the parts and the changed text of
// those before it. A step placed after ByteLevel works on the encoded text, not on the original.
class Sequence final : public PreTokenizer {
public:
    explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
    void preTokenize(std::vector<Piece>& pieces) const override {
        for (const auto& step : steps_) step->preTokenize(pieces);
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// Counts code points, not bytes: "▁" takes three bytes in UTF-8 and is accepted, while an empty
// string or two characters are rejected.
char32_t singleCharacter(const Field& field) {
    auto decoded = text::decodeUtf8(field.string());
    if (!decoded || decoded->size() != 1) field.fail(ErrorKind::malformed, "expected a single character");
    return (*decoded)[0];
}

// An "add_prefix_space" of false wins over any "prepend_scheme". A value of true decides nothing
// by itself: the scheme is still read, and always applies when there is none.
PrependScheme prependSchemeFrom(const Field& config) {
    if (auto legacy = config.optional("add_prefix_space"); legacy && !legacy->boolean()) return PrependScheme::never;
    auto scheme = config.optional("prepend_scheme");
    if (!scheme) return PrependScheme::always;
    const std::string name = scheme->string();
    if (name == "always") return PrependScheme::always;
    if (name == "never") return PrependScheme::never;
    if (name == "first") return PrependScheme::first;
    scheme->fail(ErrorKind::malformed, "unknown prepend scheme \"" + name + "\"");
}

}  // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(const Field& config) {
    const std::string type = config["type"].string();
    if (type == "ByteLevel") {
        return std::make_unique<ByteLevel>(config.booleanOr("add_prefix_space", true),
                                           config.booleanOr("use_regex", true));
    }
    if (type == "Split") {
        return std::make_unique<Split>(patternFrom(config["pattern"]), behaviorFrom(config["behavior"]),
                                       config.booleanOr("invert", false));
    }
    if (type == "Metaspace") {
        return std::make_unique<Metaspace>(singleCharacter(config["replacement"]), prependSchemeFrom(config),
                                           config.booleanOr("split", true));
    }
    if (type == "Digits") return std::make_unique<Digits>(config.booleanOr("individual_digits", false));
    if (type == "Whitespace") return std::make_unique<Whitespace>();
    if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
    if (type == "Sequence") {
        Field list = config["pretokenizers"];
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        // The recursion lets a Sequence contain further Sequences, and an unsupported step fails
        // the whole load.
        for (std::size_t i = 0; i < list.size(); ++i) steps.push_back(makePreTokenizer(list.at(i)));
        return std::make_unique<Sequence>(std::move(steps));
    }
    config["type"].fail(ErrorKind::unsupported, "pre-tokenizer type \"" + type + "\" is not supported");
}

}  // namespace tokenizers::detail
