/*
 * Builds the functions that a template can call without defining them, each wrapped as a named
 * Callable value. makeGlobals returns them in a map, and the interpreter keeps that map apart from
 * the template's own variables. Most entries forward to a helper that checks the arguments and
 * builds the result. Functions that must remember something between calls, such as cycler and
 * joiner, hold it in shared state captured by their lambdas, so it lasts as long as the returned
 * value is in use.
 */
#include <ctime>

#include "builtins.h"
#include "interpreter.h"

namespace jinja::detail {

namespace {

// Jinja's sandbox refuses ranges longer than this.
constexpr std::int64_t maxRange = 100000;

Value function(std::string name, std::function<Value(Interpreter&, CallArgs&)> body) {
    auto callable = std::make_shared<Callable>();
    callable->name = std::move(name);
    callable->call = std::move(body);
    return Value(std::move(callable));
}

// Collects the arguments as integers and then assigns them by count, as Python does: one is the
// stop, two are start and stop, three add the step. The whole list is built at once, which is why
// the length has to be limited first.
Value makeRange(CallArgs& args) {
    if (!args.keyword.empty()) throw Error(ErrorKind::typeError, "range() takes no keyword arguments");
    std::vector<std::int64_t> n;
    for (const auto& v : args.positional) {
        if (!v.isInt() && !v.isBool())
            throw Error(ErrorKind::typeError, "'" + v.typeName() + "' object cannot be interpreted as an integer");
        n.push_back(v.toInt());
    }
    std::int64_t start = 0, stop = 0, step = 1;
    if (n.size() == 1) stop = n[0];
    else if (n.size() == 2) start = n[0], stop = n[1];
    else if (n.size() == 3) start = n[0], stop = n[1], step = n[2];
    else throw Error(ErrorKind::typeError, "range expected 1 to 3 arguments, got " + std::to_string(n.size()));
    if (step == 0) throw Error(ErrorKind::typeError, "range() arg 3 must not be zero");
    // Length computed in floating point so that extreme bounds cannot overflow.
    double span = (static_cast<double>(stop) - static_cast<double>(start)) / static_cast<double>(step);
    // For range(0, 10, 3) the span is 3.33 and the items are 0, 3, 6, 9. range(100000) has a span
    // of exactly 100000 and passes. A step that points away from stop gives a negative span, which
    // passes here and yields an empty list.
    if (span > static_cast<double>(maxRange))
        throw Error(ErrorKind::limitExceeded, "Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
    std::vector<Value> items;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) items.emplace_back(i);
    return Value::list(std::move(items));
}

// Shared by dict() and namespace(). The isNamespace flag is what later lets the interpreter accept
// an assignment such as ns.x = 1, which it refuses on a plain dict.
Value makeDict(Interpreter& in, CallArgs& args, bool isNamespace) {
    auto d = std::make_shared<Dict>();
    d->isNamespace = isNamespace;
    if (isNamespace) in.registerNamespace(d);
    if (args.positional.size() > 1) throw Error(ErrorKind::typeError, "expected at most 1 argument");
    if (!args.positional.empty()) {
        const Value& source = args.positional[0];
        if (source.isDict()) {
            // Copies the entry list, so keys added to the new dict do not appear in the source.
            d->entries = source.asDict().entries;
        } else {
            // Any other source must yield pairs: [["a", 1], ["b", 2]] gives two entries, while an
            // element of one or three parts is an error.
            for (const auto& pair : iterate(source)) {
                std::vector<Value> kv = iterate(pair);
                if (kv.size() != 2) throw Error(ErrorKind::typeError, "dictionary update sequence element has wrong length");
                d->set(kv[0], kv[1]);
            }
        }
    }
    // Keywords are applied after the positional source, so they are set on top of the entries it
    // supplied.
    for (auto& [key, value] : args.keyword) d->set(Value(key), value);
    return Value(std::move(d));
}

// cycler(*items): next() gives the current item and moves on; reset(); current.
Value makeCycler(CallArgs& args) {
    if (args.positional.empty()) throw Error(ErrorKind::typeError, "at least one item has to be provided");
    struct State {
        std::vector<Value> items;
        std::size_t pos = 0;
        // Weak on purpose: the object holds its functions and these hold the state, so a shared
        // pointer back to the object would form a cycle that is never freed.
        std::weak_ptr<Dict> object;
        void publish() const {
            if (auto d = object.lock()) d->set(Value("current"), items[pos]);
        }
    };
    auto state = std::make_shared<State>();
    state->items = args.positional;
    auto object = std::make_shared<Dict>();
    state->object = object;
    object->set(Value("next"), function("next", [state](Interpreter&, CallArgs& a) {
        bindArgs(a, {}, "next");
        Value current = state->items[state->pos];
        // Steps before publishing, so "current" already names the item that the following next()
        // will return. With items a and b, the first next() returns a, sets current to b, and the
        // second wraps pos back to 0. The modulo relies on the check above that there is at least
        // one item.
        state->pos = (state->pos + 1) % state->items.size();
        state->publish();
        return current;
    }));
    object->set(Value("reset"), function("reset", [state](Interpreter&, CallArgs& a) {
        bindArgs(a, {}, "reset");
        state->pos = 0;
        state->publish();
        return Value(nullptr);
    }));
    state->publish();
    return Value(std::move(object));
}

// joiner(sep): "" on the first call, the separator after that.
Value makeJoiner(CallArgs& args) {
    auto a = bindArgs(args, {"sep"}, "joiner");
    std::string separator = a[0] ? a[0]->str() : ", ";
    // The flag lives on the heap because the lambda is not mutable and copies of the callable must
    // agree on whether the first call has happened.
    auto used = std::make_shared<bool>(false);
    return function("joiner", [separator, used](Interpreter&, CallArgs& callArgs) {
        bindArgs(callArgs, {}, "joiner");
        if (!*used) {
            *used = true;
            return Value("");
        }
        return Value(separator);
    });
}

// Formats local time in two passes: the first replaces the directives that the C library does not
// treat as Python does, the second hands the rest to std::strftime.
std::string strftime(const std::string& format, std::chrono::system_clock::time_point when, const Interpreter& in) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
    // The remainder keeps the sign of the time, so before the epoch it can be negative; -1 becomes
    // 999999, which keeps %f at six digits.
    if (micros < 0) micros += 1000000;
    std::tm local{};
    localtime_r(&seconds, &local);
    // Python's naive datetime: %f is microseconds, %z and %Z are empty.
    std::string expanded;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            char spec = format[i + 1];
            if (spec == 'f') {
                char buf[8];
                std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(micros));
                expanded += buf;
                ++i;
                continue;
            }
            if (spec == 'z' || spec == 'Z') {
                ++i;
                continue;
            }
            // Other directives are copied as a pair, so the second character is not read as the
            // start of a new one. In "%%f" the "%%" is consumed together and the f stays plain
            // text.
            expanded += format[i];
            expanded += spec;
            ++i;
            continue;
        }
        expanded += format[i];
    }
    // A format such as "%z" expands to nothing. std::strftime would then return 0, which the loop
    // below takes as a buffer that is too small.
    if (expanded.empty()) return "";
    std::string out(expanded.size() * 4 + 64, '\0');
    while (true) {
        // The buffer doubles until the text fits, and this check ends the growth with
        // limitExceeded once the buffer passes the output limit.
        in.checkSize(out.size());
        std::size_t n = std::strftime(out.data(), out.size(), expanded.c_str(), &local);
        if (n > 0) {
            out.resize(n);
            return out;
        }
        out.resize(out.size() * 2);
    }
}

}  // namespace

