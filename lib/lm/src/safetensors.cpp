/*
 * Reads the header length, parses the JSON and turns each entry into a view of the file's own
 * bytes, copying no tensor data. parseEntry checks an entry by itself: its dtype, its shape, and
 * that its byte range is exactly as long as they require. parseSafetensors then checks what needs
 * the whole file, that ranges end inside the data and do not overlap. Any failure throws, so
 * callers get all tensors or none. The views are valid only while the file's bytes are.
 */
#include "safetensors.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "lm/error.h"

namespace lm {
namespace {

using nlohmann::json;

// Headers of real models are a few megabytes at most; anything far larger is
// a corrupt length, not a header worth reading.
constexpr std::uint64_t kMaxHeaderBytes = 100ull << 20;
// No single dimension, and no tensor, is allowed past 2^48 elements or bytes.
constexpr std::int64_t kMaxExtent = std::int64_t{1} << 48;

struct TypeInfo {
    TensorType type;
    std::string_view name;
    std::int64_t bytes;
};

// Serves lookups by name and by type, so a new TensorType needs a row here to be parsed, sized and
// named.
constexpr std::array<TypeInfo, 13> kTypes{{
    {TensorType::f64, "F64", 8},  {TensorType::f32, "F32", 4},  {TensorType::f16, "F16", 2},
    {TensorType::bf16, "BF16", 2}, {TensorType::i64, "I64", 8},  {TensorType::i32, "I32", 4},
    {TensorType::i16, "I16", 2},  {TensorType::i8, "I8", 1},    {TensorType::u64, "U64", 8},
    {TensorType::u32, "U32", 4},  {TensorType::u16, "U16", 2},  {TensorType::u8, "U8", 1},
    {TensorType::boolean, "BOOL", 1},
}};

std::optional<TypeInfo> typeNamed(std::string_view name) {
    for (const TypeInfo& info : kTypes)
        if (info.name == name) return info;
    return std::nullopt;
}

// The fallback of 1 keeps the division in elementCount defined for a type outside the table.
std::int64_t typeBytes(TensorType type) {
    for (const TypeInfo& info : kTypes)
        if (info.type == type) return info.bytes;
    return 1;
}

[[noreturn]] void fail(const std::string& fileName, const std::string& problem) {
    throw Error(ErrorKind::invalidModelFiles, "invalid safetensors file " + fileName + ": " + problem);
}

[[noreturn]] void failTensor(const std::string& fileName, const std::string& tensor, const std::string& problem) {
    fail(fileName, "tensor \"" + tensor + "\" " + problem);
}

// The parser stores integers without a minus sign as unsigned, so this test turns away negative
// numbers and fractions, and 3.0 too. The upper bound makes the cast to a signed value lossless.
std::int64_t nonNegativeInteger(const json& value, const std::string& fileName, const std::string& tensor,
                                const char* what) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxExtent))
        failTensor(fileName, tensor, std::string("has an invalid ") + what);
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
}

// Offsets count from the first byte after the header, not from the start of the file.
struct ParsedEntry {
    TensorView view;
    std::int64_t begin;
    std::int64_t end;
};

// The returned view has no data yet: the caller attaches it once the range is known to lie inside
// the file.
ParsedEntry parseEntry(const std::string& name, const json& entry, const std::string& fileName) {
    if (!entry.is_object()) failTensor(fileName, name, "is not described by an object");
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string()) failTensor(fileName, name, "has no dtype");
    const auto info = typeNamed(dtype->get<std::string>());
    if (!info) failTensor(fileName, name, "has the unknown dtype \"" + dtype->get<std::string>() + "\"");
    if (shape == entry.end() || !shape->is_array()) failTensor(fileName, name, "has no shape");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2)
        failTensor(fileName, name, "has no data_offsets pair");

    ParsedEntry parsed{TensorView{name, info->type, {}, {}}, 0, 0};
    // Starts at one element's size and is multiplied by each dimension, so F16 with shape [3, 4]
    // needs 2 * 3 * 4 = 24 bytes. An empty shape is a scalar and needs one element.
    std::int64_t bytes = info->bytes;
    for (const json& dimension : *shape) {
        const std::int64_t extent = nonNegativeInteger(dimension, fileName, name, "dimension");
        parsed.view.shape.push_back(extent);
        // Dividing the limit tests the product before it is formed, so the multiplication cannot
        // overflow. A zero dimension is let through and makes the size 0.
        if (extent != 0 && bytes > kMaxExtent / extent) failTensor(fileName, name, "is too large");
        bytes *= extent;
    }
    parsed.begin = nonNegativeInteger((*offsets)[0], fileName, name, "data offset");
    parsed.end = nonNegativeInteger((*offsets)[1], fileName, name, "data offset");
    if (parsed.end < parsed.begin) failTensor(fileName, name, "ends before it begins");
    if (parsed.end - parsed.begin != bytes)
        failTensor(fileName, name, "has " + std::to_string(parsed.end - parsed.begin) + " bytes of data but its " +
                                       std::string(info->name) + " shape needs " + std::to_string(bytes));
    return parsed;
}

}  // namespace

