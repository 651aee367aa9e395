#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "hub/client.h"

namespace hub::detail {

// Gathers the progress of concurrent transfers and reports it from one
// thread at a time, at most once per reporting step of bytes.
class ProgressReporter {
public:
    ProgressReporter(const std::function<void(const Progress&)>& callback, int totalFiles);

    void addTotalBytes(std::int64_t bytes);
    void addCompletedBytes(std::int64_t bytes);
    void completeFile();
    void report();

private:
    void reportLocked();

    const std::function<void(const Progress&)>& callback_;
    std::mutex mutex_;
    Progress progress_;
    std::int64_t reportedBytes_ = 0;
};

}  // namespace hub::detail
