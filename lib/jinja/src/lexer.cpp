/*
 * Turns template source into a flat list of tokens in one pass from left to right. The source is
 * normalised first; then lexText runs until nothing is left, each round emitting any text before
 * the next tag and handing over to the comment, raw or tag reader. Position and line number move
 * together through one method, so code that needs a token's starting line reads it before moving
 * on. A flag carried from the end of one tag to the next text tells whether that text begins a
 * line, which decides if leading blanks count as indent. Errors are thrown with a line number.
 */
#include "lexer.h"

#include <cstdlib>

#include "jinja/jinja.h"
#include "pystr.h"

namespace jinja::detail {

namespace {

// Jinja turns every line break into "\n" and drops one final line break.
std::string normalizeNewlines(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            out += '\n';
            // Skips the second half of a "\r\n" pair, which would otherwise count as another line
            // break: "a\r\nb\rc" becomes "a\nb\nc".
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        } else {
            out += source[i];
        }
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ASCII only: a name ends before an accented letter, whose first byte lexOperator then rejects.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

std::string rstripWhitespace(std::string_view s) {
    return pystr::strip(s, std::nullopt, pystr::Side::right);
}

// False for an empty piece, so a tag that stands right at the start of its line leaves the text
// before it unchanged.
bool allWhitespace(std::string_view s) {
    if (s.empty()) return false;
    for (char32_t c : pystr::decode(s))
        if (!pystr::isSpace(c)) return false;
    return true;
}

// Works on its own normalised copy, so the caller's view is not needed once the constructor
// returns.
class Lexer {
public:
    explicit Lexer(std::string_view source) : src_(normalizeNewlines(source)) {}

    std::vector<Token> run() {
        while (pos_ < src_.size()) lexText();
        // Added even for an empty source, so the result always has a last token to stop at.
        tokens_.push_back({Token::Type::end, "", line_});
        // The tokens are moved out, so a Lexer is good for one run.
        return std::move(tokens_);
    }

private:
    std::string src_;
    std::size_t pos_ = 0;
    int line_ = 1;
    // True when the text at pos_ begins a line. That text has no "\n" in front of it to show this,
    // so leadingText needs the flag to judge its first line. It starts true because the source
    // itself begins a line.
    bool lineStarting_ = true;
    std::vector<Token> tokens_;

    // The line is passed in because an unterminated tag, comment or string reports where it
    // opened, not where the scan gave up.
    [[noreturn]] void fail(const std::string& message, int line) const { throw Error(ErrorKind::syntax, message, line); }

    // The one place that changes pos_ and line_. Line breaks are counted from the old position up
    // to the new one, so moves have to go forward.
    void advanceTo(std::size_t newPos) {
        for (std::size_t i = pos_; i < newPos && i < src_.size(); ++i)
            if (src_[i] == '\n') ++line_;
        pos_ = newPos;
    }

    void emitText(std::string text, int line) {
        if (!text.empty()) tokens_.push_back({Token::Type::text, std::move(text), line});
    }

    // The text before a tag, with "-" or lstrip_blocks applied.
    std::string leadingText(std::string_view text, char sign, bool isPrint) const {
        if (sign == '-') return rstripWhitespace(text);
        if (sign != '+' && !isPrint) {
            std::size_t lineStart = text.rfind('\n');
            lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
            // Drops the indent before a block or comment tag: "a\n  " gives lineStart 2 and
            // returns "a\n". With no line break in the text, lineStart is 0 and lineStarting_
            // decides, so the blank in "{{ x }} {% if y %}" is kept.
            if ((lineStart > 0 || lineStarting_) && allWhitespace(text.substr(lineStart)))
                return std::string(text.substr(0, lineStart));
        }
        return std::string(text);
    }

