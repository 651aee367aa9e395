#pragma once
// Runtime values with Python's semantics: the types a chat template sees
// (None, bool, int, float, str, list, tuple, dict) plus Jinja's undefined
// value and callables (macros, globals, bound methods).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "jinja/jinja.h"

namespace jinja::detail {

class Value;
class Interpreter;

// Why a value is undefined; used when the value is used strictly.
struct Undefined {
    std::string hint;       // e.g. "'foo' is undefined"
    bool unsafe = false;    // the sandbox refused the attribute
};

struct Callable;

struct List {
    std::vector<Value> items;
    bool tuple = false;
    std::vector<std::string> fieldNames;   // a named tuple: items readable as attributes
};

struct Dict {
    std::vector<std::pair<Value, Value>> entries;
    bool isNamespace = false;
    std::shared_ptr<Callable> call;   // objects that can also be called (a recursive loop)

    const Value* find(const Value& key) const;
    Value* find(const Value& key);
    void set(Value key, Value value);
};

struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keyword;
};

struct Callable {
    std::string name;
    std::function<Value(Interpreter&, CallArgs&)> call;
};

class Value {
public:
    enum class Type { undefined, none, boolean, integer, floating, string, list, dict, callable };

    Value() : data_(Undefined{}) {}
    Value(std::nullptr_t) : data_(nullptr) {}
    Value(bool b) : data_(b) {}
    Value(int i) : data_(std::int64_t{i}) {}
    Value(std::int64_t i) : data_(i) {}
    Value(double d) : data_(d) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::shared_ptr<List> l) : data_(std::move(l)) {}
    Value(std::shared_ptr<Dict> d) : data_(std::move(d)) {}
    Value(std::shared_ptr<Callable> c) : data_(std::move(c)) {}
    Value(Undefined u) : data_(std::move(u)) {}

    static Value undefined(std::string hint) { return Value(Undefined{std::move(hint), false}); }
    static Value list(std::vector<Value> items, bool tuple = false);
    static Value dict();
    static Value fromJson(const nlohmann::ordered_json& json);

    Type type() const { return static_cast<Type>(data_.index()); }
    bool isUndefined() const { return type() == Type::undefined; }
    bool isNone() const { return type() == Type::none; }
    bool isBool() const { return type() == Type::boolean; }
    bool isInt() const { return type() == Type::integer; }
    bool isFloat() const { return type() == Type::floating; }
    bool isNumber() const { return isInt() || isFloat() || isBool(); }
    bool isString() const { return type() == Type::string; }
    bool isList() const { return type() == Type::list; }
    bool isDict() const { return type() == Type::dict; }
    bool isCallable() const { return type() == Type::callable; }

    const Undefined& asUndefined() const { return std::get<Undefined>(data_); }
    bool asBool() const { return std::get<bool>(data_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(data_); }
    double asFloat() const { return std::get<double>(data_); }
    const std::string& asString() const { return std::get<std::string>(data_); }
    List& asList() const { return *std::get<std::shared_ptr<List>>(data_); }
    Dict& asDict() const { return *std::get<std::shared_ptr<Dict>>(data_); }
    Callable& asCallable() const { return *std::get<std::shared_ptr<Callable>>(data_); }

    // int, bool or float as a double / an integer (bool counts as 0 or 1).
    double toDouble() const;
    std::int64_t toInt() const;

    // Python's bool(x); undefined is false.
    bool truthy() const;
    // Python's str(x); undefined gives "".
    std::string str() const;
    // Python's repr(x).
    std::string repr() const;
    // The Python type name used in messages ("str", "dict", "NoneType"...).
    std::string typeName() const;

private:
    std::variant<Undefined, std::nullptr_t, bool, std::int64_t, double, std::string,
                 std::shared_ptr<List>, std::shared_ptr<Dict>, std::shared_ptr<Callable>>
        data_;
};

// Bounds every str() / repr() made on this thread while it lives: a list
// that holds itself many times over prints exponentially long.
class TextLimit {
public:
    explicit TextLimit(std::size_t maxBytes);
    ~TextLimit();
    TextLimit(const TextLimit&) = delete;
    TextLimit& operator=(const TextLimit&) = delete;

private:
    std::size_t previous_;
};

// Throws the error an undefined value gives when used strictly.
[[noreturn]] void failUndefined(const Value& value);

// Python's ==.
bool equals(const Value& a, const Value& b);
// Python's <; throws Error(typeError) for values Python cannot order.
bool lessThan(const Value& a, const Value& b);

// Python's repr of a float (shortest round trip, "1e+16", "0.0001", "inf").
std::string floatRepr(double value);
// Python's repr of a str.
std::string stringRepr(std::string_view utf8);

}  // namespace jinja::detail
