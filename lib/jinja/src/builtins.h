#pragma once
// The filters, tests, globals, methods and operators templates can use,
// each with Jinja2's / Python's behaviour.

#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "value.h"

namespace jinja::detail {

class Interpreter;

// ---- argument binding ----
// Binds positional and keyword arguments to `names` like a Python signature;
// throws Error(typeError) for unknown keywords and surplus arguments.
std::vector<std::optional<Value>> bindArgs(const CallArgs& args, std::initializer_list<std::string_view> names,
                                           std::string_view function);

// ---- operators (operators.cpp) ----
Value binaryOp(Interpreter& in, const std::string& op, const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);   // Python's `item in container`
// The items a for loop (or list()) visits; throws Error(typeError) for non-iterables.
std::vector<Value> iterate(const Value& value);
std::int64_t lengthOf(const Value& value);
Value sliceOf(const Value& value, const Value& start, const Value& stop, const Value& step);

// ---- attribute and item access (methods.cpp) ----
// Jinja's getattr: attributes (methods) first, then items.
Value getAttribute(const Value& object, const std::string& name);
// Jinja's getitem: items first, then attributes.
Value getItem(const Value& object, const Value& key);

// ---- filters (filters.cpp) and tests (tests.cpp) ----
bool isKnownFilter(std::string_view name);
bool isKnownTest(std::string_view name);
Value applyFilter(Interpreter& in, const std::string& name, const Value& operand, const CallArgs& args);
bool applyTest(Interpreter& in, const std::string& name, const Value& operand, const CallArgs& args);

// ---- globals (globals.cpp) ----
std::unordered_map<std::string, Value> makeGlobals(Interpreter& in);

// ---- json (tojson.cpp) ----
struct JsonOptions {
    bool ensureAscii = false;
    std::optional<std::string> indent;         // null: single line
    std::string itemSeparator = ", ";
    std::string keySeparator = ": ";
    bool sortKeys = false;
    std::size_t maxBytes = SIZE_MAX;           // Error(limitExceeded) beyond
};
// Python's json.dumps.
std::string toJson(const Value& value, const JsonOptions& options);

}  // namespace jinja::detail
