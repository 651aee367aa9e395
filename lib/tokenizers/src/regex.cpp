// Compiles patterns with PCRE2 and reports their matches in a text together with the gaps between
// them. The Regex constructor first has translateClasses rewrite the shorthand classes, whose
// meaning in PCRE2 differs from both dialects, and then compiles the result. findSpans walks
// through the text with repeated pcre2_match calls. The compiled pattern belongs to the Regex and
// is only read while matching, whereas the match data and the JIT stack are kept per thread
// because concurrent matches must not share them. The code unit width has to be defined before
// pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex.h"

#include <pcre2.h>

#include "tokenizers/tokenizers.h"

namespace tokenizers::detail {

namespace {

// The outside form stands alone and brings its own brackets if it needs them. The inside form is
// spliced into a class that is already open, so it is a bare list of members.
struct ClassForms {
    const char* outside;
    const char* inside;  // nullptr: cannot be written inside a bracket class; kept as is
};

struct DialectForms {
    ClassForms space, notSpace, word, notWord;
};

// The negated word class has no inside form because members of a class are joined by "or":
// \P{L}\P{M} would match nearly every character, not those that are neither letter nor mark.
const DialectForms& formsFor(RegexDialect dialect) {
    static const DialectForms oniguruma{
        {"\\p{White_Space}", "\\p{White_Space}"},
        {"\\P{White_Space}", "\\P{White_Space}"},
        {"[\\p{L}\\p{M}\\p{N}\\p{Pc}]", "\\p{L}\\p{M}\\p{N}\\p{Pc}"},
        {"[^\\p{L}\\p{M}\\p{N}\\p{Pc}]", nullptr},
    };
    static const DialectForms rust{
        {"\\p{White_Space}", "\\p{White_Space}"},
        {"\\P{White_Space}", "\\P{White_Space}"},
        {"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]",
         "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}"},
        {"[^\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]", nullptr},
    };
    return dialect == RegexDialect::oniguruma ? oniguruma : rust;
}

// Gives JIT matching a stack that starts at 32 KiB and can grow to 4 MiB, as long matches can
// exhaust the small default. With no callback, PCRE2 takes the last argument of
// pcre2_jit_stack_assign as the stack itself.
struct JitStack {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    JitStack() { pcre2_jit_stack_assign(context, nullptr, stack); }
    ~JitStack() {
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(stack);
    }
};

// The context is freed when its thread ends, so the pointer must not be handed to another thread.
pcre2_match_context* threadMatchContext() {
    thread_local JitStack jit;
    return jit.context;
}

}  // namespace

// Copies the pattern in one pass and tracks only whether it is inside a bracket class. In the
// oniguruma dialect "\s+[^\s\w]" becomes
// "\p{White_Space}+[^\p{White_Space}\p{L}\p{M}\p{N}\p{Pc}]".
std::string translateClasses(std::string_view pattern, RegexDialect dialect) {
    const DialectForms& forms = formsFor(dialect);
    std::string out;
    out.reserve(pattern.size() + 32);
    bool inClass = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // An escape is consumed as a pair, so "\[" does not open a class and the "s" after an
        // escaped backslash is not taken for \s. A single backslash at the very end is copied,
        // which leaves the error to pcre2_compile.
        if (c == '\\' && i + 1 < pattern.size()) {
            char next = pattern[++i];
            const ClassForms* form = nullptr;
            switch (next) {
            case 's': form = &forms.space; break;
            case 'S': form = &forms.notSpace; break;
            case 'w': form = &forms.word; break;
            case 'W': form = &forms.notWord; break;
            default: break;
            }
            const char* replacement = form ? (inClass ? form->inside : form->outside) : nullptr;
            if (replacement) {
                out += replacement;
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        if (!inClass && c == '[') {
            inClass = true;
            out += c;
            // A ']' right after the opening (or after '^') is a literal member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        // A POSIX name such as [:alpha:] is copied whole, because its ']' would otherwise end the
        // class too early. In "[[:alpha:]]" i is 1 and close is 8, so i moves to 9 and the loop
        // goes on with the outer ']'.
        if (inClass && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            std::size_t close = pattern.find(":]", i + 2);
            if (close != std::string_view::npos) {
                out.append(pattern.substr(i, close + 2 - i));
                i = close + 1;
                continue;
            }
        }
        if (inClass && c == ']') inClass = false;
        out += c;
    }
    return out;
}

// pcre2_code_free accepts null, so this also holds when compiling failed and the constructor
// throws.
struct Regex::Compiled {
    pcre2_code* code = nullptr;
    ~Compiled() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, RegexDialect dialect) : compiled_(std::make_unique<Compiled>()) {
    std::string translated = translateClasses(pattern, dialect);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // PCRE2_UCP makes \d, \b and the like follow Unicode properties. With PCRE2_NO_UTF_CHECK the
    // pattern must already be valid UTF-8.
    compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                    PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &errorCode, &errorOffset, nullptr);
    if (!compiled_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        // The offset counts in the translated pattern, so it can lie beyond the matching place in
        // the pattern that was passed in.
        throw RegexError(std::string(reinterpret_cast<const char*>(message)) + " at offset " +
                         std::to_string(errorOffset));
    }
    // Without JIT (an unsupported processor) matching still works, only slower.
    pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
}

// Builds a pattern that matches the text itself. ASCII characters other than letters, digits and
// the space are written as hex escapes, so nothing is left that PCRE2 or translateClasses could
// read as syntax: "a.b" becomes "a\x{2E}b".
Regex Regex::literal(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() * 2);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                     (byte >= 'A' && byte <= 'Z') || byte == ' ';
        if (!plain) {
            static const char hex[] = "0123456789ABCDEF";
            quoted += "\\x{";
            quoted += hex[byte >> 4];
            quoted += hex[byte & 15];
            quoted += '}';
        } else {
            quoted += c;
        }
    }
    return Regex(quoted, RegexDialect::oniguruma);
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Compiled type.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

void Regex::findSpans(std::string_view text, std::vector<Span>& spans) const {
    spans.clear();
    if (text.empty()) {
        spans.push_back({0, 0, false});
        return;
    }
    struct MatchData {
        // Room for one pair of offsets, as only the whole match is used and never a capture group.
        pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
        ~MatchData() { pcre2_match_data_free(data); }
    };
    thread_local MatchData match;
    pcre2_match_context* context = threadMatchContext();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t searchFrom = 0;
    std::size_t gapStart = 0;
    bool havePreviousEnd = false;
    std::size_t previousEnd = 0;
    // The end of the text is included, since a pattern may match the empty string there.
    while (searchFrom <= text.size()) {
        // The whole text is passed with an offset, not a substring, so that lookbehind and \b can
        // see the characters before searchFrom.
        int rc = pcre2_match(compiled_->code, subject, text.size(), searchFrom, PCRE2_NO_UTF_CHECK, match.data,
                             context);
        // Zero is no error: it means that the pattern has more groups than the single pair can
        // hold.
        if (rc < 0) {
            if (rc == PCRE2_ERROR_NOMATCH) break;
            // Only a pathological pattern from a tokenizer file gets here (match or depth limits).
            throw Error(ErrorKind::malformed, "tokenizer.json: a pattern failed to match (PCRE2 error " +
                                                  std::to_string(rc) + ")");
        }
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
        std::size_t start = ovector[0];
        std::size_t end = ovector[1];
        // Without this step an empty match would be found at the same place forever. For "a*" on
        // "baac" the spans are the match 0-0, the gap 0-1, the match 1-3, the gap 3-4 and the
        // match 4-4.
        if (start == end && havePreviousEnd && previousEnd == end) {
            if (searchFrom >= text.size()) break;
            // Moves on by a whole character, because the unchecked matching needs an offset at a
            // character boundary.
            searchFrom += utf8Length(static_cast<unsigned char>(text[searchFrom]));
            continue;
        }
        if (gapStart < start) spans.push_back({gapStart, start, false});
        spans.push_back({start, end, true});
        gapStart = end;
        searchFrom = end;
        havePreviousEnd = true;
        previousEnd = end;
    }
    if (gapStart < text.size()) spans.push_back({gapStart, text.size(), false});
}

}  // namespace tokenizers::detail
