/*
 * Implements Python-style string operations for the template engine on UTF-8 input. Work that
 * depends on characters or positions decodes to UTF-32 first and, where text is returned, encodes
 * it again. Searches for non-empty text in split, rsplit, replace and count stay on the bytes,
 * because in valid UTF-8 a whole sequence can match only at a character boundary. Case conversion
 * and character classes come from ICU, with a byte-level shortcut for ASCII in upper and lower.
 * The functions share no state, so they can be called in any order.
 */
#include "pystr.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "jinja/jinja.h"
#include "text/text.h"

namespace jinja::detail::pystr {

// The strict decoder is tried first and the text is repaired only when it fails. The second
// dereference relies on repairUtf8 returning text that decodeUtf8 accepts.
std::u32string decode(std::string_view utf8) {
    if (auto decoded = text::decodeUtf8(utf8)) return *decoded;
    return *text::decodeUtf8(text::repairUtf8(utf8));
}

std::string encode(std::u32string_view codePoints) { return text::encodeUtf8(codePoints); }

void append(std::string& out, char32_t codePoint) { text::appendUtf8(out, codePoint); }

bool isAscii(std::string_view utf8) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as less than 0x80.
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::size_t length(std::string_view utf8) {
    // ASCII has one byte per code point, so the byte count is the answer and no decoded copy is
    // needed.
    if (isAscii(utf8)) return utf8.size();
    return decode(utf8).size();
}

// Python also counts the separators U+001C to U+001F as white space, which the Unicode White_Space
// property leaves out.
bool isSpace(char32_t c) { return text::isWhiteSpace(c) || (c >= 0x1c && c <= 0x1f); }

bool isPrintable(char32_t c) {
    // The plain space has to be accepted before the switch, because its category is
    // U_SPACE_SEPARATOR and it would be rejected there, as the no-break space U+00A0 is.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
    }
}

bool isAlnumOrUnderscore(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)); }

namespace {

std::string fromIcu(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

icu::UnicodeString toIcu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Returns a string because one code point can map to several: U+00DF in upper case is "SS". The
// root locale keeps the result independent of the machine's language settings, so "i" becomes "I"
// even under a Turkish locale.
std::string mapChar(char32_t c, bool upperCase) {
    icu::UnicodeString s(static_cast<UChar32>(c));
    if (upperCase) s.toUpper(icu::Locale::getRoot());
    else s.toLower(icu::Locale::getRoot());
    return fromIcu(s);
}

std::string titleChar(char32_t c) {
    // The title form can differ from the upper case form: the digraph U+01C6 becomes U+01C5 here,
    // whereas its upper case is U+01C4.
    UChar32 t = u_totitle(static_cast<UChar32>(c));
    if (t != static_cast<UChar32>(c)) {
        std::string out;
        append(out, static_cast<char32_t>(t));
        return out;
    }
    return mapChar(c, true);
}

bool isCased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }

}  // namespace

