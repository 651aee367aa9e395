/*
 * Writes one safetensors file in two passes over the tensors. The first builds the JSON header
 * from the declared sizes alone, and the second streams the data in the same order. The declared
 * byteSize must therefore match what writeData produces, and this is checked tensor by tensor.
 */
#include "safetensors_writer.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace lm::testing {

void writeSafetensors(const std::filesystem::path& file, const std::vector<const TensorSource*>& tensors) {
    nlohmann::ordered_json header;
    header["__metadata__"] = {{"format", "mlx"}};
    // Offsets count from the start of the data, not of the file.
    std::int64_t offset = 0;
    for (const TensorSource* tensor : tensors) {
        header[tensor->name] = {{"dtype", tensor->dtype},
                                {"shape", tensor->shape},
                                {"data_offsets", {offset, offset + tensor->byteSize}}};
        offset += tensor->byteSize;
    }
    std::string headerText = header.dump();
    // The data starts 8-byte aligned, as the reference writer leaves it.
    headerText.append((8 - headerText.size() % 8) % 8, ' ');

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + file.string());
    std::uint64_t length = headerText.size();
    unsigned char lengthBytes[8];
    // The length, padding included, is stored lowest byte first.
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<unsigned char>(length >> (8 * i));
    out.write(reinterpret_cast<const char*>(lengthBytes), 8);
    out << headerText;
    for (const TensorSource* tensor : tensors) {
        const auto before = out.tellp();
        tensor->writeData(out);
        if (out.tellp() - before != tensor->byteSize)
            throw std::logic_error("tensor " + tensor->name + " wrote the wrong number of bytes");
    }
    // Flushing first lets errors in buffered writes show up in the check below.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace lm::testing
