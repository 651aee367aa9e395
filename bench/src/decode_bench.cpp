// End-to-end speed of the runtime on a synthetic 1B-class model, as
// fractions of this machine's limits measured in the same run: decode
// tokens/s against the read bandwidth (every weight byte is read once per
// token), prompt tokens/s against the multiply-add peak, and peak resident
// memory against the weight files plus the key/value cache.
//
//   decode_bench [--format q8|q4] [--threads N] [--models FOLDER]

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "lm/kernels.h"
#include "lm/lm.h"
#include "lm/testing/tiny_model.h"
#include "machine_limits.h"
#include "model_shapes.h"

namespace {

using bench::kHeadDim;
using bench::kHeads;
using bench::kHidden;
using bench::kIntermediate;
using bench::kKvHeads;
using bench::kLayers;
using bench::kVocabulary;

constexpr int kPromptTokens = 512;
constexpr int kDecodeTokens = 128;
constexpr int kPromptRounds = 3;
constexpr int kDecodeRounds = 5;

// The model folder as a downloader would hand it over.
class LocalFolder : public lm::Downloader {
public:
    explicit LocalFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path download(const std::string&, const std::optional<std::string>&,
                                   const std::vector<std::string>&, const lm::DownloadProgressHandler&) const override {
        return folder_;
    }

private:
    std::filesystem::path folder_;
};

// One token per character of the conversation, one character per token
// back: the answer's length is the number of tokens generated.
class CountingTokenizer : public lm::Tokenizer {
public:
    std::vector<lm::TokenId> encode(std::string_view text, bool) const override { return ids(text); }
    std::string decode(std::span<const lm::TokenId> tokens, bool) const override {
        return std::string(tokens.size(), 'x');
    }
    std::optional<lm::TokenId> tokenToId(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> idToToken(lm::TokenId) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::vector<lm::TokenId> applyChatTemplate(const std::vector<lm::ChatMessage>& messages,
                                               const std::optional<nlohmann::ordered_json>&,
                                               const std::optional<nlohmann::ordered_json>&) const override {
        std::string text;
        for (const auto& message : messages) text += message.content;
        return ids(text);
    }

private:
    static std::vector<lm::TokenId> ids(std::string_view text) {
        std::vector<lm::TokenId> result;
        for (std::size_t i = 0; i < text.size(); ++i) result.push_back(static_cast<lm::TokenId>(100 + i % 1000));
        return result;
    }
};

class CountingTokenizerLoader : public lm::TokenizerLoader {
public:
    std::unique_ptr<lm::Tokenizer> load(const std::filesystem::path&) const override {
        return std::make_unique<CountingTokenizer>();
    }
};

struct Options {
    lm::testing::TinyWeightFormat format = lm::testing::TinyWeightFormat::q8;
    int threads = 0;  // 0: every core this process may use
    std::filesystem::path models;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    options.models = std::filesystem::absolute(argv[0]).parent_path() / "models";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--format" && (value == "q8" || value == "q4")) {
            options.format = value == "q8" ? lm::testing::TinyWeightFormat::q8 : lm::testing::TinyWeightFormat::q4;
        } else if (flag == "--threads") {
            options.threads = std::stoi(value);
        } else if (flag == "--models") {
            options.models = value;
        } else {
            throw std::invalid_argument("usage: decode_bench [--format q8|q4] [--threads N] [--models FOLDER]");
        }
    }
    return options;
}

// Writes the model once (the generator is deterministic) in a child process,
// so that its buffers do not count towards this process's peak memory.
std::filesystem::path ensureModel(const Options& options) {
    const bool q8 = options.format == lm::testing::TinyWeightFormat::q8;
    const auto folder = options.models / (q8 ? "granite-1b-q8" : "granite-1b-q4");
    if (std::filesystem::exists(folder / "config.json")) return folder;
    std::printf("writing %s ...\n", folder.c_str());
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        lm::testing::TinyModelOptions model;
        model.format = options.format;
        model.groupSize = bench::kGroupSize;
        model.layers = kLayers;
        model.hidden = kHidden;
        model.intermediate = kIntermediate;
        model.heads = kHeads;
        model.kvHeads = kKvHeads;
        model.vocabulary = kVocabulary;
        model.contextLength = 4096;
        try {
            lm::testing::writeTinyModel(folder, model);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("could not write the model");
    }
    return folder;
}

void limitToThreads(int threads) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("sched_getaffinity failed");
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < threads; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) throw std::runtime_error("sched_setaffinity failed");
}

std::int64_t weightFileBytes(const std::filesystem::path& folder) {
    std::int64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".safetensors") bytes += static_cast<std::int64_t>(entry.file_size());
    }
    return bytes;
}

// Floating-point operations of one prompt step of `tokens` tokens: every
// layer's products with the weights, attention over the causal triangle,
// and the output head for the last token (a multiply-add counts two).
double promptFlops(std::int64_t tokens) {
    const double layerWeights = 2.0 * kHidden * kHidden + 2.0 * kHidden * kKvHeads * kHeadDim + 3.0 * kHidden * kIntermediate;
    const double attentionPairs = static_cast<double>(tokens) * static_cast<double>(tokens + 1) / 2;
    const double perLayer = 2.0 * layerWeights * static_cast<double>(tokens) + 4.0 * kHeads * kHeadDim * attentionPairs;
    return kLayers * perLayer + 2.0 * kHidden * kVocabulary;
}

// Keys and values of every layer, float32, for `positions` positions.
std::int64_t cacheBytes(std::int64_t positions) {
    return positions * kLayers * 2LL * kKvHeads * kHeadDim * 4;
}

