/*
 * Provides the template filters as one constant table from filter name to callable, built on first
 * use. applyFilter looks a name up and calls the entry with the interpreter, the operand and the
 * call arguments; a typical entry binds its arguments to positions, turns the operand into text or
 * a vector of items, and returns a new Value. Filters that accept an attribute split its path into
 * parts once and then walk those parts for each item. The filters that take the name of another
 * filter or test check that name before touching the items, then dispatch through applyFilter or
 * applyTest. Limits on output size come from the interpreter that is passed in.
 */
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "builtins.h"
#include "interpreter.h"
#include "pystr.h"

namespace jinja::detail {

namespace {

using Filter = std::function<Value(Interpreter&, const Value&, const CallArgs&)>;

// Text filters run their operand through this, so they accept numbers and other values as well as
// strings.
std::string soft(const Value& v) { return v.str(); }

// An absent argument and an explicit None both give the fallback. Booleans count as integers,
// while a float or a string throws instead of being converted; the name in what ends up in the
// message.
std::int64_t intArg(const std::optional<Value>& v, std::int64_t fallback, std::string_view what) {
    if (!v || v->isNone()) return fallback;
    if (!v->isInt() && !v->isBool())
        throw Error(ErrorKind::typeError, "'" + v->typeName() + "' object cannot be interpreted as an integer (" + std::string(what) + ")");
    return v->toInt();
}

// Unlike intArg, an explicit None is not treated as absent: whatever was passed is judged by its
// truthiness, and the fallback applies only when nothing was passed.
bool boolArg(const std::optional<Value>& v, bool fallback) { return v ? v->truthy() : fallback; }

// The parts of an attribute path "a.b.0": digit parts become indexes.
std::vector<Value> attributeParts(const Value& attribute) {
    // No attribute gives an empty path, for which lookupPath returns the item itself, so callers
    // need no separate branch for it.
    if (attribute.isNone() || attribute.isUndefined()) return {};
    // An integer or other non-string attribute is one ready-made key and is not split.
    if (!attribute.isString()) return {attribute};
    std::vector<Value> parts;
    for (auto& part : pystr::split(attribute.asString(), std::string("."), -1)) {
        // The empty check matters because all_of is true for an empty range: without it the middle
        // piece of "a..b" would become index 0 instead of an empty name.
        if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            parts.emplace_back(static_cast<std::int64_t>(std::strtoll(part.c_str(), nullptr, 10)));
        else
            parts.emplace_back(std::move(part));
    }
    return parts;
}

// Walks the path one part at a time, feeding each result into the next lookup. The fallback
// replaces an undefined result at whichever step it appears, not just at the end, so any remaining
// parts are then looked up in the fallback value.
Value lookupPath(Value item, const std::vector<Value>& parts, const std::optional<Value>& fallback) {
    for (const auto& part : parts) {
        item = getItem(item, part);
        if (fallback && item.isUndefined()) item = *fallback;
    }
    return item;
}

// Makes the comparison key for case-insensitive filters. Only a string itself is lowered; strings
// nested inside a list are left as they are. Callers keep the original item next to the key, so
// the lowered form does not reach the output.
Value ignoreCase(const Value& v) { return v.isString() ? Value(pystr::lower(v.asString())) : v; }

// The caller owns the returned vector and may reorder it or move items out of it without changing
// the operand.
std::vector<Value> toList(const Value& v) { return iterate(v); }

// Python's int() of a str; nothing when it does not parse.
std::optional<std::int64_t> parseInt(const std::string& text, int base) {
    // Surrounding white space is allowed, as in Python, so " 42 " parses as 42.
    std::string s = pystr::strip(text, std::nullopt, pystr::Side::both);
    std::string digits;
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Drops the prefix so that only digits are collected: "0x1f" in base 16 leaves "1f", which
    // gives 31.
    if (base == 16 && s.compare(i, 2, "0x") == 0) i += 2;
    for (; i < s.size(); ++i) {
        // Skips a single underscore between digits, so "1_000" becomes "1000". A leading, trailing
        // or doubled underscore is copied into digits instead, where strtoll stops at it and the
        // parse is rejected.
        if (s[i] == '_' && !digits.empty() && i + 1 < s.size() && s[i + 1] != '_') continue;
        digits += s[i];
    }
    // The base is checked before the call because strtoll has its own meaning for base 0 and does
    // not support 1 or anything above 36.
    if (digits.empty() || base < 2 || base > 36) return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(digits.c_str(), &end, base);
    // The whole text must be consumed. The sign was already taken off above, but strtoll accepts
    // one too, so without the check on digits[0] the text "+-5" would pass as a number.
    if (*end != '\0' || digits[0] == '+' || digits[0] == '-' || errno == ERANGE) return std::nullopt;
    return negative ? -v : v;
}

// Python's float() of a str.
std::optional<double> parseFloat(const std::string& text) {
    std::string s = pystr::strip(text, std::nullopt, pystr::Side::both);
    std::string cleaned;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only an underscore with a digit on both sides is dropped: "1_0.5" reads as 10.5, while
        // "1_.5" keeps its underscore and fails the character check below.
        if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 1])))
            continue;
        cleaned += s[i];
    }
    if (cleaned.empty()) return std::nullopt;
    std::string lowered = pystr::lower(cleaned);
    std::string body = (lowered[0] == '+' || lowered[0] == '-') ? lowered.substr(1) : lowered;
    double sign = lowered[0] == '-' ? -1.0 : 1.0;
    // The words for infinity and NaN are matched here, in either case and with an optional sign,
    // because the character check that follows would refuse their letters.
    if (body == "inf" || body == "infinity") return sign * HUGE_VAL;
    if (body == "nan") return std::nan("");
    // strtod accepts more than Python's float(), for example hexadecimal floats such as "0x1p3".
    // Restricting the characters first keeps those out.
    if (body.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(cleaned.c_str(), &end);
    // Catches text made of allowed characters that is not one number, such as "1.2.3" or "e5",
    // since strtod stops before its end.
    if (*end != '\0') return std::nullopt;
    return v;
}

