/*
 * Builds the client's default options from environment variables, the home folder and the token
 * file. optionsFromEnvironment settles each setting on its own, from the most specific source to
 * the most general, and small helpers treat empty variables as unset and strip blanks from tokens.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "hub/client.h"

namespace hub {
namespace {

// An empty variable counts as unset, as an empty path or token means nothing.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::filesystem::path homeFolder() {
    if (auto home = variable("HOME")) return *home;
    // The password database is asked only when HOME is unset or empty; the root folder is the last
    // resort.
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

std::filesystem::path expandTilde(const std::string& path) {
    if (path == "~") return homeFolder();
    // Drops the slash too, as joining an absolute path would discard the home folder. "~/models"
    // becomes a folder under home, while "~other/models" stays as written.
    if (path.starts_with("~/")) return homeFolder() / path.substr(2);
    return path;
}

std::string trimmed(std::string text) {
    // Taking unsigned char matters: isspace is undefined for negative char values.
    const auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), isBlank));
    // The base of the reverse iterator points just past the last non-blank character, so only the
    // tail is erased.
    text.erase(std::find_if_not(text.rbegin(), text.rend(), isBlank).base(), text.end());
    return text;
}

// The standard client's reading of a boolean variable.
bool isTrue(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string upper = *value;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // "true" and "Yes" count as set; "0", "2" and "y" do not.
    return upper == "1" || upper == "ON" || upper == "YES" || upper == "TRUE";
}

std::optional<std::string> tokenFrom(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string token = trimmed({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace

ClientOptions optionsFromEnvironment() {
    ClientOptions options;
    const std::optional<std::string> hfHome = variable("HF_HOME");
    if (auto cache = variable("HF_HUB_CACHE")) {
        options.cacheDir = expandTilde(*cache);
    } else if (hfHome) {
        options.cacheDir = std::filesystem::path(*hfHome) / "hub";
    } else if (variable("APP_SANDBOX_CONTAINER_ID")) {
        options.cacheDir = homeFolder() / "Library" / "Caches" / "huggingface" / "hub";
    } else {
        options.cacheDir = homeFolder() / ".cache" / "huggingface" / "hub";
    }

    if (auto endpoint = variable("HF_ENDPOINT")) {
        while (endpoint->ends_with('/')) endpoint->pop_back();
        options.endpoint = *endpoint;
    }

    // A token of blanks only is treated as unset and falls through to the file.
    if (auto token = variable("HF_TOKEN"); token && !trimmed(*token).empty()) {
        options.token = trimmed(*token);
    } else {
        const std::filesystem::path home =
            hfHome ? std::filesystem::path(*hfHome) : homeFolder() / ".cache" / "huggingface";
        // A missing, unreadable or blank file leaves the token empty, and that is not an error.
        options.token = tokenFrom(home / "token");
    }

    options.offline = isTrue(variable("HF_HUB_OFFLINE"));
    return options;
}

}  // namespace hub