    // After a block or comment end: "-" strips all white space, "+" keeps
    // everything, otherwise trim_blocks drops one line break.
    void trailingControl(char sign) {
        std::size_t p = pos_;
        if (sign == '-') {
            while (p < src_.size()) {
                std::size_t len = 1;
                char32_t c = static_cast<unsigned char>(src_[p]);
                // A byte of 0x80 or above starts a multi-byte UTF-8 character. Its continuation
                // bytes are gathered and decoded, so that Unicode spaces are recognised and
                // skipped whole.
                if (c >= 0x80) {
                    std::size_t q = p + 1;
                    while (q < src_.size() && (static_cast<unsigned char>(src_[q]) & 0xC0) == 0x80) ++q;
                    auto decoded = pystr::decode(std::string_view(src_).substr(p, q - p));
                    c = decoded.empty() ? 0 : decoded[0];
                    len = q - p;
                }
                if (!pystr::isSpace(c)) break;
                p += len;
            }
        } else if (sign != '+' && p < src_.size() && src_[p] == '\n') {
            ++p;
        }
        // Looks at the byte before the new position, so a line break that was just dropped still
        // counts: after "%}\n" the next text begins a line and its indent can go.
        lineStarting_ = p > 0 && src_[p - 1] == '\n';
        advanceTo(p);
    }

    void lexText() {
        int textLine = line_;
        std::size_t tag = src_.find('{', pos_);
        // A "{" that opens no tag is plain text: in "a {b} {{ c }}" the search passes the first
        // brace and stops at the "{{".
        while (tag != std::string::npos && tag + 1 < src_.size() && src_[tag + 1] != '{' && src_[tag + 1] != '%' &&
               src_[tag + 1] != '#')
            tag = src_.find('{', tag + 1);
        // With no tag left, or a "{" as the very last byte, the rest is text and nothing is
        // stripped from it.
        if (tag == std::string::npos || tag + 1 >= src_.size()) {
            emitText(src_.substr(pos_), textLine);
            advanceTo(src_.size());
            return;
        }
        char kind = src_[tag + 1];
        char sign = (tag + 2 < src_.size() && (src_[tag + 2] == '-' || src_[tag + 2] == '+')) ? src_[tag + 2] : 0;
        std::string_view text = std::string_view(src_).substr(pos_, tag - pos_);
        // Tested before any tag token is made, since a raw body must not be lexed. lexRaw reads
        // the opening tag again, so pos_ moves only up to the tag.
        if (kind == '%' && isRawBegin(tag)) {
            emitText(leadingText(text, sign, false), textLine);
            advanceTo(tag);
            lexRaw();
            return;
        }
        emitText(leadingText(text, sign, kind == '{'), textLine);
        // Steps over the sign too, or "{%- if" would yield a "-" operator.
        advanceTo(tag + 2 + (sign ? 1 : 0));
        lineStarting_ = false;
        if (kind == '#') lexComment();
        else lexTag(kind == '{');
    }

    void lexComment() {
        int startLine = line_;
        std::size_t end = src_.find("#}", pos_);
        if (end == std::string::npos) fail("missing end of comment tag", startLine);
        // The test against pos_ keeps one sign from serving both ends: in "{#-#}" the "-" was
        // taken by the opening, so end equals pos_ and there is no closing sign.
        char sign = (end > pos_ && (src_[end - 1] == '-' || src_[end - 1] == '+')) ? src_[end - 1] : 0;
        advanceTo(end + 2);
        trailingControl(sign);
    }

    // "{%" [-+] ws "raw" ws [-] "%}"
    bool isRawBegin(std::size_t tag) const {
        std::size_t p = tag + 2;
        if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
        while (p < src_.size() && pystr::isSpace(static_cast<unsigned char>(src_[p]))) ++p;
        if (src_.compare(p, 3, "raw") != 0) return false;
        p += 3;
        // The next character has to end the word, so "{% rawdata %}" is lexed as an ordinary tag.
        return p < src_.size() && (pystr::isSpace(static_cast<unsigned char>(src_[p])) || src_[p] == '-' || src_[p] == '%');
    }

    // Matches a "{% raw %}" / "{% endraw %}" tag at `p`: returns the end of the tag and its closing sign.
    bool matchTag(std::size_t p, std::string_view word, std::size_t& tagEnd, char& closeSign) const {
        if (src_.compare(p, 2, "{%") != 0) return false;
        p += 2;
        if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
        while (p < src_.size() && pystr::isSpace(static_cast<unsigned char>(src_[p]))) ++p;
        if (src_.compare(p, word.size(), word) != 0) return false;
        p += word.size();
        while (p < src_.size() && pystr::isSpace(static_cast<unsigned char>(src_[p]))) ++p;
        closeSign = 0;
        if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) closeSign = src_[p++];
        // Also turns down longer words: for "{% endrawx %}" the scan stands at the "x" here.
        if (src_.compare(p, 2, "%}") != 0) return false;
        tagEnd = p + 2;
        return true;
    }

