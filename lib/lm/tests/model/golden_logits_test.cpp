// The forward pass against logits from an independent float64 reference
// (tools/goldens/make_lm_goldens.py), over a sequence long enough for
// rotary-embedding errors to show: all at once, token by token through the
// cache, and in prompt steps of uneven size.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lm/kernels.h"
#include "lm/testing/tiny_model.h"
#include "local_model.h"
#include "temporary_folder.h"

namespace lm {
namespace {

namespace fs = std::filesystem;

// float32 arithmetic against a float64 reference on identical weights.
constexpr double kTolerance = 2e-3;

struct Golden {
    std::vector<std::string> generatorArguments;
    std::vector<TokenId> tokens;
    std::vector<int> checkedIds;
    std::vector<std::vector<double>> logits;  // per position, per checked id
    std::vector<int> argmax;
    std::vector<double> argmaxLogit;
};

Golden readGolden(const fs::path& file) {
    std::ifstream in(file);
    const auto json = nlohmann::json::parse(in);
    return Golden{json["generator_arguments"], json["tokens"], json["checked_ids"],
                  json["logits"],              json["argmax"], json["argmax_logit"]};
}

std::vector<std::string> goldenNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(HBK_LM_GOLDENS_DIR))
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

class GoldenLogits : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        golden_ = readGolden(fs::path(HBK_LM_GOLDENS_DIR) / (GetParam() + ".json"));
        testing::writeTinyModel(folder_.path(), testing::parseTinyModelArguments(golden_.generatorArguments));
        model_ = std::make_unique<LocalModel>(folder_.path());
    }

    // Largest difference at `position`; also checks that the reference's top
    // token is (within the tolerance) our top token.
    double compare(std::span<const float> logits, std::size_t position) {
        double worst = 0;
        for (std::size_t i = 0; i < golden_.checkedIds.size(); ++i)
            worst = std::max(worst, std::abs(logits[golden_.checkedIds[i]] - golden_.logits[position][i]));
        worst = std::max(worst, std::abs(logits[golden_.argmax[position]] - golden_.argmaxLogit[position]));
        const float ours = *std::max_element(logits.begin(), logits.end());
        EXPECT_GE(logits[golden_.argmax[position]], ours - kTolerance) << "position " << position;
        return worst;
    }

    void report(const char* mode, double worst) {
        RecordProperty(mode, std::to_string(worst));
        std::printf("%s %s: largest logit difference %.3g\n", GetParam().c_str(), mode, worst);
        EXPECT_LE(worst, kTolerance) << mode;
    }

    TemporaryFolder folder_;
    Golden golden_;
    std::unique_ptr<LocalModel> model_;
    kernels::ThreadPool pool_{2};
};

TEST_P(GoldenLogits, WholeSequenceInOneStep) {
    InferenceState state(model_->transformer());
    const auto logits = state.appendWithAllLogits(golden_.tokens, pool_);
    const std::size_t vocabulary = model_->config().vocabularySize;
    ASSERT_GE(golden_.tokens.size(), 64u);
    double worst = 0;
    for (std::size_t p = 0; p < golden_.tokens.size(); ++p)
        worst = std::max(worst, compare(logits.subspan(p * vocabulary, vocabulary), p));
    report("whole sequence", worst);
}

TEST_P(GoldenLogits, TokenByTokenThroughTheCache) {
    InferenceState state(model_->transformer());
    double worst = 0;
    for (std::size_t p = 0; p < golden_.tokens.size(); ++p)
        worst = std::max(worst, compare(state.append(std::span(golden_.tokens).subspan(p, 1), 512, pool_), p));
    report("token by token", worst);
}

TEST_P(GoldenLogits, PromptStepsThenDecodeAfterTruncation) {
    InferenceState state(model_->transformer());
    const std::span<const TokenId> tokens(golden_.tokens);
    double worst = compare(state.append(tokens.first(45), 13, pool_), 44);
    // Rewind into the middle of a step, as a session does when only a
    // prefix of the conversation is shared.
    state.truncate(30);
    ASSERT_EQ(state.length(), 30);
    worst = std::max(worst, compare(state.append(tokens.subspan(30, 20), 7, pool_), 49));
    for (std::size_t p = 50; p < tokens.size(); ++p)
        worst = std::max(worst, compare(state.append(tokens.subspan(p, 1), 512, pool_), p));
    report("steps and truncation", worst);
}

INSTANTIATE_TEST_SUITE_P(Models, GoldenLogits, ::testing::ValuesIn(goldenNames()),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace lm
