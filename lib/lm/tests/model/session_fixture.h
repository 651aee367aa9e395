/*
 * Replaces downloads and real tokenizers in tests: one fake answers each request with a fixed
 * folder, the other builds a tokenizer from fixed settings, and both record their calls for later
 * checks. Two helpers read and rewrite JSON files on disk.
 */
#pragma once
// A tiny model on disk served through a fake downloader and tokenizer loader.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_tokenizer.h"
#include "lm/lm.h"
#include "lm/testing/tiny_model.h"
#include "temporary_folder.h"

namespace lm {

class FolderDownloader : public Downloader {
public:
    explicit FolderDownloader(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path download(const std::string& repositoryId, const std::optional<std::string>& revision,
                                   const std::vector<std::string>& patterns,
                                   const DownloadProgressHandler& progress) const override {
        requests.push_back({repositoryId, revision, patterns});
        if (progress) progress(DownloadProgress{10, 10, 1, 1});
        return folder_;
    }

    struct Request {
        std::string repositoryId;
        std::optional<std::string> revision;
        std::vector<std::string> patterns;
    };
    // Mutable because download() is const; each call adds one entry, in call order.
    mutable std::vector<Request> requests;

private:
    std::filesystem::path folder_;
};

class FakeTokenizerLoader : public TokenizerLoader {
public:
    explicit FakeTokenizerLoader(FakeTokenizer::Settings settings = {}) : settings_(std::move(settings)) {}

    std::unique_ptr<Tokenizer> load(const std::filesystem::path& folder) const override {
        loadedFolders.push_back(folder);
        auto tokenizer = std::make_unique<FakeTokenizer>(settings_);
        lastTokenizer = tokenizer.get();
        return tokenizer;
    }

    mutable std::vector<std::filesystem::path> loadedFolders;
    // Non-owning: load() hands ownership to its caller, so this dangles once that tokenizer is
    // destroyed, and the next load() overwrites it.
    mutable const FakeTokenizer* lastTokenizer = nullptr;

private:
    FakeTokenizer::Settings settings_;
};

// Throws nlohmann's parse_error when the file is absent or empty, since there is no value to
// parse.
inline nlohmann::json readJsonFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

inline void writeJsonFile(const std::filesystem::path& file, const nlohmann::json& json) {
    // The temporary stream dies at the semicolon, so the file is flushed and closed before the
    // function returns.
    std::ofstream(file) << json.dump(2);
}

}  // namespace lm
