#pragma once
// What loadModel hands to sessions: the model, its tokenizer, the ids that
// end an answer, and the worker threads every session computes on.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "lm/kernels.h"
#include "lm/lm.h"
#include "local_model.h"

namespace lm {

class LoadedModel {
public:
    LoadedModel(std::unique_ptr<LocalModel> model, std::unique_ptr<Tokenizer> tokenizer);

    const LocalModel& model() const { return *model_; }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    // config.json's, generation_config.json's and the tokenizer's.
    const std::vector<TokenId>& endOfSequenceIds() const { return endOfSequenceIds_; }

    // Sessions share the pool; one computes at a time.
    kernels::ThreadPool& pool() const { return *pool_; }
    std::mutex& computeLock() const { return computeLock_; }

private:
    std::unique_ptr<LocalModel> model_;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::vector<TokenId> endOfSequenceIds_;
    std::unique_ptr<kernels::ThreadPool> pool_;
    mutable std::mutex computeLock_;
};

}  // namespace lm