    void lexRaw() {
        int startLine = line_;
        std::size_t tagEnd = 0;
        char closeSign = 0;
        matchTag(pos_, "raw", tagEnd, closeSign);
        advanceTo(tagEnd);
        // Only "-" has an effect on this side; otherwise a line break after the opening tag stays
        // in the body.
        if (closeSign == '-') trailingControl('-');
        std::size_t p = pos_;
        while (true) {
            p = src_.find("{%", p);
            if (p == std::string::npos) fail("missing end of raw directive", startLine);
            std::size_t endTagEnd = 0;
            char endSign = 0;
            if (matchTag(p, "endraw", endTagEnd, endSign)) {
                char openSign = (p + 2 < src_.size() && (src_[p + 2] == '-' || src_[p + 2] == '+')) ? src_[p + 2] : 0;
                // Read after any stripping above and before the next advanceTo, so the token
                // carries the line where the kept body starts.
                int line = line_;
                emitText(leadingText(std::string_view(src_).substr(pos_, p - pos_), openSign, false), line);
                advanceTo(endTagEnd);
                trailingControl(endSign);
                return;
            }
            // Any other "{%" is part of the body, so the search resumes behind it.
            p += 2;
        }
    }

    void lexTag(bool isPrint) {
        int startLine = line_;
        tokens_.push_back({isPrint ? Token::Type::printBegin : Token::Type::blockBegin, "", line_});
        int depth = 0;
        while (true) {
            while (pos_ < src_.size() && pystr::isSpace(static_cast<unsigned char>(src_[pos_]))) advanceTo(pos_ + 1);
            if (pos_ >= src_.size()) fail(isPrint ? "unexpected end of template, expected '}}'" : "unexpected end of template, expected '%}'", startLine);
            // The end is looked for only outside brackets, because "}}" can also close two dict
            // literals. In "{{ {'a': {'b': 1}} }}" depth goes 1, 2, 1, 0, and only the last "}}"
            // ends the tag.
            if (depth == 0 && closeTag(isPrint)) return;
            char c = src_[pos_];
            if (isNameStart(c)) {
                std::size_t e = pos_;
                while (e < src_.size() && isNameChar(src_[e])) ++e;
                tokens_.push_back({Token::Type::name, src_.substr(pos_, e - pos_), line_});
                advanceTo(e);
            } else if (isDigitChar(c)) {
                lexNumber();
            } else if (c == '\'' || c == '"') {
                lexString();
            } else {
                lexOperator(depth);
            }
        }
    }

    bool closeTag(bool isPrint) {
        std::string_view close = isPrint ? "}}" : "%}";
        char sign = 0;
        std::size_t p = pos_;
        // pos_ stays put until the whole marker matches, so a "-" not followed by the close is
        // read later as an operator. A "+" before "}}" is no marker.
        if (src_[p] == '-' || (src_[p] == '+' && !isPrint)) sign = src_[p++];
        if (src_.compare(p, 2, close) != 0) return false;
        tokens_.push_back({isPrint ? Token::Type::printEnd : Token::Type::blockEnd, "", line_});
        advanceTo(p + 2);
        // Unlike a block end, a print end never drops a line break by itself.
        if (isPrint) {
            if (sign == '-') trailingControl('-');
            else lineStarting_ = false;
        } else {
            trailingControl(sign);
        }
        return true;
    }

    void lexNumber() {
        std::size_t p = pos_;
        // Returns the end of a digit run. An underscore counts only between two digits: "1_000" is
        // one run, while "1_" ends after the 1.
        auto digits = [&](std::size_t q) {
            std::size_t start = q;
            while (q < src_.size() && (isDigitChar(src_[q]) || (src_[q] == '_' && q > start && q + 1 < src_.size() && isDigitChar(src_[q + 1])))) ++q;
            return q;
        };
        // Digits after a dot are an index, not a fraction: "a.1.2" gives the integers 1 and 2 with
        // dots between, where "1.2" alone is one float.
        bool afterDot = p > 0 && src_[p - 1] == '.';
        std::size_t e = digits(p);
        bool isFloat = false;
        if (!afterDot && e + 1 < src_.size() && src_[e] == '.' && isDigitChar(src_[e + 1])) {
            e = digits(e + 1);
            isFloat = true;
        }
        if (!afterDot && e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
            std::size_t q = e + 1;
            if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
            // Without a digit after it, the "e" is left for the next token: "1em" gives the
            // integer 1 and the name "em", while "2.5e-3" is one float.
            if (q < src_.size() && isDigitChar(src_[q])) {
                e = digits(q);
                isFloat = true;
            }
        }
        std::string literal;
        for (std::size_t i = p; i < e; ++i)
            if (src_[i] != '_') literal += src_[i];
        tokens_.push_back({isFloat ? Token::Type::floating : Token::Type::integer, literal, line_});
        advanceTo(e);
    }

