/*
 * Looks up attributes and elements of template values, and runs the string, dict and list methods
 * that such lookups find. Finding a method does not run it: the lookup returns a callable that
 * holds the object and the name, and arguments are matched and checked when it is called. A
 * missing attribute or element becomes an undefined value with a hint rather than an exception,
 * while a lookup on a value that is already undefined goes to failUndefined. Methods that would
 * change a list or dict in place are not offered; their names give an undefined value marked
 * unsafe.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "builtins.h"
#include "interpreter.h"
#include "pystr.h"

namespace jinja::detail {

namespace {

// None is quoted bare, while other values get their type name, as in "'int object'". The result
// goes straight into the hints below.
std::string objectName(const Value& v) {
    if (v.isNone()) return "'None'";
    return "'" + v.typeName() + " object'";
}

// Does not throw: the miss travels as a value, and its hint is there for whoever has to report it
// later.
Value missingAttribute(const Value& object, const std::string& name) {
    return Value::undefined(objectName(object) + " has no attribute '" + name + "'");
}

// Kept apart from a plain miss by the unsafe flag, so that code which sees the value can tell a
// refused name from an unknown one.
Value unsafeAttribute(const Value& object, const std::string& name) {
    Undefined u;
    u.hint = "access to attribute '" + name + "' of '" + object.typeName() + "' object is unsafe.";
    u.unsafe = true;
    return Value(std::move(u));
}

// An absent argument and None mean the same here; the callee then applies its own default, such as
// white space for strip.
std::optional<std::string> optionalString(const std::optional<Value>& v, std::string_view what) {
    if (!v || v->isNone()) return std::nullopt;
    if (!v->isString()) throw Error(ErrorKind::typeError, std::string(what) + " arg must be None or str");
    return v->asString();
}

// For arguments without a default. None is not a str and is refused like other wrong types.
std::string requireString(const std::optional<Value>& v, std::string_view function) {
    if (!v) throw Error(ErrorKind::typeError, std::string(function) + "() missing required argument");
    if (!v->isString())
        throw Error(ErrorKind::typeError, std::string(function) + "() argument must be str, not " + v->typeName());
    return v->asString();
}

// The fallback covers both an absent argument and None. Bools pass as integers, as in Python, but
// floats do not.
std::int64_t requireInt(const std::optional<Value>& v, std::int64_t fallback, std::string_view function) {
    if (!v || v->isNone()) return fallback;
    if (!v->isInt() && !v->isBool())
        throw Error(ErrorKind::typeError, "'" + v->typeName() + "' object cannot be interpreted as an integer in " + std::string(function));
    return v->toInt();
}

// Keeps "not given" distinct from 0, which a start or end index needs: an absent end means the end
// of the string, not position 0.
std::optional<std::int64_t> optionalIndex(const std::optional<Value>& v) {
    if (!v || v->isNone()) return std::nullopt;
    if (!v->isInt() && !v->isBool()) throw Error(ErrorKind::typeError, "slice indices must be integers or None");
    return v->toInt();
}

Value stringList(std::vector<std::string> parts) {
    std::vector<Value> items;
    items.reserve(parts.size());
    for (auto& p : parts) items.emplace_back(std::move(p));
    return Value::list(std::move(items));
}

// A prefix argument of startswith / endswith: a str or a tuple of str.
std::vector<std::string> affixes(const std::optional<Value>& v, std::string_view function) {
    // A tuple is a list value with its tuple flag set; a plain list falls through to the error
    // below. An empty tuple gives no affixes, so the caller's loop finds no match and the answer
    // is false.
    if (v && v->isList() && v->asList().tuple) {
        std::vector<std::string> out;
        for (const auto& item : v->asList().items) {
            if (!item.isString()) throw Error(ErrorKind::typeError, "tuple for " + std::string(function) + " must only contain str");
            out.push_back(item.asString());
        }
        return out;
    }
    if (!v || !v->isString())
        throw Error(ErrorKind::typeError, std::string(function) + " first arg must be str or a tuple of str");
    return {v->asString()};
}

// Turns one replacement field into text in two stages: first the value is converted, then padded
// to the width. For 3.14159 with the spec ">8.2f" the text is "3.14", and four spaces go in front
// to reach 8.
std::string formatField(const Value& v, const std::string& conversion, const std::string& spec) {
    std::string text;
    if (conversion == "r") text = v.repr();
    else if (conversion == "s" || conversion.empty()) text = v.str();
    else throw Error(ErrorKind::typeError, "unknown conversion specifier " + conversion);
    if (spec.empty()) return text;
    // [[fill]align][width][.precision][type]
    std::u32string s = pystr::decode(spec);
    std::size_t i = 0;
    char32_t fill = U' ';
    char32_t align = 0;
    // The second character is tested first, so the fill may be an alignment sign itself: "<<5"
    // fills with "<". A spec such as "*^9" gives fill "*" and centring.
    if (s.size() >= 2 && (s[1] == U'<' || s[1] == U'>' || s[1] == U'^')) {
        fill = s[0];
        align = s[1];
        i = 2;
    } else if (!s.empty() && (s[0] == U'<' || s[0] == U'>' || s[0] == U'^')) {
        align = s[0];
        i = 1;
    }
    std::int64_t width = 0;
    while (i < s.size() && s[i] >= U'0' && s[i] <= U'9') width = width * 10 + (s[i++] - U'0');
    // -1 means no precision was given, which differs from ".0": the first prints six decimals
    // under "f", the second none.
    int precision = -1;
    if (i < s.size() && s[i] == U'.') {
        precision = 0;
        ++i;
        while (i < s.size() && s[i] >= U'0' && s[i] <= U'9') precision = precision * 10 + static_cast<int>(s[i++] - U'0');
    }
    char32_t type = i < s.size() ? s[i++] : 0;
    // Leftover characters mean the spec uses something this parser does not know, such as a
    // thousands separator, and it is refused rather than partly applied.
    if (i != s.size()) throw Error(ErrorKind::typeError, "unsupported format specifier '" + spec + "'");
    // An explicit "!r" or "!s" has already made the value a string, so number formatting applies
    // only without one.
    if (conversion.empty()) {
        if (type == U'f' || type == U'F' || (type == 0 && precision >= 0 && v.isNumber() && !v.isString())) {
            if (!v.isNumber()) throw Error(ErrorKind::typeError, "unknown format code 'f' for object of type '" + v.typeName() + "'");
            // Large enough for the longest result: a sign, 309 digits before the point, the point
            // and at most 100 decimals make 411 characters.
            char buf[512];
            std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : std::min(precision, 100), v.toDouble());
            text = buf;
        } else if (type == U'd') {
            if (!v.isInt() && !v.isBool()) throw Error(ErrorKind::typeError, "unknown format code 'd' for object of type '" + v.typeName() + "'");
            text = std::to_string(v.toInt());
        } else if (type == U's' || type == 0) {
            // Cuts by code points, not bytes, so a multi-byte character is never split.
            if (precision >= 0 && v.isString()) text = pystr::encode(pystr::decode(text).substr(0, static_cast<std::size_t>(precision)));
        } else {
            throw Error(ErrorKind::typeError, "unsupported format specifier '" + spec + "'");
        }
    }
    // Width is measured in code points as well, so accented text lines up with plain text.
    auto len = static_cast<std::int64_t>(pystr::length(text));
    if (width > 100000) throw Error(ErrorKind::limitExceeded, "format width too large");
    if (width <= len) return text;
    // Without an alignment sign, numbers go to the right and other values to the left. A converted
    // number counts as text and goes left.
    if (!align) align = (v.isNumber() && conversion.empty()) ? U'>' : U'<';
    std::string pad;
    std::int64_t total = width - len;
    // When centring an odd rest, the extra fill goes to the right: width 10 with 5 characters
    // leaves 5, so 2 go left and 3 right.
    std::int64_t left = align == U'>' ? total : align == U'^' ? total / 2 : 0;
    std::string out;
    for (std::int64_t k = 0; k < left; ++k) pystr::append(out, fill);
    out += text;
    for (std::int64_t k = left; k < total; ++k) pystr::append(out, fill);
    return out;
}

// str.format with positional and keyword fields ("{}", "{0}", "{name}", "!r", ":spec").
std::string formatString(const std::string& format, const CallArgs& args) {
    std::string out;
    std::size_t autoIndex = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '}') {
            if (i + 1 < format.size() && format[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            throw Error(ErrorKind::typeError, "Single '}' encountered in format string");
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        // The field runs to the first "}", so a spec cannot hold a nested field.
        std::size_t close = format.find('}', i);
        if (close == std::string::npos) throw Error(ErrorKind::typeError, "Single '{' encountered in format string");
        std::string field = format.substr(i + 1, close - i - 1);
        i = close;
        std::string spec;
        std::string conversion;
        // The colon is split off before the "!", because a spec may contain "!" as its fill:
        // "{:!>5}" has the spec "!>5" and no conversion. "{0!r:>10}" splits into "0", "r" and
        // ">10".
        if (auto colon = field.find(':'); colon != std::string::npos) {
            spec = field.substr(colon + 1);
            field.resize(colon);
        }
        if (auto bang = field.find('!'); bang != std::string::npos) {
            conversion = field.substr(bang + 1);
            field.resize(bang);
        }
        const Value* value = nullptr;
        // Has to come before the digit test, since all_of is true for an empty field.
        if (field.empty()) {
            if (autoIndex >= args.positional.size())
                throw Error(ErrorKind::typeError, "Replacement index " + std::to_string(autoIndex) + " out of range for positional args tuple");
            value = &args.positional[autoIndex++];
        } else if (std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
            std::size_t index = 0;
            auto parsed = std::from_chars(field.data(), field.data() + field.size(), index);
            // from_chars reports an index too large for size_t through ec, so a very long number
            // ends in this error rather than wrapping round to a valid position.
            if (parsed.ec != std::errc() || index >= args.positional.size())
                throw Error(ErrorKind::typeError, "Replacement index " + field + " out of range for positional args tuple");
            value = &args.positional[index];
        } else {
            // The whole field is the key: "{a.b}" looks for an argument named "a.b", not for an
            // attribute of a.
            for (const auto& [key, v] : args.keyword)
                if (key == field) value = &v;
            if (!value) throw Error(ErrorKind::typeError, "KeyError: '" + field + "'");
        }
        out += formatField(*value, conversion, spec);
    }
    return out;
}

// Runs the method called name on s. Each branch binds its own parameters, so a[0], a[1] and so on
// follow the order of the names given to bind, and a slot is empty when its argument was not
// passed. Results are new values; s itself is not changed.
Value callStringMethod(const std::string& s, const std::string& name, const CallArgs& args) {
    auto bind = [&](std::initializer_list<std::string_view> names) { return bindArgs(args, names, name); };
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        auto a = bind({"chars"});
        auto side = name == "strip" ? pystr::Side::both : name == "lstrip" ? pystr::Side::left : pystr::Side::right;
        return Value(pystr::strip(s, optionalString(a[0], name), side));
    }
    if (name == "startswith" || name == "endswith") {
        auto a = bind({"prefix", "start", "end"});
        std::u32string cps = pystr::decode(s);
        auto n = static_cast<std::int64_t>(cps.size());
        // Counts negative positions from the end and limits the result to the string: with five
        // characters, -3 becomes 2, and -9 becomes -4 and then 0.
        auto clamp = [n](std::optional<std::int64_t> i, std::int64_t fallback) {
            if (!i) return fallback;
            std::int64_t v = *i < 0 ? *i + n : *i;
            return std::clamp<std::int64_t>(v, 0, n);
        };
        std::int64_t b = clamp(optionalIndex(a[1]), 0);
        std::int64_t e = clamp(optionalIndex(a[2]), n);
        // Must come before substr, where a negative length would turn into a huge unsigned count.
        if (b > e) return Value(false);
        std::u32string window = cps.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
        for (const auto& affix : affixes(a[0], name)) {
            std::u32string x = pystr::decode(affix);
            // Skips affixes longer than the window; without this the subtraction in the endswith
            // comparison would wrap below zero.
            if (x.size() > window.size()) continue;
            bool hit = name == "startswith" ? window.compare(0, x.size(), x) == 0
                                            : window.compare(window.size() - x.size(), x.size(), x) == 0;
            if (hit) return Value(true);
        }
        return Value(false);
    }
    if (name == "split" || name == "rsplit") {
        auto a = bind({"sep", "maxsplit"});
        auto sep = optionalString(a[0], "sep");
        // A maxsplit that is left out is passed on as -1, Python's value for no limit.
        auto maxsplit = requireInt(a[1], -1, name);
        return stringList(name == "split" ? pystr::split(s, sep, maxsplit) : pystr::rsplit(s, sep, maxsplit));
    }
    if (name == "splitlines") {
        auto a = bind({"keepends"});
        return stringList(pystr::splitlines(s, a[0] && a[0]->truthy()));
    }
    if (name == "replace") {
        auto a = bind({"old", "new", "count"});
        return Value(pystr::replace(s, requireString(a[0], name), requireString(a[1], name), requireInt(a[2], -1, name)));
    }
    if (name == "upper") return bind({}), Value(pystr::upper(s));
    if (name == "lower" || name == "casefold") return bind({}), Value(pystr::lower(s));
    if (name == "title") return bind({}), Value(pystr::title(s));
    if (name == "capitalize") return bind({}), Value(pystr::capitalize(s));
    if (name == "swapcase") return bind({}), Value(pystr::swapcase(s));
    if (name == "find" || name == "rfind" || name == "index" || name == "rindex") {
        auto a = bind({"sub", "start", "end"});
        bool right = name == "rfind" || name == "rindex";
        std::int64_t hit = pystr::find(s, requireString(a[0], name), optionalIndex(a[1]), optionalIndex(a[2]), right);
        // The four searches share one call and differ here: find and rfind return the negative
        // result, index and rindex turn it into an error.
        if (hit < 0 && (name == "index" || name == "rindex")) throw Error(ErrorKind::typeError, "substring not found");
        return Value(hit);
    }
    if (name == "count") {
        auto a = bind({"sub"});
        return Value(pystr::count(s, requireString(a[0], name)));
    }
    if (name == "join") {
        auto a = bind({"iterable"});
        if (!a[0]) throw Error(ErrorKind::typeError, "join() takes exactly one argument");
        std::string out;
        // A flag rather than a test for empty output, because the first item may be an empty
        // string: joining "" and "a" with "," has to give ",a".
        bool first = true;
        for (const auto& item : iterate(*a[0])) {
            if (!item.isString())
                throw Error(ErrorKind::typeError, "sequence item: expected str instance, " + item.typeName() + " found");
            if (!first) out += s;
            first = false;
            out += item.asString();
        }
        return Value(std::move(out));
    }
    if (name == "isdigit" || name == "isdecimal" || name == "isnumeric") return bind({}), Value(pystr::isAll(s, pystr::isDigit));
    if (name == "isalpha") return bind({}), Value(pystr::isAll(s, pystr::isAlpha));
    if (name == "isalnum") return bind({}), Value(pystr::isAll(s, pystr::isAlnum));
    if (name == "isspace") return bind({}), Value(pystr::isAll(s, pystr::isSpace));
    if (name == "isupper") return bind({}), Value(pystr::isUpperString(s));
    if (name == "islower") return bind({}), Value(pystr::isLowerString(s));
    if (name == "center" || name == "ljust" || name == "rjust") {
        auto a = bind({"width", "fillchar"});
        std::int64_t width = requireInt(a[0], 0, name);
        // Caps the size of the result before any padding is built, so a template cannot ask for a
        // huge string with a single number.
        if (width > 100000) throw Error(ErrorKind::limitExceeded, "width too large");
        char32_t fill = U' ';
        if (a[1]) {
            std::u32string f = pystr::decode(requireString(a[1], name));
            if (f.size() != 1) throw Error(ErrorKind::typeError, "The fill character must be exactly one character long");
            fill = f[0];
        }
        if (name == "center") return Value(pystr::center(s, width, fill));
        auto len = static_cast<std::int64_t>(pystr::length(s));
        std::string pad;
        // Does not run when the string already has the width, so s then comes back unchanged.
        for (std::int64_t i = len; i < width; ++i) pystr::append(pad, fill);
        return Value(name == "ljust" ? s + pad : pad + s);
    }
    if (name == "zfill") {
        auto a = bind({"width"});
        std::int64_t width = requireInt(a[0], 0, name);
        if (width > 100000) throw Error(ErrorKind::limitExceeded, "width too large");
        auto len = static_cast<std::int64_t>(pystr::length(s));
        if (width <= len) return Value(s);
        std::string zeros(static_cast<std::size_t>(width - len), '0');
        // Zeros go behind a leading sign: "-42" with width 5 needs two zeros and becomes "-0042".
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) return Value(s.substr(0, 1) + zeros + s.substr(1));
        return Value(zeros + s);
    }
    if (name == "partition" || name == "rpartition") {
        auto a = bind({"sep"});
        std::string sep = requireString(a[0], name);
        if (sep.empty()) throw Error(ErrorKind::typeError, "empty separator");
        // Searching bytes is enough here, as a valid UTF-8 separator can only match at character
        // boundaries. For "a.b.c" and ".", partition gives "a", ".", "b.c" and rpartition gives
        // "a.b", ".", "c".
        std::size_t hit = name == "partition" ? s.find(sep) : s.rfind(sep);
        if (hit == std::string::npos) {
            // Without a match the whole string comes first for partition and last for rpartition,
            // so callers still get three parts.
            if (name == "partition") return Value::list({Value(s), Value(""), Value("")}, true);
            return Value::list({Value(""), Value(""), Value(s)}, true);
        }
        return Value::list({Value(s.substr(0, hit)), Value(sep), Value(s.substr(hit + sep.size()))}, true);
    }
    if (name == "removeprefix" || name == "removesuffix") {
        auto a = bind({"affix"});
        std::string affix = requireString(a[0], name);
        // compare stops at the end of s, so a prefix longer than s just counts as different.
        if (name == "removeprefix" && s.compare(0, affix.size(), affix) == 0) return Value(s.substr(affix.size()));
        // The length test guards the subtraction on the next line, which is unsigned and would
        // wrap for a suffix longer than s.
        if (name == "removesuffix" && !affix.empty() && s.size() >= affix.size() &&
            s.compare(s.size() - affix.size(), affix.size(), affix) == 0)
            return Value(s.substr(0, s.size() - affix.size()));
        return Value(s);
    }
    // Skips bind because the template chooses the argument names, which cannot be listed in
    // advance.
    if (name == "format") return Value(formatString(s, args));
    // Reached only if a name has no branch above. Names pass through stringMethods first, so a new
    // method needs both an entry there and a branch here.
    throw Error(ErrorKind::undefinedCall, "'str object' has no attribute '" + name + "'");
}

// Serves the five names that getAttribute lets through; whatever is not items, keys, values or get
// is handled as copy, so a new name needs its own branch before that.
Value callDictMethod(const Value& object, const std::string& name, const CallArgs& args) {
    const Dict& d = object.asDict();
    if (name == "items") {
        bindArgs(args, {}, name);
        std::vector<Value> items;
        // Each pair is a tuple, which the second argument of Value::list selects.
        for (const auto& [k, v] : d.entries) items.push_back(Value::list({k, v}, true));
        return Value::list(std::move(items));
    }
    if (name == "keys" || name == "values") {
        bindArgs(args, {}, name);
        std::vector<Value> items;
        for (const auto& [k, v] : d.entries) items.push_back(name == "keys" ? k : v);
        return Value::list(std::move(items));
    }
    if (name == "get") {
        auto a = bindArgs(args, {"key", "default"}, name);
        if (!a[0]) throw Error(ErrorKind::typeError, "get expected at least 1 argument, got 0");
        // An entry that exists wins even if its value is None; the default is used only when the
        // key is absent.
        if (const Value* v = d.find(*a[0])) return *v;
        return a[1] ? *a[1] : Value(nullptr);
    }
    // copy
    bindArgs(args, {}, name);
    // Builds a separate Dict and fills in only the entries, so adding or removing entries in one
    // does not affect the other.
    auto copy = std::make_shared<Dict>();
    copy->entries = d.entries;
    return Value(std::move(copy));
}

// Shared by lists and tuples. Whatever is not index or count is handled as copy, which keeps the
// tuple flag.
Value callListMethod(const Value& object, const std::string& name, const CallArgs& args) {
    const List& l = object.asList();
    if (name == "index" || name == "count") {
        auto a = bindArgs(args, {"value"}, name);
        if (!a[0]) throw Error(ErrorKind::typeError, name + "() takes exactly one argument (0 given)");
        std::int64_t count = 0;
        for (std::size_t i = 0; i < l.items.size(); ++i) {
            if (!equals(l.items[i], *a[0])) continue;
            // Returns at the first match, so duplicates give the lowest index, while count goes on
            // through the whole list.
            if (name == "index") return Value(static_cast<std::int64_t>(i));
            ++count;
        }
        // Getting here with index means that no item matched; count reports 0 in that case.
        if (name == "index") throw Error(ErrorKind::typeError, a[0]->repr() + " is not in list");
        return Value(count);
    }
    bindArgs(args, {}, name);
    return Value::list(l.items, l.tuple);
}

const std::unordered_set<std::string>& stringMethods() {
    static const std::unordered_set<std::string> names = {
        "strip", "lstrip", "rstrip", "startswith", "endswith", "split", "rsplit", "splitlines", "replace", "upper",
        "lower", "casefold", "title", "capitalize", "swapcase", "find", "rfind", "index", "rindex", "count", "join",
        "isdigit", "isdecimal", "isnumeric", "isalpha", "isalnum", "isspace", "isupper", "islower", "center",
        "ljust", "rjust", "zfill", "partition", "rpartition", "removeprefix", "removesuffix", "format"};
    return names;
}

// The lambda captures the object and the name by value, so the callable does not depend on the
// caller's references and can be stored in the template and called later.
Value boundMethod(const Value& object, const std::string& name,
                  Value (*method)(const Value&, const std::string&, const CallArgs&)) {
    auto callable = std::make_shared<Callable>();
    callable->name = name;
    callable->call = [object, name, method](Interpreter&, CallArgs& args) { return method(object, name, args); };
    return Value(std::move(callable));
}

// Gives callStringMethod, which takes a std::string, the signature that boundMethod expects.
Value stringMethodThunk(const Value& object, const std::string& name, const CallArgs& args) {
    return callStringMethod(object.asString(), name, args);
}

}  // namespace

Value getAttribute(const Value& object, const std::string& name) {
    switch (object.type()) {
    // Relies on failUndefined not returning, as there is no break before the string case.
    case Value::Type::undefined: failUndefined(object);
    case Value::Type::string:
        if (stringMethods().count(name)) return boundMethod(object, name, stringMethodThunk);
        return missingAttribute(object, name);
    case Value::Type::dict: {
        const Dict& d = object.asDict();
        // Method names come before entries, so on an ordinary dict "d.items" is the method even if
        // there is a key "items"; getItem looks at the entries first and reaches such a key. A
        // namespace has no methods here, so its names are free for stored values.
        if (!d.isNamespace) {
            if (name == "items" || name == "keys" || name == "values" || name == "get" || name == "copy")
                return boundMethod(object, name, callDictMethod);
            if (name == "update" || name == "pop" || name == "popitem" || name == "setdefault" || name == "clear")
                return unsafeAttribute(object, name);
        }
        if (const Value* v = d.find(Value(name))) return *v;
        return missingAttribute(object, name);
    }
    case Value::Type::list: {
        // Named fields belong to items by position, so there must not be more names than items.
        // They come before the methods, and a field called "count" hides the method.
        const auto& fields = object.asList().fieldNames;
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i] == name) return object.asList().items[i];
        if (name == "index" || name == "count" || name == "copy") return boundMethod(object, name, callListMethod);
        // Tuples have no such methods in Python either, so on a tuple these names count as plainly
        // missing, not as unsafe.
        if (!object.asList().tuple && (name == "append" || name == "extend" || name == "insert" || name == "pop" ||
                                       name == "remove" || name == "clear" || name == "sort" || name == "reverse"))
            return unsafeAttribute(object, name);
        return missingAttribute(object, name);
    }
    default: return missingAttribute(object, name);
    }
}

Value getItem(const Value& object, const Value& key) {
    switch (object.type()) {
    case Value::Type::undefined: failUndefined(object);
    case Value::Type::dict:
        // Entries come first and attributes second, the reverse of getAttribute: d["items"] gives
        // the entry if there is one and otherwise the method.
        if (const Value* v = object.asDict().find(key)) return *v;
        if (key.isString()) {
            Value attribute = getAttribute(object, key.asString());
            return attribute;
        }
        return Value::undefined(objectName(object) + " has no element " + key.repr());
    case Value::Type::list:
    case Value::Type::string: {
        if (key.isInt() || key.isBool()) {
            std::int64_t n = lengthOf(object);
            std::int64_t i = key.toInt();
            // Negative indexes count from the end: with three items, -1 becomes 2, while -4
            // becomes -1 and gives an undefined value below instead of an exception.
            if (i < 0) i += n;
            if (i < 0 || i >= n) return Value::undefined(objectName(object) + " has no element " + key.repr());
            if (object.isList()) return object.asList().items[static_cast<std::size_t>(i)];
            // In ASCII text a byte position is also a character position, which saves decoding the
            // whole string for one character.
            if (pystr::isAscii(object.asString())) return Value(object.asString().substr(static_cast<std::size_t>(i), 1));
            std::string out;
            pystr::append(out, pystr::decode(object.asString())[static_cast<std::size_t>(i)]);
            return Value(std::move(out));
        }
        if (key.isString()) return getAttribute(object, key.asString());
        return Value::undefined(objectName(object) + " has no element " + key.repr());
    }
    default:
        if (key.isString()) return getAttribute(object, key.asString());
        return Value::undefined(objectName(object) + " has no element " + key.repr());
    }
}

}  // namespace jinja::detail