std::string_view tensorTypeName(TensorType type) {
    for (const TypeInfo& info : kTypes)
        if (info.type == type) return info.name;
    return "?";
}

std::int64_t TensorView::elementCount() const {
    return static_cast<std::int64_t>(data.size()) / typeBytes(type);
}

std::vector<TensorView> parseSafetensors(std::span<const std::byte> file, const std::string& fileName) {
    if (file.size() < 8) fail(fileName, "shorter than its 8-byte header length");
    std::uint64_t headerLength = 0;
    // Assembles the little-endian length from its last byte down, whatever the host's byte order:
    // bytes 16, 1 and six zeros give 1 * 256 + 16 = 272.
    for (int i = 7; i >= 0; --i) headerLength = headerLength << 8 | std::to_integer<std::uint64_t>(file[i]);
    // The size check above keeps this subtraction from wrapping, and subtracting here avoids
    // adding 8 to a length that may be near the 64-bit limit.
    if (headerLength > file.size() - 8) fail(fileName, "header length runs past the end of the file");
    if (headerLength > kMaxHeaderBytes) fail(fileName, "header is larger than 100 MB");

    const auto* headerStart = reinterpret_cast<const char*>(file.data() + 8);
    // With exceptions switched off, bad JSON comes back as a discarded value, so the error raised
    // is an lm::Error that names the file.
    const json header = json::parse(headerStart, headerStart + headerLength, nullptr, false);
    if (header.is_discarded()) fail(fileName, "header is not valid JSON");
    if (!header.is_object()) fail(fileName, "header is not a JSON object");

    const std::span<const std::byte> data = file.subspan(8 + headerLength);
    std::vector<ParsedEntry> entries;
    for (const auto& [name, entry] : header.items()) {
        // This reserved key holds free-form text about the file, not a tensor.
        if (name == "__metadata__") continue;
        entries.push_back(parseEntry(name, entry, fileName));
        ParsedEntry& parsed = entries.back();
        // parseEntry has already established begin <= end, so checking the end alone keeps the
        // whole range inside the data.
        if (parsed.end > static_cast<std::int64_t>(data.size()))
            failTensor(fileName, name, "data runs past the end of the file");
        parsed.view.data = data.subspan(static_cast<std::size_t>(parsed.begin),
                                        static_cast<std::size_t>(parsed.end - parsed.begin));
    }

    // Holds pointers into entries, which must not grow from here on. Empty tensors are left out:
    // they occupy no bytes, and one at [8, 8) would otherwise appear to clash with a neighbour at
    // [0, 16).
    std::vector<const ParsedEntry*> byOffset;
    for (const ParsedEntry& entry : entries)
        if (entry.end > entry.begin) byOffset.push_back(&entry);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const ParsedEntry* a, const ParsedEntry* b) { return a->begin < b->begin; });
    // Once sorted by start, comparing neighbours is enough, because as long as none overlap the
    // ends rise too. [0, 16) followed by [12, 20) fails, while a gap between tensors is accepted.
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        if (byOffset[i]->begin < byOffset[i - 1]->end)
            failTensor(fileName, byOffset[i]->view.name, "overlaps \"" + byOffset[i - 1]->view.name + "\"");
    }

    std::vector<TensorView> tensors;
    tensors.reserve(entries.size());
    for (ParsedEntry& entry : entries) tensors.push_back(std::move(entry.view));
    return tensors;
}

}  // namespace lm
