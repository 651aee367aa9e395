#pragma once

#include <filesystem>

namespace hub::detail {

// An exclusive flock on a lock file, the standard client's per-blob lock:
// processes that fetch the same blob take turns. Throws std::system_error.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int descriptor_;
};

}  // namespace hub::detail
