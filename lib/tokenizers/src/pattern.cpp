/*
 * Compiles a configured pattern into a Regex and rebuilds text with its matches replaced.
 */
#include "pattern.h"

namespace tokenizers::detail {

Regex patternFrom(const Field& pattern) {
    pattern.expectObject();
    try {
        // String takes precedence when both members are present.
        if (auto literal = pattern.optional("String")) return Regex::literal(literal->string());
        if (auto regex = pattern.optional("Regex")) return Regex(regex->string(), RegexDialect::oniguruma);
    } catch (const RegexError& error) {
        // Reports a compile error as an Error that carries the field's path.
        pattern.fail(ErrorKind::malformed, std::string("invalid regular expression: ") + error.what());
    }
    pattern.fail(ErrorKind::malformed, "expected a String or Regex pattern");
}

std::string replaceAll(const Regex& regex, std::string_view text, std::string_view content) {
    std::vector<Span> spans;
    regex.findSpans(text, spans);
    std::string out;
    out.reserve(text.size());
    for (const Span& span : spans) {
        // Gaps are copied from the text, so the spans must cover it completely or characters would
        // be lost.
        if (span.isMatch) out += content;
        else out.append(text.substr(span.start, span.end - span.start));
    }
    return out;
}

}  // namespace tokenizers::detail