// "common" rounds half to even and keeps integers as integers; "ceil" and "floor" return a float
// even for an integer operand, so 42 comes back as 42.0. The method name is checked before the
// operand's type, so a bad name is reported first.
Value doRound(const Value& value, std::int64_t precision, const std::string& method) {
    if (method != "common" && method != "ceil" && method != "floor")
        throw Error(ErrorKind::typeError, "method must be common, ceil or floor");
    if (!value.isNumber()) throw Error(ErrorKind::typeError, "type " + value.typeName() + " doesn't define __round__ method");
    if (method == "common") {
        if (value.isInt() || value.isBool()) {
            // An integer has no digits after the point to round, so it is returned unchanged; a
            // boolean becomes 0 or 1.
            if (precision >= 0) return Value(value.toInt());
            double scale = std::pow(10.0, static_cast<double>(-precision));
            // Under the default rounding mode nearbyint sends ties to the even neighbour: 1250
            // with precision -2 is 12.5 hundreds, which rounds to 12 and gives 1200.
            double r = std::nearbyint(static_cast<double>(value.toInt()) / scale) * scale;
            return Value(static_cast<std::int64_t>(r));
        }
        double x = value.asFloat();
        // Infinity and NaN pass through unchanged.
        if (!std::isfinite(x)) return Value(x);
        if (precision == 0) return Value(std::nearbyint(x));
        if (precision > 0 && precision < 300) {
            // The longest possible output does not fit, but snprintf cuts it and still terminates
            // it. With at most 299 decimals a cut needs an integer part of more than 200 digits,
            // and a double that large has no fraction, so only zeros are lost.
            char buf[512];
            // Rounds through decimal text, which works on the exact stored value rather than on a
            // product that has already been rounded once. With precision 2, 2.675 gives 2.67,
            // because the nearest double lies slightly below 2.675.
            std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), x);
            return Value(std::strtod(buf, nullptr));
        }
        // A negative precision rounds digits left of the point: 1234.0 with -2 has scale 100,
        // 12.34 rounds to 12, and the result is 1200.0.
        double scale = std::pow(10.0, static_cast<double>(-precision));
        return Value(std::nearbyint(x / scale) * scale);
    }
    // Shifts the wanted digits left of the point, rounds, and shifts back: floor of 42.55 with
    // precision 1 goes 425.5, 425, 42.5.
    double scale = std::pow(10.0, static_cast<double>(precision));
    double scaled = value.toDouble() * scale;
    double r = method == "ceil" ? std::ceil(scaled) : std::floor(scaled);
    return Value(r / scale);
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Text that
// already holds entities is not recognised as such: "&lt;" becomes "&amp;lt;".
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Shared body of select, reject, selectattr and rejectattr. Positional arguments are consumed from
// the front: the attribute path if byAttribute is set, then an optional test name, and what
// remains goes to the test along with the keyword arguments. The looked-up attribute decides, but
// the whole item is what gets returned.
Value selectOrReject(Interpreter& in, const Value& value, const CallArgs& args, bool select, bool byAttribute,
                     std::string_view function) {
    std::vector<Value> positional = args.positional;
    std::vector<Value> parts;
    if (byAttribute) {
        if (positional.empty()) throw Error(ErrorKind::typeError, std::string(function) + "() missing attribute argument");
        parts = attributeParts(positional.front());
        positional.erase(positional.begin());
    }
    std::optional<std::string> test;
    if (!positional.empty()) {
        if (!positional.front().isString()) throw Error(ErrorKind::typeError, "test name must be a string");
        test = positional.front().asString();
        positional.erase(positional.begin());
        // Checked before the loop, so an unknown test name is an error even when there are no
        // items to test.
        if (!isKnownTest(*test)) throw Error(ErrorKind::undefinedCall, "no test named '" + *test + "'");
    }
    CallArgs testArgs{positional, args.keyword};
    std::vector<Value> out;
    for (const auto& item : toList(value)) {
        Value subject = byAttribute ? lookupPath(item, parts, std::nullopt) : item;
        // Without a test name the truthiness of the subject decides.
        bool passed = test ? applyTest(in, *test, subject, testArgs) : subject.truthy();
        // select is false for the rejecting filters, which turns the same comparison into "keep
        // what failed".
        if (passed == select) out.push_back(item);
    }
    return Value::list(std::move(out));
}

