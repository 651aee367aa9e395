/*
 * Writes a Value tree as JSON text. An Encoder walks the tree depth first and appends to one
 * string; each recursive call carries its nesting level, which both bounds the depth and sets the
 * indentation. Strings and dict keys share the same escaping. Failures leave as Error exceptions,
 * so the caller never receives partial text.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "builtins.h"
#include "pystr.h"

namespace jinja::detail {

namespace {

// Python raises RecursionError long before this; cycles through a namespace end here.
constexpr int maxJsonDepth = 512;

void appendString(std::string& out, std::string_view s, bool ensureAscii) {
    out += '"';
    auto hex4 = [&out](unsigned v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
        out += buf;
    };
    // Returns false when the character needs no escape and nothing was written; the caller then
    // appends it itself.
    auto escapeAscii = [&](char32_t c) -> bool {
        switch (c) {
        case U'"': out += "\\\""; return true;
        case U'\\': out += "\\\\"; return true;
        case U'\n': out += "\\n"; return true;
        case U'\r': out += "\\r"; return true;
        case U'\t': out += "\\t"; return true;
        case U'\b': out += "\\b"; return true;
        case U'\f': out += "\\f"; return true;
        default:
            if (c < 0x20) {
                hex4(static_cast<unsigned>(c));
                return true;
            }
            return false;
        }
    };
    if (!ensureAscii) {
        for (char ch : s) {
            auto c = static_cast<unsigned char>(ch);
            if (c >= 0x80 || !escapeAscii(c)) out += ch;
        }
    } else {
        for (char32_t c : pystr::decode(s)) {
            if (c < 0x80) {
                if (!escapeAscii(c)) out += static_cast<char>(c);
            } else if (c < 0x10000) {
                hex4(static_cast<unsigned>(c));
            } else {
                // Code points above 0xFFFF need a surrogate pair: U+1F600 gives v = 0xF600, so the
                // high half is 0xD800 + 0x3D = 0xD83D and the low half 0xDC00 + 0x200 = 0xDE00.
                char32_t v = c - 0x10000;
                hex4(0xD800 + static_cast<unsigned>(v >> 10));
                hex4(0xDC00 + static_cast<unsigned>(v & 0x3FF));
            }
        }
    }
    out += '"';
}

// floatRepr would print "nan" and "inf"; Python's json module spells these NaN and Infinity.
std::string floatJson(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return floatRepr(d);
}

[[noreturn]] void notSerializable(const Value& v) {
    throw Error(ErrorKind::typeError, "Object of type " + v.typeName() + " is not JSON serializable");
}

// Keeps a reference to the options, which must outlive it. One encoder serves one run, because run
// moves the text out.
class Encoder {
public:
    explicit Encoder(const JsonOptions& options) : o_(options) {}

    std::string run(const Value& v) {
        encode(v, 0);
        return std::move(out_);
    }

private:
    const JsonOptions& o_;
    std::string out_;

    // Dereferences o_.indent, so callers test it first.
    void newline(int level) {
        out_ += '\n';
        for (int i = 0; i < level; ++i) out_ += *o_.indent;
    }

    // Distinct keys may give the same text: 1 and "1" are both written as "1", and both entries
    // stay in the output.
    std::string keyText(const Value& k) {
        switch (k.type()) {
        case Value::Type::string: return k.asString();
        case Value::Type::boolean: return k.asBool() ? "true" : "false";
        case Value::Type::none: return "null";
        case Value::Type::integer: return std::to_string(k.asInt());
        case Value::Type::floating: return floatJson(k.asFloat());
        default:
            throw Error(ErrorKind::typeError, "keys must be str, int, float, bool or None, not " + k.typeName());
        }
    }

    void encode(const Value& v, int level) {
        if (level > maxJsonDepth) throw Error(ErrorKind::limitExceeded, "value nested too deeply for tojson");
        // Tested before each value is written, which stops wide or repeatedly shared structures
        // that stay shallow.
        if (out_.size() > o_.maxBytes)
            throw Error(ErrorKind::limitExceeded, "JSON longer than " + std::to_string(o_.maxBytes) + " bytes");
        switch (v.type()) {
        case Value::Type::none: out_ += "null"; return;
        case Value::Type::boolean: out_ += v.asBool() ? "true" : "false"; return;
        case Value::Type::integer: out_ += std::to_string(v.asInt()); return;
        case Value::Type::floating: out_ += floatJson(v.asFloat()); return;
        case Value::Type::string: appendString(out_, v.asString(), o_.ensureAscii); return;
        case Value::Type::list: {
            const auto& items = v.asList().items;
            if (items.empty()) {
                out_ += "[]";
                return;
            }
            out_ += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out_ += o_.itemSeparator;
                if (o_.indent) newline(level + 1);
                encode(items[i], level + 1);
            }
            // The closing bracket sits at the parent's level. Empty lists returned earlier, so
            // they stay "[]" even with an indent.
            if (o_.indent) newline(level);
            out_ += ']';
            return;
        }
        case Value::Type::dict: {
            if (v.asDict().isNamespace) notSerializable(v);
            // Sorting pointers leaves the dict's own order untouched and copies no values.
            std::vector<const std::pair<Value, Value>*> entries;
            for (const auto& e : v.asDict().entries) entries.push_back(&e);
            if (entries.empty()) {
                out_ += "{}";
                return;
            }
            // Keys are compared as values, not as text, so 2 sorts before 10. Keys that lessThan
            // cannot order, such as 1 and "a", make it throw.
            if (o_.sortKeys)
                std::stable_sort(entries.begin(), entries.end(),
                                 [](const auto* a, const auto* b) { return lessThan(a->first, b->first); });
            out_ += '{';
            bool first = true;
            for (const auto* e : entries) {
                if (!first) out_ += o_.itemSeparator;
                first = false;
                if (o_.indent) newline(level + 1);
                appendString(out_, keyText(e->first), o_.ensureAscii);
                out_ += o_.keySeparator;
                encode(e->second, level + 1);
            }
            if (o_.indent) newline(level);
            out_ += '}';
            return;
        }
        // Undefined values and callables end here.
        default: notSerializable(v);
        }
    }
};

}  // namespace

std::string toJson(const Value& value, const JsonOptions& options) { return Encoder(options).run(value); }

}  // namespace jinja::detail
