#pragma once
// The runner's process-wide values, read once from the environment at start.

#include <functional>
#include <string>
#include <string_view>

namespace runner {

inline constexpr std::string_view defaultModelId = "mlx-community/granite-3.3-8b-instruct-8bit";
inline constexpr float defaultTemperature = 0.2f;
extern const std::string_view defaultSystemPrompt;

inline constexpr std::string_view requestEndMarker = "<<<HBK_MLX_REQUEST_END>>>";
inline constexpr std::string_view responseEndMarker = "<<<HBK_MLX_RESPONSE_END>>>";

struct Settings {
    std::string modelId;
    float temperature = defaultTemperature;
    std::string systemPrompt;
};

// The value of an environment variable, or null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// HBK_MLX_MODEL, HBK_MLX_TEMPERATURE and HBK_MLX_SYSTEM_PROMPT, with their
// fallbacks.
Settings settingsFromEnvironment(const EnvironmentLookup& lookup);

// The whole text as one number the way strtof reads it in the POSIX locale;
// anything else (empty, leading white space, leftover characters) gives
// `defaultTemperature`.
float parseTemperature(std::string_view text);

}  // namespace runner
