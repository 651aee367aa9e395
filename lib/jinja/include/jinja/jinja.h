#pragma once
// Chat-template engine: renders Jinja templates the way Hugging Face renders
// chat templates (Jinja2's sandboxed environment with trim_blocks and
// lstrip_blocks, the loop-control extension, the globals raise_exception and
// strftime_now, and a tojson that matches Python's json.dumps).
//
// Templates are downloaded code. Rendering has no access to files, processes
// or the environment, and every render is bounded by RenderOptions.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jinja {

enum class ErrorKind {
    syntax,          // the template does not parse
    undefinedCall,   // a call of something undefined (an unknown function, filter or method)
    undefinedValue,  // an undefined value used where a real one is needed (arithmetic, attribute, item)
    raised,          // the template called raise_exception(message)
    limitExceeded,   // loop iterations, recursion depth or output size over the limit
    typeError,       // an operation on values of the wrong type (also division by zero)
    unsafe,          // access the sandbox refuses (e.g. methods that change a list or dict)
};

// The fixed name of a kind, e.g. "syntax error".
std::string_view describe(ErrorKind kind);

class Error : public std::runtime_error {
public:
    // `line` is the 1-based line of the template source, 0 when unknown.
    Error(ErrorKind kind, std::string message, int line = 0);

    ErrorKind kind() const noexcept { return kind_; }
    int line() const noexcept { return line_; }
    // The message without the kind and line prefix (for raise_exception, its argument).
    const std::string& message() const noexcept { return message_; }

private:
    ErrorKind kind_;
    int line_;
    std::string message_;
};

struct RenderOptions {
    // The clock behind strftime_now; the system clock (local time) when empty.
    std::function<std::chrono::system_clock::time_point()> now;
    std::size_t maxLoopIterations = 1'000'000;   // over the whole render
    int maxRecursionDepth = 200;                 // nested macro calls and expression depth
    std::size_t maxOutputBytes = 16u << 20;      // of the rendered text and any block capture
};

class Template {
public:
    // Parses the template; throws Error(ErrorKind::syntax) with its line.
    explicit Template(std::string_view source);
    ~Template();
    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;

    // Renders with the top-level names of `context` (an object) as variables.
    // Throws Error for every failure.
    std::string render(const nlohmann::ordered_json& context, const RenderOptions& options = {}) const;

private:
    struct Parsed;
    std::shared_ptr<const Parsed> parsed_;
};

}  // namespace jinja
