#pragma once
// A temporary model folder holding tokenizer files written by a test.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace tokenizers::testing {

class TestFolder {
public:
    TestFolder() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() / ("hbk-tokenizers-" + std::to_string(seed()) + "-" +
                                                          std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
        out << content;
    }
    void writeJson(const std::string& name, const nlohmann::json& json) const { write(name, json.dump()); }

private:
    std::filesystem::path path_;
};

// A small byte-level BPE tokenizer.json: the 256 byte symbols, a few merges
// and two special tokens.
nlohmann::json smallTokenizerJson();
nlohmann::json smallTokenizerConfig();

}  // namespace tokenizers::testing
