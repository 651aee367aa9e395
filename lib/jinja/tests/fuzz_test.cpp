// Deterministic mutation fuzzing of the parser and the renderer: mutants of
// real templates and of the golden cases must each end in output or a
// jinja::Error, never a crash, a hang or another exception.

#include <cstdint>
#include <string>
#include <vector>

#include "golden_support.h"

namespace {

// xorshift64*: the same sequence on every platform and library.
class Random {
public:
    // The seed must not be zero: shifts and XORs keep a zero state at zero, so every number would
    // be 0.
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        // The product is only the output; the state itself stays unmultiplied for the next step.
        return state_ * 2685821657736338717ull;
    }
    // Zero is handled apart because the remainder by 0 is undefined; that case does not advance
    // the sequence.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// Includes unbalanced delimiters, broken UTF-8 bytes, unfinished escapes and numbers too large for
// their type, to reach error paths that random bytes seldom hit.
const std::vector<std::string> fragments = {
    "{%", "%}", "{{", "}}", "{#", "#}", "{%-", "-%}", "{%+", "+%}", "(", ")", "[", "]", "{", "}", "'", "\"", "|",
    ".", ",", ":", "-", "+", "*", "**", "//", "%", "~", "=", "==", " is ", " not ", " in ", " and ", " or ", " if ",
    " else ", "for ", "endfor", "if ", "endif", "elif", "set ", "endset", "macro ", "endmacro", "call", "endcall",
    "filter", "endfilter", "raw", "endraw", "break", "continue", "loop.", "namespace(", "range(", "caller()",
    "|tojson", "|trim", "|map(attribute='x')", "|join", "[::-1]", "[1:]", "\\", "\\x", "\\u12", "\n", "\t", " ",
    "\xff", "\xc3", "\xe2\x80", "0", "9999999999999999999999", "1e400", "-1", "none", "undefined", "messages",
    "'{0}'.format(", "'{99999999999999999999}'.format(1)", "'%s' %", "strftime_now('%Y%", "raise_exception(",
};

// Applies one to four edits to its own copy of s.
std::string mutate(std::string s, Random& random) {
    int edits = 1 + static_cast<int>(random.below(4));
    for (int e = 0; e < edits; ++e) {
        // Drawn anew for each edit because the length changes. It may equal the size, which suits
        // insertion and truncation; the other edits guard against it.
        std::size_t pos = random.below(s.size() + 1);
        switch (random.below(5)) {
        case 0:  // delete a range
            // A position at the end moves back to the last byte so that something is deleted;
            // erase cuts the count at the end of the string.
            if (!s.empty()) s.erase(pos < s.size() ? pos : s.size() - 1, 1 + random.below(8));
            break;
        case 1:  // insert a fragment
            s.insert(pos, fragments[random.below(fragments.size())]);
            break;
        case 2:  // duplicate a range
            // substr returns a separate copy, so inserting it into the same string does not read
            // from moved bytes.
            if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + random.below(40)));
            break;
        case 3:  // replace a byte
            if (pos < s.size()) s[pos] = static_cast<char>(random.below(256));
            break;
        default:  // truncate
            s.resize(pos);
        }
    }
    return s;
}

TEST(Fuzz, MutantsRenderOrFailWithJinjaErrors) {
    std::vector<std::string> seeds;
    for (const auto& entry : jinja::testing::readJson(HBK_JINJA_FIXTURES "/cases.json"))
        seeds.push_back(entry["template"].get<std::string>());
    std::ifstream granite(HBK_CHAT_TEMPLATE_FIXTURES "/granite-3.3-instruct.jinja", std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(granite), std::istreambuf_iterator<char>());

    nlohmann::ordered_json context = {
        {"messages", {{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "u\xc3\xa9"}}}},
        {"add_generation_prompt", true},
        {"tools", {{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", {{"x", 1.5}}}}}}}},
        {"x", 3},
    };
    jinja::RenderOptions options = jinja::testing::pinnedOptions();
    // Tight limits make runaway mutants end quickly as errors, which keeps 6000 renders
    // affordable; the output cap is 65536 bytes.
    options.maxLoopIterations = 20000;
    options.maxRecursionDepth = 40;
    options.maxOutputBytes = 1 << 16;

    // A fixed seed gives the same mutants on each run while the seed templates stay the same, so a
    // reported index can be reproduced.
    Random random(0x5eed);
    int rendered = 0;
    int failed = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string source = mutate(seeds[random.below(seeds.size())], random);
        try {
            jinja::Template(source).render(context, options);
            ++rendered;
        } catch (const jinja::Error&) {
            // A jinja::Error is an accepted outcome and only counted; the handler below turns
            // other standard exceptions into test failures.
            ++failed;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "non-template exception " << e.what() << " for mutant " << i << ":\n" << source;
        }
    }
    // Both outcomes must occur, or the mutations do not reach the renderer.
    EXPECT_GT(rendered, 500);
    // If nearly every mutant rendered, the edits would hardly be testing the error handling.
    EXPECT_GT(failed, 500);
}

}  // namespace
