/*
 * Collects the tensors of a model folder into one name-to-view map. The constructor asks
 * weightFiles for the files to load, which come from the shard index if there is one and from a
 * directory listing otherwise. It then passes them one by one to addFile, which maps the file,
 * parses it and records its tensors, and finally checks the index's tensor list against the map.
 * Lookups through find and require only read that map. Problems with the files end in fail, so
 * callers see a single error kind.
 */
#include "weight_store.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "lm/error.h"

namespace lm {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& problem) { throw Error(ErrorKind::invalidModelFiles, problem); }

// Shard names come from a downloaded file: only plain names inside the folder.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

struct WeightFiles {
    // Each file appears once, in sorted order. Without an index the tensor list below stays empty,
    // and the constructor's final check has nothing to do.
    std::vector<fs::path> files;
    std::vector<std::pair<std::string, std::string>> indexedTensors;  // tensor, shard
};

WeightFiles indexedShards(const fs::path& index) {
    std::ifstream in(index, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) fail("cannot read " + index.string());
    // With exceptions turned off, bad JSON comes back as a discarded value, so it can be reported
    // through fail like the other problems.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) fail(index.filename().string() + " is not valid JSON");
    const auto weightMap = json.find("weight_map");
    if (weightMap == json.end() || !weightMap->is_object() || weightMap->empty())
        fail(index.filename().string() + " has no weight_map");
    WeightFiles result;
    // Many tensors share a shard, and the set keeps one entry per name. Loading a shard twice
    // would make addFile report its tensors as duplicates.
    std::set<std::string> names;
    for (const auto& [tensor, file] : weightMap->items()) {
        if (!file.is_string() || !isPlainFileName(file.get<std::string>()))
            fail(index.filename().string() + " names an invalid file for tensor \"" + tensor + "\"");
        names.insert(file.get<std::string>());
        result.indexedTensors.emplace_back(tensor, file.get<std::string>());
    }
    for (const std::string& name : names) result.files.push_back(index.parent_path() / name);
    return result;
}

WeightFiles weightFiles(const fs::path& folder) {
    const fs::path index = folder / "model.safetensors.index.json";
    // An index decides alone: other .safetensors files in the folder are then not loaded.
    if (fs::exists(index)) return indexedShards(index);
    WeightFiles result;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".safetensors") result.files.push_back(entry.path());
    if (error) fail("cannot list " + folder.string() + ": " + error.message());
    if (result.files.empty()) fail("no safetensors weights in " + folder.string());
    // Directory order is unspecified; sorting makes the load order repeatable.
    std::sort(result.files.begin(), result.files.end());
    return result;
}

std::size_t alignmentOf(TensorType type) {
    switch (type) {
        case TensorType::f64: case TensorType::i64: case TensorType::u64: return 8;
        case TensorType::f32: case TensorType::i32: case TensorType::u32: return 4;
        case TensorType::f16: case TensorType::bf16: case TensorType::i16: case TensorType::u16: return 2;
        default: return 1;
    }
}

}  // namespace

WeightStore::WeightStore(const fs::path& folder) {
    const WeightFiles weights = weightFiles(folder);
    for (const fs::path& file : weights.files) addFile(file);
    for (const auto& [tensor, file] : weights.indexedTensors)
        if (!tensors_.contains(tensor))
            fail("tensor \"" + tensor + "\" listed in the shard index is missing from " + file);
}

void WeightStore::addFile(const fs::path& file) {
    files_.push_back(std::make_unique<MappedFile>(file));
    for (TensorView& tensor : parseSafetensors(files_.back()->bytes(), file.filename().string())) {
        const std::size_t alignment = alignmentOf(tensor.type);
        // An f32 tensor whose data starts at an address such as 4n + 2 cannot be read through a
        // float pointer, so it moves to its own buffer.
        if (reinterpret_cast<std::uintptr_t>(tensor.data.data()) % alignment != 0) {
            auto copy = std::make_unique<std::byte[]>(tensor.data.size());
            std::memcpy(copy.get(), tensor.data.data(), tensor.data.size());
            tensor.data = {copy.get(), tensor.data.size()};
            // Moving the unique_ptr leaves the buffer where it is, so the view set above stays
            // valid.
            alignedCopies_.push_back(std::move(copy));
        }
        // Copied first because the tensor is moved into the map, while the error message still
        // needs the name.
        std::string name = tensor.name;
        if (!tensors_.emplace(name, std::move(tensor)).second)
            fail("tensor \"" + name + "\" appears in more than one safetensors file");
    }
}

const TensorView* WeightStore::find(std::string_view name) const {
    const auto found = tensors_.find(std::string(name));
    return found == tensors_.end() ? nullptr : &found->second;
}

const TensorView& WeightStore::require(std::string_view name) const {
    if (const TensorView* tensor = find(name)) return *tensor;
    fail("tensor \"" + std::string(name) + "\" is missing from the model's weights");
}

}  // namespace lm
