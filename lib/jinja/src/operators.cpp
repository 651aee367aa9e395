/*
 * Gives template values their Python-like behaviour: arithmetic, concatenation, repetition,
 * percent formatting, membership, iteration, length and slicing, plus the matching of call
 * arguments to parameter names. binaryOp picks a branch from the operator text, tries integers
 * before floating point and then strings or lists, and leaves the harder cases to the helpers in
 * the unnamed namespace. Nothing is remembered between calls; the Interpreter is passed in for its
 * size and iteration limits. Operands are left unchanged and results are new values. An unsuitable
 * operand usually raises a typeError, while sliceOf returns an undefined value for something it
 * cannot slice.
 */
#include <algorithm>
#include <cmath>

#include "builtins.h"
#include "interpreter.h"
#include "pystr.h"

namespace jinja::detail {

// The result runs parallel to names, and an empty slot means the caller passed nothing, so a
// default can be told apart from an explicit none. With names {a, b}, the call f(1, b=2) fills
// both slots, while f(1, a=2) fails because slot 0 is already taken.
std::vector<std::optional<Value>> bindArgs(const CallArgs& args, std::initializer_list<std::string_view> names,
                                           std::string_view function) {
    std::vector<std::optional<Value>> bound(names.size());
    // This must come before the copy below, which would otherwise write past the end of bound.
    if (args.positional.size() > names.size())
        throw Error(ErrorKind::typeError, std::string(function) + "() takes at most " + std::to_string(names.size()) +
                                              " arguments (" + std::to_string(args.positional.size()) + " given)");
    for (std::size_t i = 0; i < args.positional.size(); ++i) bound[i] = args.positional[i];
    for (const auto& [key, value] : args.keyword) {
        auto it = std::find(names.begin(), names.end(), std::string_view(key));
        if (it == names.end())
            throw Error(ErrorKind::typeError, std::string(function) + "() got an unexpected keyword argument '" + key + "'");
        auto index = static_cast<std::size_t>(it - names.begin());
        if (bound[index])
            throw Error(ErrorKind::typeError, std::string(function) + "() got multiple values for argument '" + key + "'");
        bound[index] = value;
    }
    return bound;
}

namespace {

// Being noreturn, it can end a branch of binaryOp without a return statement after it.
[[noreturn]] void unsupported(const std::string& op, const Value& a, const Value& b) {
    throw Error(ErrorKind::typeError, "unsupported operand type(s) for " + op + ": '" + a.typeName() + "' and '" +
                                          b.typeName() + "'");
}

// Integers are fixed at 64 bits, so an overflow is reported rather than wrapped or turned into a
// float.
std::int64_t checked(bool overflow, std::int64_t result) {
    if (overflow) throw Error(ErrorKind::typeError, "integer overflow");
    return result;
}

// Booleans count as integers, as in Python, so true + 1 takes the integer path.
bool isIntLike(const Value& v) { return v.isInt() || v.isBool(); }

// C++ division truncates toward zero while Python rounds down, so the quotient is lowered by one
// when there is a remainder and the signs differ. For -7 and 2, C++ gives -3 with remainder -1,
// and the result becomes -4.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    if (b == 0) throw Error(ErrorKind::typeError, "integer division or modulo by zero");
    // The one quotient that does not fit: negating INT64_MIN exceeds the 64-bit range, and the
    // division itself would be undefined behaviour.
    if (a == INT64_MIN && b == -1) throw Error(ErrorKind::typeError, "integer overflow");
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Gives the remainder the sign of the divisor, which keeps it consistent with floorDiv: -7 % 2
// starts as -1 and becomes 1, and 7 % -2 starts as 1 and becomes -1.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    if (b == 0) throw Error(ErrorKind::typeError, "integer division or modulo by zero");
    // Any integer modulo -1 is 0, and answering early avoids INT64_MIN % -1, which is undefined in
    // C++.
    if (b == -1) return 0;
    std::int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// The floating-point counterpart of floorMod. std::fmod keeps the sign of a, so -7.5 % 2 first
// yields -1.5 and is shifted to 0.5. A zero result takes the sign of b.
double floatMod(double a, double b) {
    if (b == 0.0) throw Error(ErrorKind::typeError, "float modulo");
    double r = std::fmod(a, b);
    if (r != 0.0 && ((r < 0) != (b < 0))) r += b;
    else if (r == 0.0) r = std::copysign(0.0, b);
    return r;
}

Value repeat(Interpreter& in, const Value& seq, std::int64_t times) {
    // A zero or negative count gives an empty value of the same kind, so a tuple stays a tuple.
    if (times <= 0) return seq.isString() ? Value("") : Value::list({}, seq.asList().tuple);
    if (seq.isString()) {
        const std::string& s = seq.asString();
        // Capping the count keeps a huge one from wrapping the product to a small number: four
        // bytes times 2^62 would come out as 0 and pass the check.
        in.checkSize(s.size() * static_cast<std::size_t>(std::min<std::int64_t>(times, INT32_MAX)));
        std::string out;
        out.reserve(s.size() * static_cast<std::size_t>(times));
        for (std::int64_t i = 0; i < times; ++i) out += s;
        return Value(std::move(out));
    }
    const List& list = seq.asList();
    // Computed in double because the integer product could overflow before it is compared with the
    // limit.
    auto total = static_cast<double>(list.items.size()) * static_cast<double>(times);
    if (total > static_cast<double>(in.options().maxLoopIterations))
        throw Error(ErrorKind::limitExceeded, "list repetition too large");
    std::vector<Value> items;
    for (std::int64_t i = 0; i < times; ++i) items.insert(items.end(), list.items.begin(), list.items.end());
    return Value::list(std::move(items), list.tuple);
}

// printf-style "%" formatting of strings.
std::string percentFormat(const std::string& format, const Value& args) {
    std::vector<Value> values;
    // Only a tuple is spread over the placeholders. A list is one value, so "%s" % [1, 2] prints
    // the whole list.
    if (args.isList() && args.asList().tuple) values = args.asList().items;
    else values.push_back(args);
    std::size_t next = 0;
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        // Steps onto the character after the percent sign, which must be the conversion itself:
        // flags, widths and precisions are not parsed, so "%5d" fails on '5'. A trailing '%' has
        // nothing to step onto and is an error.
        if (++i >= format.size()) throw Error(ErrorKind::typeError, "incomplete format");
        char spec = format[i];
        if (spec == '%') {
            out += '%';
            continue;
        }
        if (next >= values.size()) throw Error(ErrorKind::typeError, "not enough arguments for format string");
        const Value& v = values[next++];
        switch (spec) {
        case 's': out += v.str(); break;
        case 'r': out += v.repr(); break;
        case 'd':
        case 'i':
            if (!v.isNumber()) throw Error(ErrorKind::typeError, "%d format: a real number is required, not " + v.typeName());
            out += std::to_string(v.isFloat() ? static_cast<std::int64_t>(v.asFloat()) : v.toInt());
            break;
        default: throw Error(ErrorKind::typeError, std::string("unsupported format character '") + spec + "'");
        }
    }
    // Leftover values are an error too, so "done" % 5 fails while "done" % () returns the text
    // unchanged.
    if (next < values.size()) throw Error(ErrorKind::typeError, "not all arguments converted during string formatting");
    return out;
}

}  // namespace

