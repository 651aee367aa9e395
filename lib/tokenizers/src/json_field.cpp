/*
 * Loads a JSON file and wraps its values in Field, a light view that pairs a value with its file
 * name and its path from the root. Each step down to a member or item returns a new view with a
 * longer path, and the typed readers check the JSON type before converting. Failed checks go
 * through fail, which puts file and path into the thrown Error.
 */
#include "json_field.h"

#include <fstream>
#include <limits>
#include <sstream>

namespace tokenizers::detail {

nlohmann::json readJsonFile(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // Opening a directory as a stream can succeed on some platforms, so it is ruled out
    // separately. The error_code overload keeps this test from throwing.
    if (!in || std::filesystem::is_directory(path, ec)) {
        throw Error(ErrorKind::missingFile, name + ": cannot read " + path.string());
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // With exceptions turned off, a syntax error comes back as a discarded value, which is then
    // reported as an Error.
    nlohmann::json parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (parsed.is_discarded()) throw Error(ErrorKind::malformed, name + ": not valid JSON");
    return parsed;
}

// Keeps a pointer, not a copy, so the JSON document must outlive every Field made from it.
Field::Field(std::string file, const nlohmann::json& value, std::string path)
    : file_(std::move(file)), value_(&value), path_(std::move(path)) {}

void Field::fail(ErrorKind kind, std::string_view what) const {
    std::string where = file_;
    if (!path_.empty()) where += ": " + path_;
    throw Error(kind, where + ": " + std::string(what));
}

void Field::expectObject() const {
    if (!value_->is_object()) fail(ErrorKind::malformed, "expected an object");
}

void Field::expectArray() const {
    if (!value_->is_array()) fail(ErrorKind::malformed, "expected an array");
}

Field Field::operator[](std::string_view key) const {
    expectObject();
    auto it = value_->find(key);
    std::string childPath = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    if (it == value_->end() || it->is_null()) {
        // The temporary Field carries the child's path, so the message names the absent member and
        // not its parent.
        Field(file_, *value_, childPath).fail(ErrorKind::malformed, "missing");
    }
    return Field(file_, *it, childPath);
}

std::optional<Field> Field::optional(std::string_view key) const {
    expectObject();
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return std::nullopt;
    return Field(file_, *it, path_.empty() ? std::string(key) : path_ + "." + std::string(key));
}

bool Field::has(std::string_view key) const { return optional(key).has_value(); }

Field Field::at(std::size_t index) const {
    expectArray();
    // The const index operator of nlohmann::json does not check array bounds itself.
    if (index >= value_->size()) fail(ErrorKind::malformed, "index out of range");
    return Field(file_, (*value_)[index], path_ + "[" + std::to_string(index) + "]");
}

std::size_t Field::size() const {
    expectArray();
    return value_->size();
}

std::string Field::string() const {
    if (!value_->is_string()) fail(ErrorKind::malformed, "expected a string");
    return value_->get<std::string>();
}

bool Field::boolean() const {
    if (!value_->is_boolean()) fail(ErrorKind::malformed, "expected true or false");
    return value_->get<bool>();
}

std::int64_t Field::integer() const {
    // A number written as 3.0 is stored as floating point and is rejected here.
    if (!value_->is_number_integer()) fail(ErrorKind::malformed, "expected an integer");
    return value_->get<std::int64_t>();
}

std::int32_t Field::tokenId() const {
    std::int64_t value = integer();
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
        fail(ErrorKind::malformed, "token id out of range");
    }
    return static_cast<std::int32_t>(value);
}

// The fallback covers an absent or null member only; one of the wrong type still fails.
std::string Field::stringOr(std::string_view key, std::string_view fallback) const {
    auto member = optional(key);
    return member ? member->string() : std::string(fallback);
}

bool Field::booleanOr(std::string_view key, bool fallback) const {
    auto member = optional(key);
    return member ? member->boolean() : fallback;
}

}  // namespace tokenizers::detail
