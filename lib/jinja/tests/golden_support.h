#pragma once
// Shared by the golden tests: reading the committed goldens and comparing a
// render with what Jinja2 produced.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jinja/jinja.h"

namespace jinja::testing {

inline nlohmann::ordered_json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return nlohmann::ordered_json::parse(in);
}

// The clock the goldens were rendered with: 2026-03-05 14:07:09.123456 local time.
inline RenderOptions pinnedOptions() {
    RenderOptions options;
    options.now = [] {
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = 14;
        tm.tm_min = 7;
        tm.tm_sec = 9;
        tm.tm_isdst = -1;
        auto seconds = std::chrono::system_clock::from_time_t(std::mktime(&tm));
        return seconds + std::chrono::microseconds(123456);
    };
    return options;
}

// The kinds an exception class of Jinja2 / Python may correspond to.
inline std::set<ErrorKind> kindsFor(const std::string& pythonError) {
    if (pythonError == "TemplateSyntaxError" || pythonError == "TemplateAssertionError" || pythonError == "SyntaxError")
        return {ErrorKind::syntax};
    if (pythonError == "UndefinedError") return {ErrorKind::undefinedValue, ErrorKind::undefinedCall};
    if (pythonError == "SecurityError") return {ErrorKind::unsafe};
    if (pythonError == "TemplateError") return {ErrorKind::raised};
    if (pythonError == "OverflowError") return {ErrorKind::limitExceeded};
    return {ErrorKind::typeError};
}

// Renders `source` with `context` and checks it against a golden entry
// ({"output": ...} or {"error": class, "line": n}).
inline void expectGolden(const std::string& source, const nlohmann::ordered_json& context,
                         const nlohmann::ordered_json& golden) {
    if (golden.contains("output")) {
        try {
            EXPECT_EQ(Template(source).render(context, pinnedOptions()), golden["output"].get<std::string>());
        } catch (const Error& e) {
            ADD_FAILURE() << "unexpected error: " << e.what();
        }
        return;
    }
    std::string expected = golden["error"].get<std::string>();
    try {
        std::string output = Template(source).render(context, pinnedOptions());
        ADD_FAILURE() << "expected " << expected << ", rendered: " << output;
    } catch (const Error& e) {
        EXPECT_TRUE(kindsFor(expected).count(e.kind())) << "expected " << expected << ", got: " << e.what();
        if (golden.contains("line") && golden["line"].is_number()) {
            EXPECT_EQ(e.line(), golden["line"].get<int>()) << e.what();
        }
    }
}

}  // namespace jinja::testing
