/*
 * Adds up the progress of several threads under one mutex and hands it to a callback. The callback
 * runs with that mutex held, so calling the reporter from inside it would deadlock.
 */
#include "progress_reporter.h"

namespace hub::detail {
namespace {

constexpr std::int64_t reportingStep = 1 << 20;

}  // namespace

// The callback is kept by reference and must outlive the reporter.
ProgressReporter::ProgressReporter(const std::function<void(const Progress&)>& callback, int totalFiles)
    : callback_(callback) {
    progress_.totalFiles = totalFiles;
}

void ProgressReporter::addTotalBytes(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    progress_.totalBytes += bytes;
}

void ProgressReporter::addCompletedBytes(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    progress_.completedBytes += bytes;
    // Three additions of 400000 bytes report once, at the third, when 1200000 passes 1048576.
    if (progress_.completedBytes - reportedBytes_ >= reportingStep) reportLocked();
}

void ProgressReporter::completeFile() {
    std::lock_guard lock(mutex_);
    ++progress_.completedFiles;
    reportLocked();
}

void ProgressReporter::report() {
    std::lock_guard lock(mutex_);
    reportLocked();
}

void ProgressReporter::reportLocked() {
    reportedBytes_ = progress_.completedBytes;
    if (callback_) callback_(progress_);
}

}  // namespace hub::detail
