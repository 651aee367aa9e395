#pragma once
// Writes safetensors files tensor by tensor, so that large models never need
// to sit in memory as a whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace lm::testing {

struct TensorSource {
    std::string name;
    std::string dtype;  // "F32", "F16", "BF16" or "U32"
    std::vector<std::int64_t> shape;
    std::int64_t byteSize = 0;
    std::function<void(std::ostream&)> writeData;  // writes exactly byteSize bytes
};

void writeSafetensors(const std::filesystem::path& file, const std::vector<const TensorSource*>& tensors);

}  // namespace lm::testing
