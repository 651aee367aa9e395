#pragma once
// A read-only memory mapping of a whole file, unmapped on destruction.

#include <cstddef>
#include <filesystem>
#include <span>

namespace lm {

class MappedFile {
public:
    // Throws lm::Error (invalidModelFiles) naming the file when it cannot be mapped.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const { return {data_, size_}; }

private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace lm