// Keeps the index of the best item so far together with its key, and returns the original item,
// not the lowered or looked-up key. An empty input gives an undefined value rather than an error.
Value minOrMax(const Value& value, const CallArgs& args, bool wantMax, std::string_view name) {
    auto a = bindArgs(args, {"case_sensitive", "attribute"}, name);
    bool caseSensitive = boolArg(a[0], false);
    auto parts = a[1] ? attributeParts(*a[1]) : std::vector<Value>{};
    std::vector<Value> items = toList(value);
    if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
    auto key = [&](const Value& v) {
        Value k = lookupPath(v, parts, std::nullopt);
        return caseSensitive ? k : ignoreCase(k);
    };
    std::size_t best = 0;
    Value bestKey = key(items[0]);
    for (std::size_t i = 1; i < items.size(); ++i) {
        Value k = key(items[i]);
        // Both directions use a strict comparison, so of several items with equal keys the first
        // one wins: the maximum of ["b", "B"] without case sensitivity is "b".
        if (wantMax ? lessThan(bestKey, k) : lessThan(k, bestKey)) {
            best = i;
            bestKey = k;
        }
    }
    return items[best];
}

// Indents the lines after the first; first adds the prefix to the first line too, and blank
// extends it to empty lines. With width 2, "a\n\nb" becomes "a\n\n  b", or "a\n  \n  b" when blank
// is set.
std::string indentText(std::string s, const Value& width, bool first, bool blank) {
    // A string width is itself the prefix. A negative number is raised to 0 before the cast, which
    // would otherwise turn it into a huge length.
    std::string indention = width.isString() ? width.asString() : std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, width.toInt())), ' ');
    // The extra newline keeps a trailing one from being lost in splitlines: "a\n" turns into
    // "a\n\n", splits into "a" and "", and is joined back to "a\n".
    s += "\n";
    std::vector<std::string> lines = pystr::splitlines(s, false);
    std::string rv;
    if (blank) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) rv += "\n" + indention;
            rv += lines[i];
        }
    } else {
        rv = lines.empty() ? "" : lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            rv += "\n";
            // The newline is written in any case; only the prefix is left out on an empty line, so
            // no trailing spaces appear there.
            if (!lines[i].empty()) rv += indention;
            rv += lines[i];
        }
    }
    if (first) rv = indention + rv;
    return rv;
}

// A small state machine over code points: a separator is copied and arms atStart, the next
// character is uppercased, and the rest of the piece is lowercased. An apostrophe or a digit is no
// separator, so "it's 3D-art" becomes "It's 3d-Art".
std::string doTitle(const std::string& s) {
    // Jinja capitalizes the start of each piece split at runs of "-", white space, "(", "{", "[" and "<".
    std::u32string cps = pystr::decode(s);
    std::string out;
    bool atStart = true;
    for (char32_t c : cps) {
        bool separator = c == U'-' || c == U'(' || c == U'{' || c == U'[' || c == U'<' || pystr::isSpace(c);
        std::string one;
        pystr::append(one, c);
        if (separator) {
            out += one;
            atStart = true;
        } else if (atStart) {
            out += pystr::upper(one);
            atStart = false;
        } else {
            out += pystr::lower(one);
        }
    }
    return out;
}

