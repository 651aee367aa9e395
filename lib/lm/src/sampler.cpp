#include "sampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "lm/token_model.h"

namespace lm {
namespace {

// exp((logit - highest) / temperature) is 0 in float once the exponent is
// below -103.97: logits further than this many temperatures under the top
// one cannot be drawn, and most of a vocabulary needs no exponential.
constexpr float kDrawableSpread = 104.0f;

}  // namespace

TokenId mostLikelyToken(std::span<const float> logits) {
    // The highest value first, in independent lanes the compiler can turn
    // into vector maxima (NaN never wins: a comparison with it is false),
    // then its first id; the last id when every logit is NaN.
    constexpr std::size_t kLanes = 16;
    std::array<float, kLanes> lanes;
    lanes.fill(-std::numeric_limits<float>::infinity());
    std::size_t i = 0;
    for (; i + kLanes <= logits.size(); i += kLanes)
        for (std::size_t lane = 0; lane < kLanes; ++lane)
            lanes[lane] = logits[i + lane] > lanes[lane] ? logits[i + lane] : lanes[lane];
    float highest = -std::numeric_limits<float>::infinity();
    for (float lane : lanes) highest = lane > highest ? lane : highest;
    for (; i < logits.size(); ++i) highest = logits[i] > highest ? logits[i] : highest;
    const auto first = std::find(logits.begin(), logits.end(), highest);
    return static_cast<TokenId>(first != logits.end() ? first - logits.begin() : std::ssize(logits) - 1);
}

Sampler::Sampler(const GenerateParameters& parameters)
    : temperature_(parameters.temperature),
      topP_(parameters.topP),
      topK_(parameters.topK),
      minP_(parameters.minP),
      random_(parameters.seed ? *parameters.seed : std::random_device{}()) {}

TokenId Sampler::next(std::span<const float> logits) {
    if (logits.empty()) return 0;
    const TokenId top = mostLikelyToken(logits);
    if (!(temperature_ > 0)) return top;
    const float highest = logits[top];
    if (!std::isfinite(highest)) return top;

    // Only candidates' weights are ever read: the others are left as they are.
    weights_.resize(logits.size());
    candidates_.clear();
    double total = 0;
    const float lowest = highest - kDrawableSpread * temperature_;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (!(logits[i] >= lowest)) continue;  // NaN logits never win
        const float weight = std::exp((logits[i] - highest) / temperature_);
        if (!(weight > 0) || !std::isfinite(weight)) continue;
        weights_[i] = weight;
        candidates_.push_back(static_cast<TokenId>(i));
        total += weight;
    }
    if (candidates_.empty() || !(total > 0)) return top;

    const auto byWeight = [this](TokenId a, TokenId b) { return weights_[a] > weights_[b]; };
    if (topK_ > 0 && static_cast<std::size_t>(topK_) < candidates_.size()) {
        std::nth_element(candidates_.begin(), candidates_.begin() + topK_, candidates_.end(), byWeight);
        candidates_.resize(topK_);
        total = 0;
        for (TokenId id : candidates_) total += weights_[id];
    }
    if (minP_ > 0) {
        // weights are relative to the top token's, so min-p compares directly
        const float floor = minP_;
        std::erase_if(candidates_, [&](TokenId id) { return weights_[id] < floor; });
        total = 0;
        for (TokenId id : candidates_) total += weights_[id];
    }
    if (topP_ > 0 && topP_ < 1) keepNucleus(total);

    double mass = 0;
    for (TokenId id : candidates_) mass += weights_[id];
    double point = std::uniform_real_distribution<double>(0.0, mass)(random_);
    for (TokenId id : candidates_) {
        point -= weights_[id];
        if (point < 0) return id;
    }
    return candidates_.empty() ? top : candidates_.back();
}

void Sampler::keepNucleus(double total) {
    const auto byWeight = [this](TokenId a, TokenId b) {
        return weights_[a] > weights_[b] || (weights_[a] == weights_[b] && a < b);
    };
    const double target = static_cast<double>(topP_) * total;
    // The nucleus is usually a few tokens: sort a growing head of the
    // candidates instead of the whole vocabulary.
    for (std::size_t head = 64;; head *= 4) {
        head = std::min(head, candidates_.size());
        std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(head),
                          candidates_.end(), byWeight);
        double cumulative = 0;
        for (std::size_t i = 0; i < head; ++i) {
            cumulative += weights_[candidates_[i]];
            if (cumulative >= target) {
                candidates_.resize(i + 1);
                return;
            }
        }
        if (head == candidates_.size()) return;
    }
}

}  // namespace lm
