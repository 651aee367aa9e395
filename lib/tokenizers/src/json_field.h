#pragma once
// Strict reading of the JSON configuration files: every accessor fails with
// an Error that names the file and the dotted path of the field.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tokenizers/tokenizers.h"

namespace tokenizers::detail {

// Reads and parses a JSON file; missingFile when absent, malformed when not JSON.
nlohmann::json readJsonFile(const std::filesystem::path& path);

class Field {
public:
    Field(std::string file, const nlohmann::json& value, std::string path = {});

    const nlohmann::json& json() const { return *value_; }
    const std::string& file() const { return file_; }
    const std::string& path() const { return path_; }
    bool isNull() const { return value_->is_null(); }

    // A member that must be present (and not null).
    Field operator[](std::string_view key) const;
    // A member that may be absent or null.
    std::optional<Field> optional(std::string_view key) const;
    bool has(std::string_view key) const;
    Field at(std::size_t index) const;
    std::size_t size() const;  // of an array

    std::string string() const;
    bool boolean() const;
    std::int64_t integer() const;
    std::int32_t tokenId() const;  // an integer within 0..INT32_MAX

    void expectObject() const;
    void expectArray() const;

    // Optional members with a default.
    std::string stringOr(std::string_view key, std::string_view fallback) const;
    bool booleanOr(std::string_view key, bool fallback) const;

    [[noreturn]] void fail(ErrorKind kind, std::string_view what) const;

private:
    std::string file_;
    const nlohmann::json* value_;
    std::string path_;
};

}  // namespace tokenizers::detail