// The bandwidth read after a decode run: the better of two sizes, each the
// best of a few passes, since one figure alone reads low now and then and a
// low bandwidth would flatter the decode ratio. Both sizes stay far past the
// caches: the cores of a VM can span several last-level caches, and a
// buffer partly cached there reads high.
double bandwidthOfRun(lm::kernels::ThreadPool& pool) {
    return std::max(bench::readBandwidth(pool, std::size_t{1} << 30, 5),
                    bench::readBandwidth(pool, std::size_t{1} << 31, 3));
}

// One timed run set against the machine's limit read right after it: in a
// VM the bandwidth and the multiply-add rate the cores get move within
// seconds with the other guests' load, and figures read minutes apart could
// put a run past its own limit.
struct PairedRun {
    double tokensPerSecond;
    double limit;  // bytes/s or flop/s, read right after the run
    double ratio;  // of the limit
};

// The run with the median ratio, and the lowest and highest ratio.
struct PairedRuns {
    PairedRun median;
    double lowest;
    double highest;
};

PairedRuns summarise(std::vector<PairedRun> runs) {
    std::sort(runs.begin(), runs.end(), [](const PairedRun& a, const PairedRun& b) { return a.ratio < b.ratio; });
    return {runs[runs.size() / 2], runs.front().ratio, runs.back().ratio};
}

struct Timed {
    double seconds;
    std::size_t tokens;
};

Timed answer(const std::shared_ptr<const lm::LoadedModel>& model, const std::string& prompt, int maxTokens) {
    lm::GenerateParameters parameters;
    parameters.temperature = 0.0f;
    parameters.maxTokens = maxTokens;
    lm::ChatSession session(model, std::nullopt, parameters);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = session.respond(prompt);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return {elapsed.count(), text.size()};
}

}  // namespace

int main(int argc, char** argv) try {
    const Options options = parseOptions(argc, argv);
    const auto folder = ensureModel(options);
    if (options.threads > 0) limitToThreads(options.threads);
    const int threads = lm::kernels::availableCores();
    const bool q8 = options.format == lm::testing::TinyWeightFormat::q8;

    const auto model = lm::loadModel(LocalFolder(folder), CountingTokenizerLoader(), {"bench/granite-1b"},
                                     [](const lm::DownloadProgress&) {});
    const std::int64_t fileBytes = weightFileBytes(folder);

    lm::kernels::ThreadPool pool(threads);

    // Prompt: one 512-token step; the first answer token needs no decode step.
    const std::string longPrompt(kPromptTokens, 'p');
    answer(model, longPrompt, 1);  // maps the weights in
    std::vector<PairedRun> promptRuns;
    for (int round = 0; round < kPromptRounds; ++round) {
        const double seconds = answer(model, longPrompt, 1).seconds;
        const double peak = bench::multiplyAddPeak(pool);
        promptRuns.push_back({kPromptTokens / seconds, peak, promptFlops(kPromptTokens) / seconds / peak});
    }

    // Decode: the difference between a long and a one-token answer.
    const std::string shortPrompt = "decode";
    std::vector<PairedRun> decodeRuns;
    std::size_t decodedTokens = 0;
    double peakBytes = 0;
    for (int round = 0; round < kDecodeRounds; ++round) {
        const Timed first = answer(model, shortPrompt, 1);
        const Timed longer = answer(model, shortPrompt, kDecodeTokens + 1);
        if (round == 0) {
            // Before any bandwidth buffer exists: the model's own peak.
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
        }
        const double bandwidth = bandwidthOfRun(pool);
        if (longer.tokens <= first.tokens) continue;
        decodedTokens = longer.tokens - first.tokens;
        const double perToken = (longer.seconds - first.seconds) / static_cast<double>(decodedTokens);
        const double bytesPerToken = static_cast<double>(fileBytes + cacheBytes(shortPrompt.size() + decodedTokens / 2));
        decodeRuns.push_back({1.0 / perToken, bandwidth, bytesPerToken / perToken / bandwidth});
    }

    std::printf("model %s, %.2f GB of weights, %d threads; each figure the run with the median ratio\n",
                q8 ? "8-bit" : "4-bit", fileBytes / 1e9, threads);
    const PairedRuns prompt = summarise(promptRuns);
    std::printf("prompt %d tokens: %.1f tokens/s at %.0f GFLOP/s = %.2f of the multiply-add peak (%d runs: %.2f to "
                "%.2f)\n",
                kPromptTokens, prompt.median.tokensPerSecond, prompt.median.limit / 1e9, prompt.median.ratio,
                kPromptRounds, prompt.lowest, prompt.highest);
    if (decodeRuns.empty()) {
        std::printf("decode: the model ended every answer at once\n");
    } else {
        const PairedRuns decode = summarise(decodeRuns);
        std::printf("decode %zu tokens: %.1f tokens/s at %.1f GB/s = %.2f of the bandwidth limit (%zu runs: %.2f to "
                    "%.2f)\n",
                    decodedTokens, decode.median.tokensPerSecond, decode.median.limit / 1e9, decode.median.ratio,
                    decodeRuns.size(), decode.lowest, decode.highest);
    }
    const double budget = static_cast<double>(fileBytes + cacheBytes(kPromptTokens + 1));
    std::printf("peak resident %.2f GB = %.2f of weights + cache (%.2f GB)\n", peakBytes / 1e9, peakBytes / budget,
                budget / 1e9);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "decode_bench: %s\n", error.what());
    return 1;
}
