/*
 * Maps a whole file read-only for the object's lifetime. The descriptor is closed on every path
 * once open, since a mapping outlives it, and each failure throws with the system's reason.
 */
#include "mapped_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lm/error.h"

namespace lm {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int error) {
    throw Error(ErrorKind::invalidModelFiles,
                "cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) fail(path, "open", errno);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        // close may overwrite errno, so the cause is saved first.
        const int error = errno;
        ::close(descriptor);
        fail(path, "read", error);
    }
    size_ = static_cast<std::size_t>(status.st_size);
    // mmap rejects a length of zero, so an empty file keeps a null data_, which also tells the
    // destructor there is nothing to unmap.
    if (size_ > 0) {
        void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (address == MAP_FAILED) {
            const int error = errno;
            ::close(descriptor);
            fail(path, "map", error);
        }
        data_ = static_cast<const std::byte*>(address);
    }
    ::close(descriptor);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace lm
