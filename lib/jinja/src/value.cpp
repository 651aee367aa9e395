/*
 * Implements the operations on runtime values: building them from JSON, converting, printing,
 * comparing and ordering them. Lists and dicts are held by shared_ptr, so copying a Value shares
 * the container rather than duplicating it. Printing a container appends to one buffer through
 * mutually recursive helpers, bounded by a nesting depth and by a per-thread byte limit that
 * TextLimit sets. Dict lookup rests on equals, so 1, 1.0 and True act as the same key.
 */
#include "value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pystr.h"

namespace jinja::detail {

// A linear scan that returns a pointer into entries; adding an entry may reallocate the vector and
// leave that pointer dangling.
const Value* Dict::find(const Value& key) const {
    for (const auto& [k, v] : entries)
        if (equals(k, key)) return &v;
    return nullptr;
}

Value* Dict::find(const Value& key) {
    for (auto& [k, v] : entries)
        if (equals(k, key)) return &v;
    return nullptr;
}

// An existing key keeps its place and its original key object: setting 1 and then True leaves one
// entry with key 1 and the second value.
void Dict::set(Value key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries.emplace_back(std::move(key), std::move(value));
}

Value Value::list(std::vector<Value> items, bool tuple) {
    auto l = std::make_shared<List>();
    l->items = std::move(items);
    l->tuple = tuple;
    return Value(std::move(l));
}

Value Value::dict() { return Value(std::make_shared<Dict>()); }

// Converts recursively, giving every array and object a fresh container and keeping the object's
// key order.
Value Value::fromJson(const nlohmann::ordered_json& json) {
    using J = nlohmann::ordered_json::value_t;
    switch (json.type()) {
    case J::null: return Value(nullptr);
    case J::boolean: return Value(json.get<bool>());
    case J::number_integer: return Value(json.get<std::int64_t>());
    case J::number_unsigned: {
        auto u = json.get<std::uint64_t>();
        // Integers above INT64_MAX do not fit the integer type and become floats:
        // 18446744073709551615 turns into 1.8446744073709552e+19.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
        return Value(static_cast<std::int64_t>(u));
    }
    case J::number_float: return Value(json.get<double>());
    case J::string: return Value(json.get<std::string>());
    case J::array: {
        std::vector<Value> items;
        items.reserve(json.size());
        for (const auto& item : json) items.push_back(fromJson(item));
        return list(std::move(items));
    }
    case J::object: {
        Value d = dict();
        // The JSON object already holds distinct keys, so appending directly avoids the scan that
        // set would make for each one.
        for (const auto& [k, v] : json.items()) d.asDict().entries.emplace_back(Value(k), fromJson(v));
        return d;
    }
    default: return Value(nullptr);
    }
}

// Values that are not numbers give 0.0 rather than an error, so callers that care check isNumber
// first.
double Value::toDouble() const {
    if (isFloat()) return asFloat();
    if (isInt()) return static_cast<double>(asInt());
    if (isBool()) return asBool() ? 1.0 : 0.0;
    return 0.0;
}

std::int64_t Value::toInt() const {
    if (isInt()) return asInt();
    if (isBool()) return asBool() ? 1 : 0;
    // The cast drops the fraction towards zero: -2.7 becomes -2.
    if (isFloat()) return static_cast<std::int64_t>(asFloat());
    return 0;
}

bool Value::truthy() const {
    switch (type()) {
    case Type::undefined:
    case Type::none: return false;
    case Type::boolean: return asBool();
    case Type::integer: return asInt() != 0;
    // NaN differs from 0.0 and so counts as true, as in Python.
    case Type::floating: return asFloat() != 0.0;
    case Type::string: return !asString().empty();
    case Type::list: return !asList().items.empty();
    case Type::dict: return !asDict().entries.empty();
    case Type::callable: return true;
    }
    return false;
}

// to_chars without a precision yields the shortest digits that read back as the same double. The
// code then places the point itself: 1234.5 arrives as "1.2345e+03", giving digits "12345",
// exponent 3 and decpt 4, hence "1234.5".
std::string floatRepr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    int decpt = exponent + 1;  // value = 0.digits * 10^decpt
    std::string out = negative ? "-" : "";
    // Python's switch to exponent form: 0.0001 has decpt -3 and stays fixed, 0.00001 has -4 and
    // prints as "1e-05", and 1e16 has 17 and prints as "1e+16".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        char expBuf[16];
        std::snprintf(expBuf, sizeof expBuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += expBuf;
    } else if (decpt <= 0) {
        // For 0.0001 decpt is -3, so three zeros go between "0." and the digit "1".
        out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
        // Whole numbers are padded and keep ".0" so that they still read as floats: 100.0 has
        // digits "1" and decpt 3, giving "1" + "00" + ".0".
        out += digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
}

std::string stringRepr(std::string_view utf8) {
    bool hasSingle = utf8.find('\'') != std::string_view::npos;
    bool hasDouble = utf8.find('"') != std::string_view::npos;
    // Double quotes are used only when the text has a single quote and no double quote. With both
    // present, single quotes surround it and the inner single quotes are escaped.
    char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    std::string out(1, quote);
    for (char32_t c : pystr::decode(utf8)) {
        if (c == static_cast<char32_t>(quote) || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 0x7f || pystr::isPrintable(c)) {
            // Printable characters are written back as UTF-8, so accented letters stay readable
            // instead of turning into escapes.
            pystr::append(out, c);
        } else {
            char buf[16];
            // The escape width follows the code point: two, four or eight hex digits.
            if (c <= 0xff) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            else if (c <= 0xffff) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += quote;
    return out;
}

namespace {

// A namespace can contain itself; Python prints "..." there, this refuses.
constexpr int maxReprDepth = 256;

// SIZE_MAX means no bound until a TextLimit is created on this thread.
thread_local std::size_t textLimit = SIZE_MAX;

void checkTextSize(std::size_t bytes) {
    if (bytes > textLimit)
        throw Error(ErrorKind::limitExceeded, "text longer than " + std::to_string(textLimit) + " bytes");
}

void reprInto(std::string& out, const Value& v, int depth);

void sequenceRepr(std::string& out, const List& list, int depth) {
    out += list.tuple ? "(" : "[";
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        if (i) out += ", ";
        reprInto(out, list.items[i], depth + 1);
        // Nested calls share the same buffer, so this sees the total length. Checking after each
        // item stops exponential growth while it happens, not once the text is complete.
        checkTextSize(out.size());
    }
    // A tuple of one item needs the trailing comma, as in (1,), to differ from a parenthesised
    // value.
    if (list.tuple && list.items.size() == 1) out += ",";
    out += list.tuple ? ")" : "]";
}

void dictRepr(std::string& out, const Dict& dict, int depth) {
    out += "{";
    bool first = true;
    for (const auto& [k, v] : dict.entries) {
        if (!first) out += ", ";
        first = false;
        reprInto(out, k, depth + 1);
        out += ": ";
        reprInto(out, v, depth + 1);
        checkTextSize(out.size());
    }
    out += "}";
}

// Containers must recurse here with their depth. Going through v.repr() would restart the count at
// 0 and escape the depth limit; scalars cannot nest, so they may use it.
void reprInto(std::string& out, const Value& v, int depth) {
    if (depth > maxReprDepth) throw Error(ErrorKind::limitExceeded, "value nested too deeply to print");
    switch (v.type()) {
    case Value::Type::list: sequenceRepr(out, v.asList(), depth); return;
    case Value::Type::dict:
        if (v.asDict().isNamespace) {
            out += "<Namespace ";
            dictRepr(out, v.asDict(), depth);
            out += ">";
            return;
        }
        dictRepr(out, v.asDict(), depth);
        return;
    default: out += v.repr();
    }
}

}  // namespace

// The old limit is saved and put back on destruction, also during an exception, so scopes can
// nest. Destroy them on the creating thread in reverse order.
TextLimit::TextLimit(std::size_t maxBytes) : previous_(textLimit) { textLimit = maxBytes; }
TextLimit::~TextLimit() { textLimit = previous_; }

// Only the outermost string is printed bare; strings inside a list go through repr and keep their
// quotes, as in ['a'].
std::string Value::str() const {
    switch (type()) {
    case Type::undefined: return "";
    case Type::string: return asString();
    default: return repr();
    }
}

std::string Value::repr() const {
    switch (type()) {
    case Type::undefined: return "Undefined";
    case Type::none: return "None";
    case Type::boolean: return asBool() ? "True" : "False";
    case Type::integer: return std::to_string(asInt());
    case Type::floating: return floatRepr(asFloat());
    case Type::string: return stringRepr(asString());
    case Type::list:
    case Type::dict: {
        std::string out;
        reprInto(out, *this, 0);
        return out;
    }
    case Type::callable: return "<function " + asCallable().name + ">";
    }
    return "";
}

std::string Value::typeName() const {
    switch (type()) {
    case Type::undefined: return "Undefined";
    case Type::none: return "NoneType";
    case Type::boolean: return "bool";
    case Type::integer: return "int";
    case Type::floating: return "float";
    case Type::string: return "str";
    case Type::list: return asList().tuple ? "tuple" : "list";
    case Type::dict: return asDict().isNamespace ? "Namespace" : "dict";
    case Type::callable: return "function";
    }
    return "object";
}

// The value must hold an undefined; asUndefined throws std::bad_variant_access otherwise. The
// unsafe flag is tested first so that a sandbox refusal keeps its own error kind.
void failUndefined(const Value& value) {
    const Undefined& u = value.asUndefined();
    if (u.unsafe) throw Error(ErrorKind::unsafe, u.hint);
    throw Error(ErrorKind::undefinedValue, u.hint.empty() ? "value is undefined" : u.hint);
}

bool equals(const Value& a, const Value& b) {
    using T = Value::Type;
    // Numbers compare across types, so True, 1 and 1.0 are equal. This has to come before the type
    // test below, which would reject such pairs.
    if (a.isNumber() && b.isNumber()) {
        if (a.isFloat() || b.isFloat()) return a.toDouble() == b.toDouble();
        return a.toInt() == b.toInt();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case T::undefined:
    case T::none: return true;
    case T::string: return a.asString() == b.asString();
    case T::list: {
        const List& x = a.asList();
        const List& y = b.asList();
        // Identity settles the comparison at once, which also lets a container that holds itself
        // be compared with itself without endless recursion.
        if (&x == &y) return true;
        if (x.tuple != y.tuple || x.items.size() != y.items.size()) return false;
        for (std::size_t i = 0; i < x.items.size(); ++i)
            if (!equals(x.items[i], y.items[i])) return false;
        return true;
    }
    case T::dict: {
        const Dict& x = a.asDict();
        const Dict& y = b.asDict();
        if (&x == &y) return true;
        // Namespaces are equal only to themselves, which the identity test above has already
        // decided.
        if (x.isNamespace || y.isNamespace) return false;
        if (x.entries.size() != y.entries.size()) return false;
        // With equal sizes, finding each key of x in y with an equal value is enough; entry order
        // does not matter.
        for (const auto& [k, v] : x.entries) {
            const Value* other = y.find(k);
            if (!other || !equals(v, *other)) return false;
        }
        return true;
    }
    case T::callable: return &a.asCallable() == &b.asCallable();
    default: return false;
    }
}

// Undefined operands raise their own error before any type is compared, so the message names the
// missing value.
bool lessThan(const Value& a, const Value& b) {
    if (a.isUndefined()) failUndefined(a);
    if (b.isUndefined()) failUndefined(b);
    if (a.isNumber() && b.isNumber()) {
        if (a.isFloat() || b.isFloat()) return a.toDouble() < b.toDouble();
        return a.toInt() < b.toInt();
    }
    if (a.isString() && b.isString()) return a.asString() < b.asString();  // UTF-8 order is code point order
    if (a.isList() && b.isList() && a.asList().tuple == b.asList().tuple) {
        if (&a.asList() == &b.asList()) return false;
        const auto& x = a.asList().items;
        const auto& y = b.asList().items;
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            // The first unequal pair decides, so equal items need no ordering: [None, 1] < [None,
            // 2] works although None cannot be ordered. If one list is a prefix of the other, the
            // shorter is less.
            if (equals(x[i], y[i])) continue;
            return lessThan(x[i], y[i]);
        }
        return x.size() < y.size();
    }
    throw Error(ErrorKind::typeError,
                "'<' not supported between instances of '" + a.typeName() + "' and '" + b.typeName() + "'");
}

}  // namespace jinja::detail
