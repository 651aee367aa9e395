// What callers rely on beyond the rendered text: error kinds, lines and
// messages, and templates that are parsed once and rendered many times.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "jinja/jinja.h"

namespace {

// Returns a copy of the error that rendering raised. If nothing is thrown, it records a test
// failure and still returns an error object, so the caller's remaining checks run.
jinja::Error errorOf(const std::string& source, const nlohmann::ordered_json& context = nlohmann::ordered_json::object()) {
    try {
        jinja::Template(source).render(context);
    } catch (const jinja::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error for " << source;
    return jinja::Error(jinja::ErrorKind::syntax, "none");
}

TEST(Api, RaiseExceptionCarriesTheTemplatesMessageAndLine) {
    // The call sits on the third source line, inside a loop and a condition opened on earlier
    // lines; the reported line must be that of the call.
    auto e = errorOf("{% for m in messages %}\n{% if m.role == 'tool' %}\n{{ raise_exception('Unsupported role: ' ~ m.role) }}\n{% endif %}{% endfor %}",
                     {{"messages", {{{"role", "tool"}}}}});
    EXPECT_EQ(e.kind(), jinja::ErrorKind::raised);
    EXPECT_EQ(e.message(), "Unsupported role: tool");
    EXPECT_EQ(e.line(), 3);
    EXPECT_NE(std::string(e.what()).find("Unsupported role: tool"), std::string::npos);
}

TEST(Api, RuntimeAndSyntaxErrorsNameTheirLine) {
    struct Case {
        std::string source;
        jinja::ErrorKind kind;
        int line;
    };
    const std::vector<Case> cases = {
        {"ok\n{{ nosuch() }}", jinja::ErrorKind::undefinedCall, 2},
        {"a\nb\n{{ missing.attr }}", jinja::ErrorKind::undefinedValue, 3},
        {"{% set x = 1 %}\n\n\n{{ x + 'a' }}", jinja::ErrorKind::typeError, 4},
        {"{% set l = [] %}\n{{ l.append(1) }}", jinja::ErrorKind::unsafe, 2},
        {"line\n{% if %}", jinja::ErrorKind::syntax, 2},
        {"{% for x in y %}\n\n", jinja::ErrorKind::syntax, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto e = errorOf(c.source);
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_EQ(e.line(), c.line) << e.what();
    }
}

TEST(Api, OneTemplateRendersManyContextsAtOnce) {
    const jinja::Template tmpl("{% for m in messages %}<{{ m.role }}>{{ m.content | trim }}{% endfor %}");
    auto contextFor = [](int i) {
        return nlohmann::ordered_json{{"messages", {{{"role", "user"}, {"content", " n" + std::to_string(i) + " "}}}}};
    };
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // t is captured by value because the loop goes on changing it; the shared template is
            // const. Distinct contexts per thread would expose state leaking between renders.
            for (int round = 0; round < 50; ++round) results[t] = tmpl.render(contextFor(t));
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(results[t], "<user>n" + std::to_string(t));
}

TEST(Api, ContextKeysBecomeVariablesAndTheClockIsInjected) {
    jinja::RenderOptions options;
    // This is 365 days after the epoch, the start of 1971 in UTC. A local zone behind UTC still
    // shows 1970, so both years pass.
    options.now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365)); };
    jinja::Template tmpl("{{ bos_token }}{{ strftime_now('%Y') }}|{{ missing }}|");
    std::string year = tmpl.render({{"bos_token", "<s>"}}, options).substr(3, 4);
    EXPECT_TRUE(year == "1970" || year == "1971") << year;
    // With an array as context bos_token is undefined and prints nothing, so the output begins
    // with the year's "1".
    EXPECT_EQ(tmpl.render(nlohmann::ordered_json::array(), options).substr(0, 1), "1");
}

}  // namespace