// The function-local static is initialised on the first call, exactly once even with several
// threads, and is constant afterwards. The lambdas capture nothing, so what a filter needs has to
// arrive through its parameters.
const std::unordered_map<std::string, Filter>& filterTable() {
    static const std::unordered_map<std::string, Filter> table = [] {
        std::unordered_map<std::string, Filter> t;
        t["abs"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "abs");
            if (v.isInt() || v.isBool()) {
                // The magnitude of the smallest 64-bit integer does not fit in the type, and
                // std::abs on it would be undefined behaviour.
                if (v.toInt() == INT64_MIN) throw Error(ErrorKind::typeError, "integer overflow");
                return Value(std::abs(v.toInt()));
            }
            if (v.isFloat()) return Value(std::fabs(v.asFloat()));
            if (v.isUndefined()) failUndefined(v);
            throw Error(ErrorKind::typeError, "bad operand type for abs(): '" + v.typeName() + "'");
        };
        t["attr"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"name"}, "attr");
            std::string name = a[0] ? a[0]->str() : "";
            if (v.isUndefined()) failUndefined(v);
            // For an ordinary dict a result is passed on only if it is callable or an undefined
            // value flagged unsafe. A plain entry is therefore not reachable this way: {"x":
            // 1}|attr("x") is undefined, not 1. Namespaces skip this branch and take the direct
            // lookup below.
            if (v.isDict() && !v.asDict().isNamespace) {
                Value method = getAttribute(v, name);
                if (method.isCallable() || (method.isUndefined() && method.asUndefined().unsafe)) return method;
                return Value::undefined("'dict object' has no attribute '" + name + "'");
            }
            return getAttribute(v, name);
        };
        t["batch"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"linecount", "fill_with"}, "batch");
            std::int64_t size = intArg(a[0], 0, "batch");
            // A missing linecount arrives here as 0 and is refused as well, so the argument is in
            // effect required. A size of 0 would never match the fill check in the loop.
            if (size <= 0) throw Error(ErrorKind::typeError, "batch size must be positive");
            std::vector<Value> out;
            std::vector<Value> current;
            for (auto& item : toList(v)) {
                current.push_back(item);
                if (static_cast<std::int64_t>(current.size()) == size) {
                    out.push_back(Value::list(std::move(current)));
                    // A moved-from vector is valid but its contents are unspecified; clear brings
                    // it back to a known empty state before the next batch.
                    current.clear();
                }
            }
            // Handles the incomplete last batch. Five items with size 2 and fill_with 0 end in [5,
            // 0]; with no fill_with, or None, the last batch is just [5]. If the items divide
            // evenly, nothing is added.
            if (!current.empty()) {
                if (a[1] && !a[1]->isNone())
                    while (static_cast<std::int64_t>(current.size()) < size) current.push_back(*a[1]);
                out.push_back(Value::list(std::move(current)));
            }
            return Value::list(std::move(out));
        };
        t["capitalize"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "capitalize");
            return Value(pystr::capitalize(soft(v)));
        };
        t["center"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"width"}, "center");
            std::int64_t width = intArg(a[0], 80, "center");
            // Refuses an excessive width before the padded string is allocated.
            if (width > 100000) throw Error(ErrorKind::limitExceeded, "width too large");
            return Value(pystr::center(soft(v), width, U' '));
        };
        t["length"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "length");
            return Value(lengthOf(v));
        };
        // An alias copies the callable as it stands now, so it must come after the entry it refers
        // to; earlier, operator[] would insert an empty function and copy that.
        t["count"] = t["length"];
        t["default"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"default_value", "boolean"}, "default");
            // By default only an undefined operand is replaced, so 0|default(5) stays 0. With
            // boolean set, anything falsy is replaced and the result is 5.
            if (v.isUndefined() || (boolArg(a[1], false) && !v.truthy())) return a[0] ? *a[0] : Value("");
            return v;
        };
        t["d"] = t["default"];
        t["dictsort"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"case_sensitive", "by", "reverse"}, "dictsort");
            if (!v.isDict()) throw Error(ErrorKind::typeError, "dictsort expects a mapping");
            bool caseSensitive = boolArg(a[0], false);
            std::string by = a[1] ? a[1]->str() : "key";
            if (by != "key" && by != "value") throw Error(ErrorKind::typeError, "You can only sort by either \"key\" or \"value\"");
            bool reverse = boolArg(a[2], false);
            // Takes a copy, so that sorting does not reorder the dict of the caller.
            auto entries = v.asDict().entries;
            std::stable_sort(entries.begin(), entries.end(), [&](const auto& x, const auto& y) {
                Value kx = by == "key" ? x.first : x.second;
                Value ky = by == "key" ? y.first : y.second;
                if (!caseSensitive) {
                    kx = ignoreCase(kx);
                    ky = ignoreCase(ky);
                }
                // Descending order swaps the operands instead of reversing the result, so entries
                // with equal keys keep their original order in both directions.
                return reverse ? lessThan(ky, kx) : lessThan(kx, ky);
            });
            std::vector<Value> out;
            for (auto& [k, val] : entries) out.push_back(Value::list({k, val}, true));
            return Value::list(std::move(out));
        };
        t["escape"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "escape");
            return Value(htmlEscape(soft(v)));
        };
        t["e"] = t["escape"];
        t["forceescape"] = t["escape"];
        t["first"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "first");
            // A list is read in place, which avoids copying all of its items just to return one;
            // other operands have to be iterated first.
            if (v.isList()) {
                if (v.asList().items.empty()) return Value::undefined("No first item, sequence was empty.");
                return v.asList().items.front();
            }
            std::vector<Value> items = toList(v);
            if (items.empty()) return Value::undefined("No first item, sequence was empty.");
            return items.front();
        };
        t["last"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "last");
            std::vector<Value> items = v.isList() ? v.asList().items : toList(v);
            if (items.empty()) return Value::undefined("No last item, sequence was empty.");
            return items.back();
        };
        t["float"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"default"}, "float");
            // The fallback is returned exactly as passed, without conversion to a float. It covers
            // strings that do not parse and operands that are neither number nor string.
            Value fallback = a[0] ? *a[0] : Value(0.0);
            if (v.isNumber()) return Value(v.toDouble());
            if (v.isString()) {
                if (auto d = parseFloat(v.asString())) return Value(*d);
            }
            return fallback;
        };
        t["format"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            if (!args.positional.empty() && !args.keyword.empty())
                throw Error(ErrorKind::typeError, "can't handle positional and keyword arguments at the same time");
            // Keyword arguments are refused even on their own; the check above only gives the
            // mixed case its own message.
            if (!args.keyword.empty()) throw Error(ErrorKind::typeError, "keyword arguments to format are not supported");
            // Delegates to the "%" operator of the interpreter, with the positional arguments
            // packed as its right-hand side.
            return binaryOp(in, "%", Value(soft(v)), Value::list(args.positional, true));
        };
        t["groupby"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"attribute", "default", "case_sensitive"}, "groupby");
            if (!a[0]) throw Error(ErrorKind::typeError, "groupby() missing required argument 'attribute'");
            auto parts = attributeParts(*a[0]);
            bool caseSensitive = boolArg(a[2], false);
            std::optional<Value> fallback;
            // None counts as no default here, so missing attributes then stay undefined as keys.
            if (a[1] && !a[1]->isNone()) fallback = *a[1];
            std::vector<std::pair<Value, Value>> keyed;
            for (auto& item : toList(v)) {
                Value key = lookupPath(item, parts, fallback);
                keyed.emplace_back(caseSensitive ? key : ignoreCase(key), item);
            }
            // The loop below only merges neighbours, so equal keys have to be adjacent first. The
            // stable sort keeps the members of a group in input order.
            std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return lessThan(x.first, y.first); });
            std::vector<Value> groups;
            // Each pass takes one run of equal keys, from i up to j. For the values "NY", "LA",
            // "ny" without case sensitivity the sorted keys are "la", "ny", "ny", giving a group
            // "LA" with one member and a group "NY" with two.
            for (std::size_t i = 0; i < keyed.size();) {
                std::vector<Value> members;
                std::size_t j = i;
                for (; j < keyed.size() && equals(keyed[j].first, keyed[i].first); ++j) members.push_back(keyed[j].second);
                // The group shows the first member's own key, not its lower-cased form.
                Value grouper = caseSensitive ? keyed[i].first : lookupPath(members.front(), parts, fallback);
                Value group = Value::list({grouper, Value::list(std::move(members))}, true);
                group.asList().fieldNames = {"grouper", "list"};
                groups.push_back(std::move(group));
                i = j;
            }
            return Value::list(std::move(groups));
        };
        t["indent"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"width", "first", "blank"}, "indent");
            Value width = a[0] ? *a[0] : Value(4);
            if (!width.isString() && !width.isInt() && !width.isBool())
                throw Error(ErrorKind::typeError, "indent width must be a number or a string");
            // The limit is tested before indentText builds the prefix; a string width has no
            // number to test.
            if (!width.isString() && width.toInt() > 100000) throw Error(ErrorKind::limitExceeded, "indent width too large");
            return Value(indentText(soft(v), width, boolArg(a[1], false), boolArg(a[2], false)));
        };
        t["int"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"default", "base"}, "int");
            Value fallback = a[0] ? *a[0] : Value(0);
            std::int64_t base = intArg(a[1], 10, "int");
            if (v.isInt() || v.isBool()) return Value(v.toInt());
            if (v.isFloat()) {
                double d = v.asFloat();
                // NaN gives the fallback, whereas an infinite or too large float throws. The bound
                // 9.2e18 lies just under the 64-bit maximum of about 9.223e18, since casting a
                // double outside the range is undefined.
                if (std::isnan(d)) return fallback;
                if (std::isinf(d) || std::fabs(d) >= 9.2e18) throw Error(ErrorKind::typeError, "cannot convert float to integer");
                // The cast cuts toward zero, so -3.9 becomes -3.
                return Value(static_cast<std::int64_t>(d));
            }
            if (v.isString()) {
                if (auto i = parseInt(v.asString(), static_cast<int>(base))) return Value(*i);
                // A string that is no integer in the given base gets a second try as a decimal
                // float, so "42.9" gives 42. Unlike a float operand, a string that is infinite or
                // too large here ends in the fallback and does not throw.
                if (auto d = parseFloat(v.asString()); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18)
                    return Value(static_cast<std::int64_t>(*d));
            }
            return fallback;
        };
        t["items"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "items");
            // An undefined operand counts as an empty mapping, so looping over its items does
            // nothing; other operands that are not mappings throw.
            if (v.isUndefined()) return Value::list({});
            if (!v.isDict() || v.asDict().isNamespace) throw Error(ErrorKind::typeError, "Can only get item pairs from a mapping.");
            std::vector<Value> out;
            for (const auto& [k, val] : v.asDict().entries) out.push_back(Value::list({k, val}, true));
            return Value::list(std::move(out));
        };
        t["join"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"d", "attribute"}, "join");
            std::string separator = a[0] ? soft(*a[0]) : "";
            auto parts = a[1] ? attributeParts(*a[1]) : std::vector<Value>{};
            std::string out;
            bool first = true;
            for (const auto& item : toList(v)) {
                // A flag is used rather than a test for empty output, because an empty first item
                // still needs its separator: ["", "a"] joined with "," gives ",a".
                if (!first) out += separator;
                first = false;
                out += soft(a[1] ? lookupPath(item, parts, std::nullopt) : item);
                // Checked after each item, so a result over the limit stops the loop early instead
                // of being built in full.
                in.checkSize(out.size());
            }
            return Value(std::move(out));
        };
        t["list"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "list");
            return Value::list(toList(v));
        };
        t["lower"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "lower");
            return Value(pystr::lower(soft(v)));
        };
        t["upper"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "upper");
            return Value(pystr::upper(soft(v)));
        };
        t["title"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "title");
            return Value(doTitle(soft(v)));
        };
        t["map"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            std::vector<Value> out;
            // Two call forms share this filter. Without positional arguments it extracts the path
            // given by the attribute keyword; otherwise the first positional argument names a
            // filter to apply to each item. In the first form an explicit None for default is used
            // as the default, unlike in groupby.
            if (args.positional.empty()) {
                std::optional<Value> attribute;
                std::optional<Value> fallback;
                for (const auto& [key, val] : args.keyword) {
                    if (key == "attribute") attribute = val;
                    else if (key == "default") fallback = val;
                    else throw Error(ErrorKind::typeError, "Unexpected keyword argument '" + key + "'");
                }
                if (!attribute) throw Error(ErrorKind::typeError, "map requires a filter argument");
                auto parts = attributeParts(*attribute);
                for (const auto& item : toList(v)) out.push_back(lookupPath(item, parts, fallback));
                return Value::list(std::move(out));
            }
            if (!args.positional.front().isString()) throw Error(ErrorKind::typeError, "map filter name must be a string");
            std::string name = args.positional.front().asString();
            // Checking up front makes an unknown name fail even for an empty operand, where the
            // loop below would not run.
            if (!isKnownFilter(name)) throw Error(ErrorKind::undefinedCall, "no filter named '" + name + "'");
            // Everything after the filter name, keywords included, is passed on unchanged for each
            // item.
            CallArgs rest{std::vector<Value>(args.positional.begin() + 1, args.positional.end()), args.keyword};
            for (const auto& item : toList(v)) out.push_back(applyFilter(in, name, item, rest));
            return Value::list(std::move(out));
        };
        t["max"] = [](Interpreter&, const Value& v, const CallArgs& args) { return minOrMax(v, args, true, "max"); };
        t["min"] = [](Interpreter&, const Value& v, const CallArgs& args) { return minOrMax(v, args, false, "min"); };
        t["reject"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            return selectOrReject(in, v, args, false, false, "reject");
        };
        t["select"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            return selectOrReject(in, v, args, true, false, "select");
        };
        t["rejectattr"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            return selectOrReject(in, v, args, false, true, "rejectattr");
        };
        t["selectattr"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            return selectOrReject(in, v, args, true, true, "selectattr");
        };
        t["replace"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"old", "new", "count"}, "replace");
            if (!a[0] || !a[1]) throw Error(ErrorKind::typeError, "replace() missing required arguments");
            // The default count of -1 means no limit on the number of replacements, following
            // Python's str.replace.
            std::string result = pystr::replace(soft(v), soft(*a[0]), soft(*a[1]), intArg(a[2], -1, "replace"));
            in.checkSize(result.size());
            return Value(std::move(result));
        };
        t["reverse"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "reverse");
            if (v.isString()) {
                // Reverses code points, not bytes, because reversing the bytes of a multi-byte
                // character would break its encoding.
                std::u32string cps = pystr::decode(v.asString());
                std::reverse(cps.begin(), cps.end());
                return Value(pystr::encode(cps));
            }
            std::vector<Value> items = toList(v);
            std::reverse(items.begin(), items.end());
            return Value::list(std::move(items));
        };
        t["round"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"precision", "method"}, "round");
            return doRound(v, intArg(a[0], 0, "round"), a[1] ? soft(*a[1]) : "common");
        };
        // The result is plain text without any marker. The escape filter looks only at the text,
        // so when applied after this one it replaces the characters all the same.
        t["safe"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "safe");
            return Value(soft(v));
        };
        t["sort"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"reverse", "case_sensitive", "attribute"}, "sort");
            bool reverse = boolArg(a[0], false);
            bool caseSensitive = boolArg(a[1], false);
            std::vector<std::vector<Value>> keyParts;
            if (a[2] && a[2]->isString()) {
                // A comma separates several sort keys, each with its own path: "a,b.c" gives the
                // paths [a] and [b, c]. Pieces are not trimmed, so a space after the comma becomes
                // part of the name.
                for (auto& piece : pystr::split(a[2]->asString(), std::string(","), -1)) keyParts.push_back(attributeParts(Value(piece)));
            } else if (a[2] && !a[2]->isNone()) {
                keyParts.push_back(attributeParts(*a[2]));
            }
            std::vector<Value> items = toList(v);
            // Keys are computed once per item and stored beside it, so the sort does not repeat
            // path lookups and lowercasing in each comparison.
            std::vector<std::pair<Value, Value>> keyed;
            for (auto& item : items) {
                std::vector<Value> keys;
                if (keyParts.empty()) keys.push_back(caseSensitive ? item : ignoreCase(item));
                for (const auto& parts : keyParts) {
                    Value k = lookupPath(item, parts, std::nullopt);
                    keys.push_back(caseSensitive ? k : ignoreCase(k));
                }
                // A single key is compared directly; several are wrapped in a list, which leaves
                // their combined order to lessThan.
                Value key = keys.size() == 1 ? keys[0] : Value::list(std::move(keys));
                keyed.emplace_back(std::move(key), item);
            }
            std::stable_sort(keyed.begin(), keyed.end(), [reverse](const auto& x, const auto& y) {
                // Swapping the operands keeps the sort stable when descending, so items with equal
                // keys stay in input order.
                return reverse ? lessThan(y.first, x.first) : lessThan(x.first, y.first);
            });
            std::vector<Value> out;
            for (auto& [k, item] : keyed) out.push_back(std::move(item));
            return Value::list(std::move(out));
        };
        t["string"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "string");
            return Value(soft(v));
        };
        t["sum"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"attribute", "start"}, "sum");
            // The start value is also the result for an empty operand. It stands on the left of
            // the first addition, so its type takes part in choosing what "+" does.
            Value total = a[1] ? *a[1] : Value(0);
            auto parts = a[0] ? attributeParts(*a[0]) : std::vector<Value>{};
            for (const auto& item : toList(v)) total = binaryOp(in, "+", total, a[0] ? lookupPath(item, parts, std::nullopt) : item);
            return total;
        };
        t["tojson"] = [](Interpreter& in, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"ensure_ascii", "indent", "separators", "sort_keys"}, "tojson");
            JsonOptions options;
            options.ensureAscii = boolArg(a[0], false);
            if (a[1] && !a[1]->isNone()) {
                const Value& indent = *a[1];
                if (indent.isString()) options.indent = indent.asString();
                else if (indent.isInt() || indent.isBool())
                    options.indent = std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(indent.toInt(), 0, 1000)), ' ');
                else throw Error(ErrorKind::typeError, "indent must be an int or a str");
                // Drops any space after the comma, which would otherwise trail at the end of each
                // indented line. The separators argument is handled afterwards, so an explicit
                // pair overrides this.
                options.itemSeparator = ",";
            }
            if (a[2] && !a[2]->isNone()) {
                if (!a[2]->isList() || a[2]->asList().items.size() != 2 || !a[2]->asList().items[0].isString() ||
                    !a[2]->asList().items[1].isString())
                    throw Error(ErrorKind::typeError, "separators must be a pair of strings");
                options.itemSeparator = a[2]->asList().items[0].asString();
                options.keySeparator = a[2]->asList().items[1].asString();
            }
            options.sortKeys = boolArg(a[3], false);
            // Hands the output limit to the serializer as well; the size of the finished text is
            // checked again below.
            options.maxBytes = in.options().maxOutputBytes;
            std::string json = toJson(v, options);
            in.checkSize(json.size());
            return Value(std::move(json));
        };
        t["trim"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"chars"}, "trim");
            std::optional<std::string> chars;
            // Passing None for chars leaves the option unset, the same as giving no argument.
            if (a[0] && !a[0]->isNone()) chars = soft(*a[0]);
            return Value(pystr::strip(soft(v), chars, pystr::Side::both));
        };
        t["truncate"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"length", "killwords", "end", "leeway"}, "truncate");
            std::int64_t length = intArg(a[0], 255, "truncate");
            bool killwords = boolArg(a[1], false);
            std::string end = a[2] ? soft(*a[2]) : "...";
            std::int64_t leeway = intArg(a[3], 5, "truncate");
            auto endLength = static_cast<std::int64_t>(pystr::length(end));
            // The end marker counts toward length, so this check keeps length - endLength below
            // from going negative. Both are measured in code points, not bytes.
            if (length < endLength) throw Error(ErrorKind::typeError, "expected length >= " + std::to_string(endLength));
            if (leeway < 0) throw Error(ErrorKind::typeError, "expected leeway >= 0");
            std::u32string s = pystr::decode(soft(v));
            // Leeway avoids cutting text that is only slightly too long: with length 10 and leeway
            // 5, text of up to 15 code points comes back whole.
            if (static_cast<std::int64_t>(s.size()) <= length + leeway) return Value(pystr::encode(s));
            std::string head = pystr::encode(s.substr(0, static_cast<std::size_t>(length - endLength)));
            if (killwords) return Value(head + end);
            // Cuts back to the last space so that no word is left half finished. "one two three
            // four" with length 10 has the head "one two" and yields "one...", whereas killwords
            // gives "one two...". A head without a space is kept whole.
            return Value(pystr::rsplit(head, std::string(" "), 1).front() + end);
        };
        t["unique"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            auto a = bindArgs(args, {"case_sensitive", "attribute"}, "unique");
            bool caseSensitive = boolArg(a[0], false);
            auto parts = a[1] ? attributeParts(*a[1]) : std::vector<Value>{};
            std::vector<Value> seen;
            std::vector<Value> out;
            for (const auto& item : toList(v)) {
                Value key = lookupPath(item, parts, std::nullopt);
                if (!caseSensitive) key = ignoreCase(key);
                // Searches the earlier keys with equals, so values need no hash, at the price of
                // time that grows with the square of the number of distinct items. The first item
                // of each key is the one kept: ["a", "A", "b"] gives ["a", "b"].
                if (std::any_of(seen.begin(), seen.end(), [&](const Value& s) { return equals(s, key); })) continue;
                seen.push_back(key);
                out.push_back(item);
            }
            return Value::list(std::move(out));
        };
        t["wordcount"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            bindArgs(args, {}, "wordcount");
            std::int64_t words = 0;
            bool inWord = false;
            for (char32_t c : pystr::decode(soft(v))) {
                bool w = pystr::isAlnumOrUnderscore(c);
                // Counts the places where a run of letters, digits or underscores begins. An
                // apostrophe ends a run, so "it's ok" counts as 3, while "snake_case" is 1.
                if (w && !inWord) ++words;
                inWord = w;
            }
            return Value(words);
        };
        return t;
    }();
    return table;
}

}  // namespace

// Lets a caller test a name without applying the filter, as map does before its loop.
bool isKnownFilter(std::string_view name) { return filterTable().count(std::string(name)) != 0; }

// The name must match a table key exactly, aliases included, and an unknown one throws
// undefinedCall. Filters may call back into this function, as map does; the table is complete by
// then, since an entry can only run after the table has been built.
Value applyFilter(Interpreter& in, const std::string& name, const Value& operand, const CallArgs& args) {
    auto it = filterTable().find(name);
    if (it == filterTable().end()) throw Error(ErrorKind::undefinedCall, "no filter named '" + name + "'");
    return it->second(in, operand, args);
}

}  // namespace jinja::detail