// The order of tests matters: undefined operands are turned away before any arithmetic, and ints
// is tested before numbers so that integer pairs keep an exact integer result instead of passing
// through double.
Value binaryOp(Interpreter& in, const std::string& op, const Value& a, const Value& b) {
    // Concatenation with ~ turns both sides into text, so it comes before the undefined checks and
    // is the one operator here that accepts undefined operands.
    if (op == "~") {
        std::string s = a.str();
        std::string t = b.str();
        in.checkSize(s.size() + t.size());
        return Value(s + t);
    }
    if (a.isUndefined()) failUndefined(a);
    if (b.isUndefined()) failUndefined(b);
    bool numbers = a.isNumber() && b.isNumber();
    bool ints = isIntLike(a) && isIntLike(b);
    if (op == "+") {
        if (ints) {
            std::int64_t r = 0;
            // The flag is stored first because argument evaluation order is unspecified: with the
            // builtin called inside checked(), r could be read before it was written.
            bool overflow = __builtin_add_overflow(a.toInt(), b.toInt(), &r);
            return Value(checked(overflow, r));
        }
        if (numbers) return Value(a.toDouble() + b.toDouble());
        if (a.isString() && b.isString()) {
            in.checkSize(a.asString().size() + b.asString().size());
            return Value(a.asString() + b.asString());
        }
        // A list and a tuple do not mix; such a pair falls through to the error for a left-hand
        // list below.
        if (a.isList() && b.isList() && a.asList().tuple == b.asList().tuple) {
            if (a.asList().items.size() + b.asList().items.size() > in.options().maxLoopIterations)
                throw Error(ErrorKind::limitExceeded, "list concatenation too large");
            std::vector<Value> items = a.asList().items;
            items.insert(items.end(), b.asList().items.begin(), b.asList().items.end());
            return Value::list(std::move(items), a.asList().tuple);
        }
        // The left operand decides the wording of the error once no addition rule has matched.
        if (a.isString())
            throw Error(ErrorKind::typeError, "can only concatenate str (not \"" + b.typeName() + "\") to str");
        if (a.isList())
            throw Error(ErrorKind::typeError, "can only concatenate " + a.typeName() + " (not \"" + b.typeName() + "\") to " + a.typeName());
        unsupported("+", a, b);
    }
    if (op == "-") {
        if (ints) {
            std::int64_t r = 0;
            bool overflow = __builtin_sub_overflow(a.toInt(), b.toInt(), &r);
            return Value(checked(overflow, r));
        }
        if (numbers) return Value(a.toDouble() - b.toDouble());
        unsupported("-", a, b);
    }
    if (op == "*") {
        if (ints) {
            std::int64_t r = 0;
            bool overflow = __builtin_mul_overflow(a.toInt(), b.toInt(), &r);
            return Value(checked(overflow, r));
        }
        if (numbers) return Value(a.toDouble() * b.toDouble());
        // The sequence may stand on either side, so "ab" * 2 and 2 * "ab" both give "abab".
        if ((a.isString() || a.isList()) && isIntLike(b)) return repeat(in, a, b.toInt());
        if ((b.isString() || b.isList()) && isIntLike(a)) return repeat(in, b, a.toInt());
        unsupported("*", a, b);
    }
    if (op == "/") {
        // This is true division: even two integers are divided as doubles, so 7 / 2 is 3.5 and the
        // integer-only path is left to //.
        if (!numbers) unsupported("/", a, b);
        if (b.toDouble() == 0.0) throw Error(ErrorKind::typeError, "division by zero");
        return Value(a.toDouble() / b.toDouble());
    }
    if (op == "//") {
        if (ints) return Value(floorDiv(a.toInt(), b.toInt()));
        if (!numbers) unsupported("//", a, b);
        // Tested here so that the message speaks of floor division; floatMod would otherwise throw
        // its own modulo error.
        if (b.toDouble() == 0.0) throw Error(ErrorKind::typeError, "float floor division by zero");
        double x = a.toDouble();
        double y = b.toDouble();
        // Removing the floored remainder first leaves a multiple of y. For -7.5 // 2 the remainder
        // is 0.5, and (-7.5 - 0.5) / 2 gives -4.
        return Value((x - floatMod(x, y)) / y);
    }
    if (op == "%") {
        // A string on the left means formatting whatever the right side is, so this has to precede
        // the numeric checks.
        if (a.isString()) return Value(percentFormat(a.asString(), b));
        if (ints) return Value(floorMod(a.toInt(), b.toInt()));
        if (!numbers) unsupported("%", a, b);
        return Value(floatMod(a.toDouble(), b.toDouble()));
    }
    if (op == "**") {
        // A negative exponent skips the integer path and is computed with std::pow, so 2 ** -1
        // gives 0.5.
        if (ints && b.toInt() >= 0) {
            std::int64_t base = a.toInt();
            std::int64_t result = 1;
            for (std::int64_t e = b.toInt(); e > 0; --e) {
                if (__builtin_mul_overflow(result, base, &result)) throw Error(ErrorKind::typeError, "integer overflow");
                if (result == 0 || result == 1) break;
            }
            return Value(result);
        }
        if (!numbers) unsupported("** or pow()", a, b);
        // std::pow would return infinity here, so the case is turned into an error first.
        if (a.toDouble() == 0.0 && b.toDouble() < 0)
            throw Error(ErrorKind::typeError, "0.0 cannot be raised to a negative power");
        return Value(std::pow(a.toDouble(), b.toDouble()));
    }
    // The parser also builds binary nodes named "and" and "or". They have no branch here and would
    // end in this error, so the evaluator must handle them before calling.
    throw Error(ErrorKind::typeError, "unknown operator " + op);
}