std::unordered_map<std::string, Value> makeGlobals(Interpreter&) {
    std::unordered_map<std::string, Value> g;
    g["range"] = function("range", [](Interpreter&, CallArgs& args) { return makeRange(args); });
    g["dict"] = function("dict", [](Interpreter& in, CallArgs& args) { return makeDict(in, args, false); });
    g["namespace"] = function("namespace", [](Interpreter& in, CallArgs& args) { return makeDict(in, args, true); });
    g["cycler"] = function("cycler", [](Interpreter&, CallArgs& args) { return makeCycler(args); });
    g["joiner"] = function("joiner", [](Interpreter&, CallArgs& args) { return makeJoiner(args); });
    // The return type is spelled out because the body only throws and gives the compiler nothing
    // to deduce a Value from.
    g["raise_exception"] = function("raise_exception", [](Interpreter&, CallArgs& args) -> Value {
        auto a = bindArgs(args, {"message"}, "raise_exception");
        throw Error(ErrorKind::raised, a[0] ? a[0]->str() : "");
    });
    g["strftime_now"] = function("strftime_now", [](Interpreter& in, CallArgs& args) {
        auto a = bindArgs(args, {"format"}, "strftime_now");
        if (!a[0] || !a[0]->isString()) throw Error(ErrorKind::typeError, "strftime_now() argument must be str");
        // The caller can supply a clock through the options, which makes the rendered time
        // reproducible; otherwise the system clock is read on each call.
        auto now = in.options().now ? in.options().now() : std::chrono::system_clock::now();
        return Value(strftime(a[0]->asString(), now, in));
    });
    return g;
}

}  // namespace jinja::detail
