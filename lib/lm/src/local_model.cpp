/*
 * Reads the configuration first, because binding the mapped weights depends on it.
 */
#include "local_model.h"

namespace lm {

LocalModel::LocalModel(const std::filesystem::path& folder)
    : config_(readModelConfig(folder)), store_(folder), transformer_(config_, bindWeights(store_, config_)) {}

}  // namespace lm
