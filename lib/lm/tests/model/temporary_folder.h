/*
 * Gives the running test its own folder under the system's temporary directory for as long as the
 * object lives.
 */
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace lm {

// A fresh folder per test, removed afterwards.
class TemporaryFolder {
public:
    // Create it inside a running test, as current_test_info() is null elsewhere, and once per
    // test, since the path would repeat.
    TemporaryFolder() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("lm-test-") + std::to_string(::getpid()) + "-" + test->test_suite_name() +
                           "-" + test->name();
        // Parameterized suites have names like "Table/Trim"; the slash would nest folders.
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = std::filesystem::temp_directory_path() / name;
        // Clears leftovers of an earlier process with the same id.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace lm
