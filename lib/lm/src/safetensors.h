#pragma once
// The safetensors format: an 8-byte little-endian header length, a JSON
// header naming each tensor's type, shape and byte range, then the data.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

enum class TensorType { f64, f32, f16, bf16, i64, i32, i16, i8, u64, u32, u16, u8, boolean };

std::string_view tensorTypeName(TensorType type);  // as the header spells it ("BF16")

struct TensorView {
    std::string name;
    TensorType type;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> data;  // inside the file's bytes

    std::int64_t elementCount() const;
};

// Validates the header of `file` (the whole file's bytes) and returns its
// tensors in header order. Throws lm::Error (invalidModelFiles) whose
// description names `fileName` and, where one is at fault, the tensor.
std::vector<TensorView> parseSafetensors(std::span<const std::byte> file, const std::string& fileName);

}  // namespace lm