// Undefined contains nothing, strings are searched for a substring, lists are scanned with
// equals(), and dicts are tested by key, not by value. The empty string is found in every string.
bool contains(const Value& container, const Value& item) {
    switch (container.type()) {
    case Value::Type::undefined: return false;
    case Value::Type::string:
        if (!item.isString())
            throw Error(ErrorKind::typeError, "'in <string>' requires string as left operand, not " + item.typeName());
        return container.asString().find(item.asString()) != std::string::npos;
    case Value::Type::list:
        return std::any_of(container.asList().items.begin(), container.asList().items.end(),
                           [&](const Value& v) { return equals(v, item); });
    case Value::Type::dict: return container.asDict().find(item) != nullptr;
    default:
        throw Error(ErrorKind::typeError, "argument of type '" + container.typeName() + "' is not iterable");
    }
}

// Returns a separate vector, so adding to or removing from the container during a loop does not
// disturb the iteration. Dicts yield their keys in entry order.
std::vector<Value> iterate(const Value& value) {
    switch (value.type()) {
    case Value::Type::undefined: return {};
    case Value::Type::list: return value.asList().items;
    case Value::Type::dict: {
        std::vector<Value> keys;
        for (const auto& [k, v] : value.asDict().entries) keys.push_back(k);
        return keys;
    }
    case Value::Type::string: {
        std::vector<Value> chars;
        // Splits by code point rather than by byte, so a multi-byte UTF-8 character stays whole.
        for (char32_t c : pystr::decode(value.asString())) {
            std::string s;
            pystr::append(s, c);
            chars.emplace_back(std::move(s));
        }
        return chars;
    }
    default: throw Error(ErrorKind::typeError, "'" + value.typeName() + "' object is not iterable");
    }
}

