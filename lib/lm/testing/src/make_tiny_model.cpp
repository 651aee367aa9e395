// make-tiny-model: writes a deterministic small model folder (see
// lm/testing/tiny_model.h) for tests and benchmarks.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "lm/testing/tiny_model.h"

namespace {

// Printed for argument errors only; a failure while writing prints just its message.
constexpr const char* kUsage =
    "usage: make-tiny-model <folder> [--arch granite|llama|mistral|qwen2|qwen3]\n"
    "         [--dtype f32|f16|bf16|q8|q4]\n"
    "         [--group-size N] [--shards N] [--no-chat-template] [--mixed-precision]\n"
    "         [--tied | --untied] [--layers N] [--hidden N] [--intermediate N] [--heads N]\n"
    "         [--kv-heads N] [--vocab N] [--context N] [--seed N]\n";

}  // namespace

int main(int argc, char** argv) {
    lm::testing::TinyModelOptions options;
    const std::string folder = argc > 1 ? argv[1] : "";
    try {
        // Without a folder argument, argv + 2 would lie beyond argv + argc, so this check has to
        // run before the range below is built. It also catches an option placed where the folder
        // belongs.
        if (folder.empty() || folder.starts_with("--")) throw std::invalid_argument("no output folder given");
        options = lm::testing::parseTinyModelArguments(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-tiny-model: %s\n%s", error.what(), kUsage);
        // Status 2 means the arguments could not be parsed; status 1 means writeTinyModel threw,
        // which includes sizes it rejects.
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