std::string upper(std::string_view s) {
    // ASCII letters map one byte to one byte, so a copy can be changed in place. Other text goes
    // through ICU since its length may change.
    if (isAscii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    icu::UnicodeString u = toIcu(s);
    u.toUpper(icu::Locale::getRoot());
    return fromIcu(u);
}

std::string lower(std::string_view s) {
    if (isAscii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    icu::UnicodeString u = toIcu(s);
    // ICU gets the whole string rather than single characters, so rules that look at neighbours
    // apply, such as the Greek capital sigma taking its final form at the end of a word.
    u.toLower(icu::Locale::getRoot());
    return fromIcu(u);
}

// A character starts a word when the one before it is not cased. Digits and punctuation therefore
// end a word too: "it's" gives "It'S", because the apostrophe resets previousCased.
std::string title(std::string_view s) {
    std::string out;
    bool previousCased = false;
    for (char32_t c : decode(s)) {
        out += previousCased ? mapChar(c, false) : titleChar(c);
        previousCased = isCased(c);
    }
    return out;
}

std::string capitalize(std::string_view s) {
    std::u32string cps = decode(s);
    if (cps.empty()) return "";
    std::string out = titleChar(cps[0]);
    for (std::size_t i = 1; i < cps.size(); ++i) out += mapChar(cps[i], false);
    return out;
}

// Characters that are neither upper nor lower case, including title case digraphs, are copied
// unchanged. The result can be longer than the input.
std::string swapcase(std::string_view s) {
    std::string out;
    for (char32_t c : decode(s)) {
        if (u_isupper(static_cast<UChar32>(c))) out += mapChar(c, false);
        else if (u_islower(static_cast<UChar32>(c))) out += mapChar(c, true);
        else append(out, c);
    }
    return out;
}

// Treats chars as a set of code points, not as a prefix or suffix: "xxabyx" with "xy" gives "ab".
// An empty chars strips nothing, unlike an absent one, which strips white space.
std::string strip(std::string_view s, const std::optional<std::string>& chars, Side side) {
    std::u32string cps = decode(s);
    std::u32string set = chars ? decode(*chars) : std::u32string();
    auto strippable = [&](char32_t c) { return chars ? set.find(c) != std::u32string::npos : isSpace(c); };
    std::size_t begin = 0;
    std::size_t end = cps.size();
    // Side names the end that is trimmed, so each loop is skipped only for the opposite side.
    // Comparing begin with end stops both loops when everything is strippable, which leaves an
    // empty string.
    if (side != Side::right)
        while (begin < end && strippable(cps[begin])) ++begin;
    if (side != Side::left)
        while (end > begin && strippable(cps[end - 1])) --end;
    return encode(std::u32string_view(cps).substr(begin, end - begin));
}

namespace {

// Collects runs of non-space characters, so leading, trailing or repeated white space yields no
// empty pieces and blank input gives an empty vector.
std::vector<std::string> splitWhitespace(std::string_view s, std::int64_t maxsplit, bool fromRight) {
    std::u32string cps = decode(s);
    std::vector<std::u32string> parts;
    if (!fromRight) {
        std::size_t i = 0;
        while (i < cps.size()) {
            while (i < cps.size() && isSpace(cps[i])) ++i;
            if (i == cps.size()) break;
            // Once maxsplit pieces exist, the rest becomes a single last piece with its inner
            // white space kept: "a b c" with 1 gives "a" and "b c". A negative maxsplit means no
            // limit.
            if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit) {
                std::size_t end = cps.size();
                while (end > i && isSpace(cps[end - 1])) --end;
                parts.push_back(cps.substr(i, end - i));
                break;
            }
            std::size_t j = i;
            while (j < cps.size() && !isSpace(cps[j])) ++j;
            parts.push_back(cps.substr(i, j - i));
            i = j;
        }
    } else {
        std::size_t i = cps.size();
        while (i > 0) {
            while (i > 0 && isSpace(cps[i - 1])) --i;
            if (i == 0) break;
            // Mirrors the limit of the forward scan, with the unsplit rest at the front: "a b c"
            // with 1 gives "a b" and "c".
            if (maxsplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxsplit) {
                std::size_t begin = 0;
                while (begin < i && isSpace(cps[begin])) ++begin;
                parts.push_back(cps.substr(begin, i - begin));
                break;
            }
            std::size_t j = i;
            while (j > 0 && !isSpace(cps[j - 1])) --j;
            parts.push_back(cps.substr(j, i - j));
            i = j;
        }
        // The backward scan found the last piece first, so text order has to be restored.
        std::reverse(parts.begin(), parts.end());
    }
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(encode(p));
    return out;
}

}  // namespace

std::vector<std::string> split(std::string_view s, const std::optional<std::string>& sep, std::int64_t maxsplit) {
    if (!sep) return splitWhitespace(s, maxsplit, false);
    if (sep->empty()) throw Error(ErrorKind::typeError, "empty separator");
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Each piece in out stands for one split made, so its size is checked against maxsplit. The
    // rest is appended after the loop even when empty: "a," gives "a" and "", and empty input
    // gives one empty string.
    while (maxsplit < 0 || static_cast<std::int64_t>(out.size()) < maxsplit) {
        std::size_t hit = s.find(*sep, pos);
        if (hit == std::string_view::npos) break;
        out.emplace_back(s.substr(pos, hit - pos));
        pos = hit + sep->size();
    }
    out.emplace_back(s.substr(pos));
    return out;
}

std::vector<std::string> rsplit(std::string_view s, const std::optional<std::string>& sep, std::int64_t maxsplit) {
    if (!sep) return splitWhitespace(s, maxsplit, true);
    if (sep->empty()) throw Error(ErrorKind::typeError, "empty separator");
    std::vector<std::string> out;
    std::size_t end = s.size();
    while (maxsplit < 0 || static_cast<std::int64_t>(out.size()) < maxsplit) {
        // Without this check the unsigned subtraction below would wrap to a huge position, and
        // rfind would search text already split off.
        if (end < sep->size()) break;
        // Starting at end minus the separator length keeps a match wholly before end. For "a,b,c"
        // with maxsplit 1, the hit at 3 yields "c", and "a,b" is left as the rest.
        std::size_t hit = s.rfind(*sep, end - sep->size());
        if (hit == std::string_view::npos) break;
        out.emplace_back(s.substr(hit + sep->size(), end - hit - sep->size()));
        end = hit;
    }
    out.emplace_back(s.substr(0, end));
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::u32string cps = decode(s);
    std::vector<std::string> out;
    std::size_t start = 0;
    std::size_t i = 0;
    auto isBreak = [](char32_t c) {
        return c == U'\n' || c == U'\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e ||
               c == 0x85 || c == 0x2028 || c == 0x2029;
    };
    while (i < cps.size()) {
        if (!isBreak(cps[i])) {
            ++i;
            continue;
        }
        // A carriage return followed by a line feed is one break; counting them separately would
        // add an empty line.
        std::size_t breakLen = (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ? 2 : 1;
        std::size_t end = keepends ? i + breakLen : i;
        out.push_back(encode(std::u32string_view(cps).substr(start, end - start)));
        i += breakLen;
        start = i;
    }
    // Only text after the last break is added, so "a\n" gives one line and empty input gives none.
    if (start < cps.size()) out.push_back(encode(std::u32string_view(cps).substr(start)));
    return out;
}

std::string replace(std::string_view s, std::string_view from, std::string_view to, std::int64_t count) {
    std::string out;
    // An empty pattern matches before each code point and once at the end: "ab" with "-" gives
    // "-a-b-", or "-a-b" when count is 2. Decoding keeps insertions out of the middle of a
    // multibyte character.
    if (from.empty()) {
        std::u32string cps = decode(s);
        std::int64_t done = 0;
        for (char32_t c : cps) {
            if (count < 0 || done < count) {
                out += to;
                ++done;
            }
            append(out, c);
        }
        if (count < 0 || done < count) out += to;
        return out;
    }
    std::size_t pos = 0;
    std::int64_t done = 0;
    while (count < 0 || done < count) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out += s.substr(pos, hit - pos);
        out += to;
        // The search resumes after the match in s, so matches do not overlap and inserted text is
        // not searched again: "aaa" with "aa" replaced by "b" gives "ba".
        pos = hit + from.size();
        ++done;
    }
    out += s.substr(pos);
    return out;
}

std::int64_t find(std::string_view s, std::string_view sub, std::optional<std::int64_t> start,
                  std::optional<std::int64_t> end, bool fromRight) {
    std::u32string cps = decode(s);
    std::u32string needle = decode(sub);
    auto n = static_cast<std::int64_t>(cps.size());
    auto clamp = [n](std::int64_t i) {
        // Negative indexes count from the end, and one still negative after adding n is clamped to
        // 0.
        if (i < 0) i += n;
        return std::clamp<std::int64_t>(i, 0, n);
    };
    std::int64_t b = start ? clamp(*start) : 0;
    std::int64_t e = end ? clamp(*end) : n;
    if (b > e || e - b < static_cast<std::int64_t>(needle.size())) return -1;
    std::u32string_view window = std::u32string_view(cps).substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
    std::size_t hit = fromRight ? window.rfind(needle) : window.find(needle);
    if (hit == std::u32string_view::npos) return -1;
    // The hit is relative to the window, so b is added back. Searching "hello" for "l" from -3
    // gives b = 2 and the window "llo": forwards the result is 2 + 0, backwards 2 + 1.
    return b + static_cast<std::int64_t>(hit);
}

std::int64_t count(std::string_view s, std::string_view sub) {
    // Empty text matches at each code point boundary, so "abc" gives 4. Other matches do not
    // overlap: "aa" occurs once in "aaa".
    if (sub.empty()) return static_cast<std::int64_t>(length(s)) + 1;
    std::int64_t n = 0;
    for (std::size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size())) ++n;
    return n;
}

