/*
 * Connects the public Template and Error types to the parser and interpreter. Constructing a
 * Template parses the source once, and each render call runs the stored body through a new
 * Interpreter with its own context and options.
 */
#include "jinja/jinja.h"

#include "interpreter.h"
#include "parser.h"

namespace jinja {

std::string_view describe(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::syntax: return "template syntax error";
    case ErrorKind::undefinedCall: return "call of an undefined name";
    case ErrorKind::undefinedValue: return "undefined value";
    case ErrorKind::raised: return "template raised an exception";
    case ErrorKind::limitExceeded: return "template limit exceeded";
    case ErrorKind::typeError: return "template type error";
    case ErrorKind::unsafe: return "unsafe template access";
    }
    // Reached only for a value outside the listed kinds.
    return "template error";
}

namespace {

std::string fullMessage(ErrorKind kind, const std::string& message, int line) {
    std::string out(describe(kind));
    if (line > 0) out += " (line " + std::to_string(line) + ")";
    if (!message.empty()) out += ": " + message;
    return out;
}

}  // namespace

// The base class is initialised first, so message is still intact when fullMessage reads it and is
// moved from afterwards.
Error::Error(ErrorKind kind, std::string message, int line)
    : std::runtime_error(fullMessage(kind, message, line)), kind_(kind), line_(line), message_(std::move(message)) {}

struct Template::Parsed {
    detail::Body body;
};

Template::Template(std::string_view source) {
    auto parsed = std::make_shared<Parsed>();
    parsed->body = detail::parseTemplate(source);
    parsed_ = std::move(parsed);
}

Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

std::string Template::render(const nlohmann::ordered_json& context, const RenderOptions& options) const {
    detail::Interpreter interpreter(context, options);
    return interpreter.render(parsed_->body);
}

}  // namespace jinja