// Undefined counts as 0, in line with the empty sequence iterate gives for it.
std::int64_t lengthOf(const Value& value) {
    switch (value.type()) {
    case Value::Type::undefined: return 0;
    case Value::Type::string: return static_cast<std::int64_t>(pystr::length(value.asString()));
    case Value::Type::list: return static_cast<std::int64_t>(value.asList().items.size());
    case Value::Type::dict: return static_cast<std::int64_t>(value.asDict().entries.size());
    default: throw Error(ErrorKind::typeError, "object of type '" + value.typeName() + "' has no len()");
    }
}

// A none bound or step means it was omitted. The bounds are first clamped to the sequence, then
// the positions are collected, and the same list of positions serves strings and lists alike.
Value sliceOf(const Value& value, const Value& startV, const Value& stopV, const Value& stepV) {
    auto index = [](const Value& v) -> std::optional<std::int64_t> {
        if (v.isNone()) return std::nullopt;
        if (v.isInt() || v.isBool()) return v.toInt();
        throw Error(ErrorKind::typeError, "slice indices must be integers or None");
    };
    if (!value.isString() && !value.isList())
        return Value::undefined("'" + value.typeName() + "' object is not subscriptable");
    // Strings are decoded first so that positions count code points and a slice cannot cut a UTF-8
    // sequence in half.
    std::u32string cps;
    if (value.isString()) cps = pystr::decode(value.asString());
    auto len = static_cast<std::int64_t>(value.isString() ? cps.size() : value.asList().items.size());
    std::int64_t step = index(stepV).value_or(1);
    if (step == 0) throw Error(ErrorKind::typeError, "slice step cannot be zero");
    // Negative positions count from the end, and anything still outside is clamped to the nearest
    // limit for the direction of travel. With five items, [1:-1] turns the stop into 4 and picks
    // 1, 2 and 3.
    auto adjust = [&](std::optional<std::int64_t> i, std::int64_t fallback) {
        // The fallback is returned untouched. A backward slice uses -1 to mean "before the first
        // item", and adjusting it would turn it into the last position.
        if (!i) return fallback;
        std::int64_t v = *i;
        if (v < 0) {
            v += len;
            if (v < 0) v = step < 0 ? -1 : 0;
        } else if (v >= len) {
            v = step < 0 ? len - 1 : len;
        }
        return v;
    };
    std::int64_t start = adjust(index(startV), step < 0 ? len - 1 : 0);
    std::int64_t stop = adjust(index(stopV), step < 0 ? -1 : len);
    std::vector<std::int64_t> picks;
    // For three items and [::-1], start is 2 and stop is -1, which picks 2, 1, 0. The clamping
    // above keeps the picked positions within 0 to len - 1, which the unchecked indexing below
    // relies on.
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) picks.push_back(i);
    if (value.isString()) {
        std::u32string out;
        for (auto i : picks) out += cps[static_cast<std::size_t>(i)];
        return Value(pystr::encode(out));
    }
    std::vector<Value> items;
    for (auto i : picks) items.push_back(value.asList().items[static_cast<std::size_t>(i)]);
    return Value::list(std::move(items), value.asList().tuple);
}

}  // namespace jinja::detail