bool isAll(std::string_view s, bool (*predicate)(char32_t)) {
    std::u32string cps = decode(s);
    // all_of is true for an empty range, but Python's predicates are false for an empty string.
    if (cps.empty()) return false;
    return std::all_of(cps.begin(), cps.end(), predicate);
}

bool isDigit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }
bool isAlpha(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool isAlnum(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

// Uncased characters are ignored, but at least one upper case character is required: "A1" passes
// and "12" does not. A title case character fails this check and isLowerString alike.
bool isUpperString(std::string_view s) {
    bool cased = false;
    for (char32_t c : decode(s)) {
        if (u_islower(static_cast<UChar32>(c)) || u_istitle(static_cast<UChar32>(c))) return false;
        if (u_isupper(static_cast<UChar32>(c))) cased = true;
    }
    return cased;
}

bool isLowerString(std::string_view s) {
    bool cased = false;
    for (char32_t c : decode(s)) {
        if (u_isupper(static_cast<UChar32>(c)) || u_istitle(static_cast<UChar32>(c))) return false;
        if (u_islower(static_cast<UChar32>(c))) cased = true;
    }
    return cased;
}

std::string center(std::string_view s, std::int64_t width, char32_t fill) {
    auto len = static_cast<std::int64_t>(length(s));
    if (width <= len) return std::string(s);
    std::int64_t marg = width - len;
    // Odd padding puts the extra fill on the left only if width is odd too, as Python does. Length
    // 2 in width 5 gives 2 left and 1 right; length 1 in width 4 gives 1 left and 2 right.
    std::int64_t left = marg / 2 + (marg & width & 1);
    std::string out;
    for (std::int64_t i = 0; i < left; ++i) append(out, fill);
    out += s;
    for (std::int64_t i = 0; i < marg - left; ++i) append(out, fill);
    return out;
}

}  // namespace jinja::detail::pystr
