// Templates are downloaded code: every render ends, within its limits, with
// output or an Error — never a crash or an unbounded run.

#include <gtest/gtest.h>

#include <string>

#include "jinja/jinja.h"

namespace {

using jinja::ErrorKind;

// Both parsing and rendering happen inside the try, so errors from either stage are reported by
// kind. A template that renders records a non-fatal failure here, so the test fails even where the
// caller expects the syntax kind returned as filler.
jinja::ErrorKind renderError(const std::string& source, const jinja::RenderOptions& options = {}) {
    try {
        jinja::Template(source).render(nlohmann::ordered_json::object(), options);
    } catch (const jinja::Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "rendered without error: " << source;
    return ErrorKind::syntax;
}

TEST(Limits, LoopIterationsAreCountedOverTheWholeRender) {
    jinja::RenderOptions options;
    options.maxLoopIterations = 1000;
    // The inner loops run 30 * 40 = 1200 times in total though no single loop passes 40, so this
    // fails only if the count carries over from loop to loop. The second template stays under 1000
    // even with the outer passes counted: 900 + 30 = 930.
    EXPECT_EQ(renderError("{% for i in range(30) %}{% for j in range(40) %}{% endfor %}{% endfor %}", options),
              ErrorKind::limitExceeded);
    EXPECT_EQ(jinja::Template("{% for i in range(30) %}{% for j in range(30) %}{% endfor %}{% endfor %}ok")
                  .render({}, options),
              "ok");
}

TEST(Limits, RecursionDepthStopsRunawayMacros) {
    EXPECT_EQ(renderError("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"), ErrorKind::limitExceeded);
    jinja::RenderOptions options;
    options.maxRecursionDepth = 10;
    const std::string countdown = "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{% endif %}{{ n }}{% endmacro %}";
    // f(8) nests nine calls, f(8) down to f(0), which fits a depth of 10. Each call prints n after
    // its inner call returns, hence the ascending digits. f(12) would need thirteen.
    EXPECT_EQ(jinja::Template(countdown + "{{ f(8) }}").render({}, options), "012345678");
    EXPECT_EQ(renderError(countdown + "{{ f(12) }}", options), ErrorKind::limitExceeded);
}

TEST(Limits, DeepRecursionInsideDeepExpressionsStaysOnTheStack) {
    std::string deep = "n";
    // Each pass adds a parenthesis and an addition around the argument, so every macro call also
    // nests a deep expression. With the call limit raised to 100000, the error has to come before
    // that nesting exhausts the native stack.
    for (int i = 0; i < 100; ++i) deep = "(" + deep + " + 0)";  // 200 levels deep
    jinja::RenderOptions options;
    options.maxRecursionDepth = 100000;
    EXPECT_EQ(renderError("{% macro f(n) %}{{ f(" + deep + " + 1) }}{% endmacro %}{{ f(0) }}", options),
              ErrorKind::limitExceeded);
}

TEST(Limits, OutputSizeCoversTextBlockCapturesAndBuiltStrings) {
    jinja::RenderOptions options;
    options.maxOutputBytes = 1000;
    EXPECT_EQ(renderError("{% for i in range(200) %}0123456789{% endfor %}", options), ErrorKind::limitExceeded);
    EXPECT_EQ(renderError("{% set x %}{% for i in range(200) %}0123456789{% endfor %}{% endset %}", options),
              ErrorKind::limitExceeded);
    EXPECT_EQ(renderError("{% set x = 'a' * 5000 %}", options), ErrorKind::limitExceeded);
    // The string starts at 2 bytes and doubles each pass, so the ninth pass would make 1024 bytes,
    // over the limit of 1000, although nothing is ever printed.
    EXPECT_EQ(renderError("{% set ns = namespace(s='ab') %}{% for i in range(20) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
                          options),
              ErrorKind::limitExceeded);
    EXPECT_EQ(renderError("{{ [1] * 100000000 }}"), ErrorKind::limitExceeded);
}

TEST(Limits, ValuesThatShareThemselvesCannotBlowUp) {
    jinja::RenderOptions options;
    options.maxOutputBytes = 100000;
    options.maxLoopIterations = 100000;
    const std::string doubling = "{% set ns = namespace(a=[1]) %}{% for i in range(60) %}";
    // Each pass wraps two references to the same list, so 60 passes build few objects, yet
    // printing them would visit 2^60 leaves.
    EXPECT_EQ(renderError(doubling + "{% set ns.a = [ns.a, ns.a] %}{% endfor %}{{ ns.a }}", options),
              ErrorKind::limitExceeded);
    EXPECT_EQ(renderError(doubling + "{% set ns.a = [ns.a, ns.a] %}{% endfor %}{{ ns.a | tojson }}", options),
              ErrorKind::limitExceeded);
    // Concatenation really copies the elements: the seventeenth doubling would give 131072, above
    // both limits of 100000.
    EXPECT_EQ(renderError(doubling + "{% set ns.a = ns.a + ns.a %}{% endfor %}", options), ErrorKind::limitExceeded);
    EXPECT_EQ(jinja::Template(doubling + "{% set ns.a = [ns.a, ns.a] %}{% endfor %}{{ ns.a == ns.a }}").render({}), "True");
}

TEST(Limits, LongOperatorChainsAreRefusedAtParseTime) {
    std::string chain = "{{ 1";
    // The chain is well-formed, so the syntax error can only come from a bound on its length or
    // depth.
    for (int i = 0; i < 100000; ++i) chain += " + 1";
    chain += " }}";
    EXPECT_EQ(renderError(chain), ErrorKind::syntax);
    std::string parens(5000, '(');
    EXPECT_EQ(renderError("{{ " + parens + "1 }}"), ErrorKind::syntax);
    std::string blocks;
    for (int i = 0; i < 5000; ++i) blocks += "{% if true %}";
    EXPECT_EQ(renderError(blocks), ErrorKind::syntax);
}

TEST(Limits, SelfContainingNamespaceIsRefusedNotOverflowed) {
    EXPECT_EQ(renderError("{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}"), ErrorKind::limitExceeded);
    EXPECT_EQ(renderError("{% set ns = namespace() %}{% set ns.me = [ns] %}{{ [ns] | tojson }}"), ErrorKind::typeError);
}

}  // namespace