    void lexString() {
        int startLine = line_;
        char quote = src_[pos_];
        std::size_t p = pos_ + 1;
        std::string raw;
        while (true) {
            if (p >= src_.size()) fail("unexpected end of string", startLine);
            char c = src_[p];
            if (c == quote) break;
            // Copies the escape as an undecoded pair. An escaped quote therefore cannot end the
            // literal, and raw never ends in a lone backslash, which unescape relies on when it
            // reads the next character.
            if (c == '\\') {
                if (p + 1 >= src_.size()) fail("unexpected end of string", startLine);
                raw += c;
                raw += src_[p + 1];
                p += 2;
                continue;
            }
            raw += c;
            ++p;
        }
        tokens_.push_back({Token::Type::string, unescape(raw, startLine), startLine});
        advanceTo(p + 1);
    }

    // Python's string escapes (the "unicode-escape" codec Jinja applies).
    std::string unescape(const std::string& raw, int line) const {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\') {
                out += raw[i];
                continue;
            }
            char e = raw[++i];
            // Expects i on the escape letter and leaves it on the last digit, so the loop's own
            // step moves past the escape. For "\x41" the digits are "41", which gives "A".
            auto hex = [&](std::size_t count) {
                std::string digits = raw.substr(i + 1, count);
                if (digits.size() != count || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    fail("truncated escape in string", line);
                i += count;
                unsigned long cp = std::strtoul(digits.c_str(), nullptr, 16);
                if (cp > 0x10FFFF) fail("illegal Unicode character in string", line);
                // Surrogates have no valid UTF-8 form, so the replacement character stands in for
                // them.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                pystr::append(out, static_cast<char32_t>(cp));
            };
            switch (e) {
            case '\n': break;
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'x': hex(2); break;
            case 'u': hex(4); break;
            case 'U': hex(8); break;
            default:
                // Reads up to three octal digits, starting with e itself: "\101" runs through 1, 8
                // and 65, which is "A".
                if (e >= '0' && e <= '7') {
                    unsigned cp = 0;
                    std::size_t n = 0;
                    while (n < 3 && i < raw.size() && raw[i] >= '0' && raw[i] <= '7') {
                        cp = cp * 8 + static_cast<unsigned>(raw[i] - '0');
                        ++i;
                        ++n;
                    }
                    // The digit loop stops one past the last digit; this undoes that step because
                    // the for loop adds it again.
                    --i;
                    pystr::append(out, static_cast<char32_t>(cp));
                } else {
                    // An unknown escape keeps its backslash, as in Python: "\d" stays two
                    // characters.
                    out += '\\';
                    out += e;
                }
            }
        }
        return out;
    }

    void lexOperator(int& depth) {
        // Tried before the single characters, or "==" would come out as two "=" tokens.
        static const char* const twoChar[] = {"//", "**", "==", "!=", "<=", ">="};
        for (const char* op : twoChar) {
            if (src_.compare(pos_, 2, op) == 0) {
                tokens_.push_back({Token::Type::op, op, line_});
                advanceTo(pos_ + 2);
                return;
            }
        }
        char c = src_[pos_];
        static const std::string_view single = "+-/*%~[](){}<>=.:|,;";
        if (single.find(c) == std::string_view::npos) {
            std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, c) : "\\x" + std::to_string(static_cast<unsigned char>(c));
            fail("unexpected char '" + shown + "'", line_);
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        // Stops at 0 on a stray closer, so lexTag can still recognise the end of the tag. Which
        // kind of bracket closes which is not checked here.
        if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        tokens_.push_back({Token::Type::op, std::string(1, c), line_});
        advanceTo(pos_ + 1);
    }
};

}  // namespace

std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

}  // namespace jinja::detail
