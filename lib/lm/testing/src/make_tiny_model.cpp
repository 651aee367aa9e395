// make-tiny-model: writes a deterministic small model folder (see
// lm/testing/tiny_model.h) for tests and benchmarks.

#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "lm/testing/tiny_model.h"

namespace {

constexpr const char* kUsage =
    "usage: make-tiny-model <folder> [--arch granite|llama] [--dtype f32|f16|bf16|q8|q4]\n"
    "         [--group-size N] [--shards N] [--no-chat-template] [--mixed-precision]\n"
    "         [--tied | --untied] [--layers N] [--hidden N] [--intermediate N] [--heads N]\n"
    "         [--kv-heads N] [--vocab N] [--context N] [--seed N]\n";

long long parseNumber(const std::string& flag, const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        throw std::invalid_argument(flag + " needs a non-negative whole number, got \"" + text + "\"");
    return value;
}

lm::testing::TinyModelOptions parseOptions(int argc, char** argv, std::string& folder) {
    using lm::testing::TinyModelOptions;
    TinyModelOptions options;
    const std::map<std::string, std::function<void(const std::string&, const std::string&)>> withValue{
        {"--arch", [&](auto&, auto& v) { options.architecture = lm::testing::parseTinyArchitecture(v); }},
        {"--dtype", [&](auto&, auto& v) { options.format = lm::testing::parseTinyWeightFormat(v); }},
        {"--group-size", [&](auto& f, auto& v) { options.groupSize = static_cast<int>(parseNumber(f, v)); }},
        {"--shards", [&](auto& f, auto& v) { options.shards = static_cast<int>(parseNumber(f, v)); }},
        {"--layers", [&](auto& f, auto& v) { options.layers = static_cast<int>(parseNumber(f, v)); }},
        {"--hidden", [&](auto& f, auto& v) { options.hidden = static_cast<int>(parseNumber(f, v)); }},
        {"--intermediate", [&](auto& f, auto& v) { options.intermediate = static_cast<int>(parseNumber(f, v)); }},
        {"--heads", [&](auto& f, auto& v) { options.heads = static_cast<int>(parseNumber(f, v)); }},
        {"--kv-heads", [&](auto& f, auto& v) { options.kvHeads = static_cast<int>(parseNumber(f, v)); }},
        {"--vocab", [&](auto& f, auto& v) { options.vocabulary = static_cast<int>(parseNumber(f, v)); }},
        {"--context", [&](auto& f, auto& v) { options.contextLength = static_cast<int>(parseNumber(f, v)); }},
        {"--seed", [&](auto& f, auto& v) { options.seed = static_cast<std::uint64_t>(parseNumber(f, v)); }},
    };
    const std::map<std::string, std::function<void()>> switches{
        {"--no-chat-template", [&] { options.chatTemplate = false; }},
        {"--mixed-precision", [&] { options.mixedPrecisionLayer = true; }},
        {"--tied", [&] { options.tiedEmbeddings = true; }},
        {"--untied", [&] { options.tiedEmbeddings = false; }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (const auto found = switches.find(argument); found != switches.end()) {
            found->second();
        } else if (const auto flag = withValue.find(argument); flag != withValue.end()) {
            if (i + 1 >= argc) throw std::invalid_argument(argument + " needs a value");
            flag->second(argument, argv[++i]);
        } else if (argument.starts_with("--") || !folder.empty()) {
            throw std::invalid_argument("unexpected argument \"" + argument + "\"");
        } else {
            folder = argument;
        }
    }
    if (folder.empty()) throw std::invalid_argument("no output folder given");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    lm::testing::TinyModelOptions options;
    try {
        options = parseOptions(argc, argv, folder);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-tiny-model: %s\n%s", error.what(), kUsage);
        return 2;
    }
    try {
        lm::testing::writeTinyModel(folder, options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-tiny-model: %s\n", error.what());
        return 1;
    }
    return 0;
}
