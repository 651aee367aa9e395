#include "sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lm {

Sampler::Sampler(const GenerateParameters& parameters)
    : temperature_(parameters.temperature),
      topP_(parameters.topP),
      topK_(parameters.topK),
      minP_(parameters.minP),
      random_(parameters.seed ? *parameters.seed : std::random_device{}()) {}

TokenId Sampler::greedy(std::span<const float> logits) const {
    TokenId best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[best] || std::isnan(logits[best])) best = static_cast<TokenId>(i);
    return best;
}

TokenId Sampler::next(std::span<const float> logits) {
    if (logits.empty()) return 0;
    if (!(temperature_ > 0)) return greedy(logits);
    const TokenId top = greedy(logits);
    const float highest = logits[top];
    if (!std::isfinite(highest)) return top;

    weights_.resize(logits.size());
    candidates_.clear();
    double total = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float weight = std::exp((logits[i] - highest) / temperature_);
        weights_[i] = std::isfinite(weight) ? weight : 0.0f;  // NaN logits never win
        if (weights_[i] > 0) {
            candidates_.push_back(static_cast<TokenId>(i));
            total += weights_[i];
        }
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
