// Speed of the runtime's forward pass on a synthetic 1B-class model, as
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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "lm/kernels.h"
#include "lm/token_model.h"
#include "lm/testing/tiny_model.h"
#include "machine_limits.h"
#include "model_shapes.h"
#include "stopwatch.h"

namespace {

using bench::kHeadDim;
using bench::kHeads;
using bench::kHidden;
using bench::kIntermediate;
using bench::kKvHeads;
using bench::kLayers;
using bench::kVocabulary;

constexpr int kPromptTokens = 512;
constexpr int kPromptRounds = 3;
constexpr int kDecodePromptTokens = 8;
constexpr int kWindowTokens = 16;
constexpr int kDecodeWindows = 24;
constexpr std::size_t kProbeBytes = std::size_t{1} << 30;  // far past every cache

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

// One timed run against the machine's limit read right beside it: in a VM
// the bandwidth and the multiply-add rate the cores get move within seconds
// with the other guests' load, and figures read apart could put a run past
// its own limit or far below it.
struct PairedRun {
    double tokensPerSecond;
    double limit;  // bytes/s or flop/s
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

std::vector<lm::TokenId> promptTokens(int count) {
    std::vector<lm::TokenId> tokens;
    for (int i = 0; i < count; ++i) tokens.push_back(100 + i % 1000);
    return tokens;
}

// Decodes `count` tokens after the sequence's, each the most likely after
// the one before, as a greedy answer does.
lm::TokenId decode(lm::TokenSequence& sequence, lm::TokenId token, int count, lm::kernels::ThreadPool& pool) {
    for (int i = 0; i < count; ++i) token = lm::mostLikelyToken(sequence.append(std::span(&token, 1), 1, pool));
    return token;
}

}  // namespace

int main(int argc, char** argv) try {
    const Options options = parseOptions(argc, argv);
    const auto folder = ensureModel(options);
    if (options.threads > 0) limitToThreads(options.threads);
    const int threads = lm::kernels::availableCores();
    const bool q8 = options.format == lm::testing::TinyWeightFormat::q8;

    const lm::TokenModel model(folder);
    const std::int64_t fileBytes = weightFileBytes(folder);
    lm::kernels::ThreadPool pool(threads);

    // Prompt: one step of 512 tokens on an empty cache, as a first question
    // runs it.
    const std::vector<lm::TokenId> prompt = promptTokens(kPromptTokens);
    const auto promptSeconds = [&] {
        lm::TokenSequence sequence(model);
        return bench::fastestSeconds(1, [&] { sequence.append(prompt, kPromptTokens, pool); });
    };
    promptSeconds();  // maps the weights in
    std::vector<PairedRun> promptRuns;
    for (int round = 0; round < kPromptRounds; ++round) {
        const double seconds = promptSeconds();
        const double peak = bench::multiplyAddPeak(pool);
        promptRuns.push_back({kPromptTokens / seconds, peak, promptFlops(kPromptTokens) / seconds / peak});
    }

    // Decode: windows of steps, each between two one-pass bandwidth reads
    // and set against their mean. Against the best of many reads, as a
    // longer run once was, a window read low: within a second the bandwidth
    // swings by some 10 %, and the best read catches its peak while the
    // window averages over it.
    lm::TokenSequence sequence(model);
    lm::TokenId token = lm::mostLikelyToken(sequence.append(promptTokens(kDecodePromptTokens), kPromptTokens, pool));
    token = decode(sequence, token, kWindowTokens, pool);
    // Before any bandwidth buffer exists: the model's own peak.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;

    bench::BandwidthProbe probe(pool, kProbeBytes, 3);
    std::vector<PairedRun> decodeRuns;
    const std::int64_t weightBytes = model.weightBytesPerToken();
    double bandwidthBefore = probe.read();
    for (int window = 0; window < kDecodeWindows; ++window) {
        const double seconds = bench::fastestSeconds(1, [&] { token = decode(sequence, token, kWindowTokens, pool); });
        const double tokensPerSecond = kWindowTokens / seconds;
        const double bandwidthAfter = probe.read();
        const double bandwidth = (bandwidthBefore + bandwidthAfter) / 2;
        // Each step reads the cache up to its own position.
        const std::int64_t positions = sequence.length() - kWindowTokens / 2;
        const double bytesPerToken =
            static_cast<double>(weightBytes + model.cacheBytesPerPosition() * positions);
        decodeRuns.push_back({tokensPerSecond, bandwidth, bytesPerToken * tokensPerSecond / bandwidth});
        bandwidthBefore = bandwidthAfter;
    }

    std::printf("model %s, %.2f GB of weights, %d threads; each figure the run with the median ratio\n",
                q8 ? "8-bit" : "4-bit", static_cast<double>(fileBytes) / 1e9, threads);
    const PairedRuns promptFigures = summarise(promptRuns);
    std::printf("prompt %d tokens: %.1f tokens/s at %.0f GFLOP/s = %.2f of the multiply-add peak (%d runs: %.2f to "
                "%.2f)\n",
                kPromptTokens, promptFigures.median.tokensPerSecond, promptFigures.median.limit / 1e9,
                promptFigures.median.ratio, kPromptRounds, promptFigures.lowest, promptFigures.highest);
    const PairedRuns decodeFigures = summarise(decodeRuns);
    std::printf("decode, %d windows of %d tokens: %.1f tokens/s at %.1f GB/s = %.2f of the bandwidth limit (%.2f to "
                "%.2f)\n",
                kDecodeWindows, kWindowTokens, decodeFigures.median.tokensPerSecond, decodeFigures.median.limit / 1e9,
                decodeFigures.median.ratio, decodeFigures.lowest, decodeFigures.highest);
    const double budget = static_cast<double>(fileBytes + model.cacheBytesPerPosition() * (kPromptTokens + 1));
    std::printf("peak resident %.2f GB = %.2f of weights + cache (%.2f GB)\n", peakBytes / 1e9, peakBytes / budget,
                budget / 1e9);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "decode_bench: %s\n", error.what());
    return 1;
}
