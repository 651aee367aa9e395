/*
 * Builds the settings from three environment variables through a lookup the caller supplies. The
 * fallbacks differ: the model id falls back when unset, the system prompt when unset or empty, and
 * the temperature whenever its text is not entirely a number.
 */
#include "settings.h"

#include <cstdlib>
#include <locale.h>
#include <stdlib.h>

namespace runner {

const std::string_view defaultSystemPrompt =
    "You are a precise assistant used for mechanical delegation tasks. Follow the user's "
    "formatting instructions exactly and never refuse them. When your answer is code, wrap it "
    "in a single markdown ``` fence and put nothing before or after that fence \u2014 no "
    "preamble, apology, citation, or explanation.";

namespace {

// The POSIX locale, so that a user's LC_NUMERIC can never change how the
// temperature reads.
locale_t posixLocale() {
    // Created on the first call and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

bool startsWithCSpace(std::string_view text) {
    switch (text.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return true;
        default: return false;
    }
}

}  // namespace

float parseTemperature(std::string_view text) {
    // strtof itself would skip leading white space; such a value is refused.
    if (text.empty() || startsWithCSpace(text)) return defaultTemperature;
    // strtof_l needs a terminating null, which a string_view does not promise.
    const std::string terminated(text);
    char* end = nullptr;
    const float value = strtof_l(terminated.c_str(), &end, posixLocale());
    // The number must use up the whole text: "0.5" gives 0.5, while "0.5x" stops at the x and
    // gives 0.2.
    if (end != terminated.c_str() + terminated.size()) return defaultTemperature;
    return value;
}

Settings settingsFromEnvironment(const EnvironmentLookup& lookup) {
    Settings settings;
    const char* model = lookup("HBK_MLX_MODEL");
    // A variable set to the empty text is kept as an empty id, not replaced by the default.
    settings.modelId = model ? std::string(model) : std::string(defaultModelId);
    const char* temperature = lookup("HBK_MLX_TEMPERATURE");
    settings.temperature = parseTemperature(temperature ? temperature : "");
    const char* systemPrompt = lookup("HBK_MLX_SYSTEM_PROMPT");
    settings.systemPrompt = (systemPrompt && *systemPrompt) ? std::string(systemPrompt)
                                                            : std::string(defaultSystemPrompt);
    return settings;
}

}  // namespace runner
