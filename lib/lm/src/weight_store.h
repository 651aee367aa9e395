#pragma once
// Every tensor of a model folder: one safetensors file, several listed by
// model.safetensors.index.json, or all *.safetensors files. The files stay
// mapped for the store's lifetime and tensors point into them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mapped_file.h"
#include "safetensors.h"

namespace lm {

class WeightStore {
public:
    // Throws lm::Error (invalidModelFiles) naming the file or tensor at fault.
    explicit WeightStore(const std::filesystem::path& folder);

    const TensorView* find(std::string_view name) const;
    // Throws lm::Error (invalidModelFiles) naming the missing tensor.
    const TensorView& require(std::string_view name) const;
    std::size_t size() const { return tensors_.size(); }

private:
    void addFile(const std::filesystem::path& file);

    std::vector<std::unique_ptr<MappedFile>> files_;
    std::unordered_map<std::string, TensorView> tensors_;
    // Tensors whose data is not aligned to their element size are copied here.
    std::vector<std::unique_ptr<std::byte[]>> alignedCopies_;
};

}  // namespace lm
