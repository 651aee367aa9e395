/*
 * Holds an exclusive flock for the lifetime of an object, blocking in the constructor until the
 * lock is free. The lock file itself stays on disk after release.
 */
#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hub::detail {

FileLock::FileLock(const std::filesystem::path& path)
    : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), path.string());
    while (::flock(descriptor_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(descriptor_);
        throw std::system_error(error, std::generic_category(), path.string());
    }
}

FileLock::~FileLock() {
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
}

}  // namespace hub::detail
