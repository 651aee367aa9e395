/*
 * Builds safetensors files in memory and checks what parseSafetensors makes of them. A file is an
 * eight-byte header length, a JSON header and the tensor data, and the helpers assemble these so
 * that a test can falsify one part at a time. Valid input must give views into the caller's bytes;
 * damaged input must give an lm::Error of kind invalidModelFiles. The tests go from one good file
 * through hand-made faults to random damage and extreme nesting.
 */
#include "safetensors.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lm/error.h"

namespace lm {
namespace {

// The declared length is separate from the real header size so that a test can make the two
// disagree.
std::vector<std::byte> safetensorsBytes(const std::string& header, std::size_t dataBytes,
                                        std::uint64_t declaredLength) {
    std::vector<std::byte> bytes(8 + header.size() + dataBytes);
    // The length is stored little-endian: 300 is 0x012C, so the first byte is 0x2C, the second
    // 0x01 and the rest zero.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>(declaredLength >> (8 * i));
    std::memcpy(bytes.data() + 8, header.data(), header.size());
    for (std::size_t i = 0; i < dataBytes; ++i) bytes[8 + header.size() + i] = static_cast<std::byte>(i);
    return bytes;
}

std::vector<std::byte> safetensorsBytes(const std::string& header, std::size_t dataBytes) {
    return safetensorsBytes(header, dataBytes, header.size());
}

// Offsets count from the start of the data, not of the file. The sizes follow from shape and type:
// 2 x 3 x 4 = 24 bytes, then 4 x 2 = 8, then 2 x 1 x 4 = 8, so the data must be 40 bytes long. The
// __metadata__ entry isn't a tensor and must not appear in the result.
const std::string kValidHeader =
    R"({"__metadata__":{"format":"mlx"},)"
    R"("a.weight":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
    R"("b.scales":{"dtype":"BF16","shape":[4],"data_offsets":[24,32]},)"
    R"("c.codes":{"dtype":"U32","shape":[2,1],"data_offsets":[32,40]}})";

TEST(Safetensors, ValidFileGivesEachTensorItsShapeTypeAndBytes) {
    const auto bytes = safetensorsBytes(kValidHeader, 40);
    const auto tensors = parseSafetensors(bytes, "model.safetensors");
    ASSERT_EQ(tensors.size(), 3u);
    const std::byte* data = bytes.data() + 8 + kValidHeader.size();
    EXPECT_EQ(tensors[0].name, "a.weight");
    EXPECT_EQ(tensors[0].type, TensorType::f32);
    EXPECT_EQ(tensors[0].shape, (std::vector<std::int64_t>{2, 3}));
    // Comparing addresses, not contents, shows that the view points into the input buffer. The
    // buffer must therefore outlive the tensors.
    EXPECT_EQ(tensors[0].data.data(), data);
    EXPECT_EQ(tensors[0].data.size(), 24u);
    EXPECT_EQ(tensors[0].elementCount(), 6);
    EXPECT_EQ(tensors[1].type, TensorType::bf16);
    EXPECT_EQ(tensors[1].data.data(), data + 24);
    EXPECT_EQ(tensors[2].type, TensorType::u32);
    EXPECT_EQ(tensors[2].elementCount(), 2);
}

TEST(Safetensors, EmptyHeaderObjectHasNoTensors) {
    EXPECT_TRUE(parseSafetensors(safetensorsBytes("{}", 0), "x").empty());
}

struct CorruptCase {
    const char* label;
    std::vector<std::byte> bytes;
    const char* expectedText;  // part of the error's description
};

void PrintTo(const CorruptCase& value, std::ostream* out) { *out << value.label; }

class CorruptSafetensors : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptSafetensors, FailsWithAnErrorNamingTheFault) {
    try {
        // The file name is passed in only for the message; a model may be split over several
        // files, and the error has to say which one is bad.
        parseSafetensors(GetParam().bytes, "model-00002.safetensors");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::invalidModelFiles);
        const std::string description = error.what();
        EXPECT_NE(description.find("model-00002.safetensors"), std::string::npos) << description;
        EXPECT_NE(description.find(GetParam().expectedText), std::string::npos) << description;
    }
}

// Wraps one entry as the tensor "t"; oneTensor("3") gives {"t":3}, an entry that isn't an object.
std::string oneTensor(const std::string& entry) { return R"({"t":)" + entry + "}"; }

// Several cases sit where careless arithmetic would pass. The length past the end is too long by a
// single byte. The huge length plus the eight-byte prefix wraps round to 7. Two dimensions of
// 4294967296 multiply to 2^64, which wraps to 0, and 18446744073709551615 would read as -1 in a
// signed 64-bit integer. The out-of-range tensor has the right size, 8 bytes, but starts at 4 in
// data that ends at 8. The overlapping tensors are each valid alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptSafetensors,
    ::testing::Values(
        CorruptCase{"truncated length", std::vector<std::byte>(5), "shorter than"},
        CorruptCase{"length past end", safetensorsBytes(kValidHeader, 40, kValidHeader.size() + 41), "past the end"},
        CorruptCase{"huge length", safetensorsBytes(kValidHeader, 40, ~0ull), "past the end"},
        CorruptCase{"bad json", safetensorsBytes(R"({"t":{"dtype":"F32",)", 0), "not valid JSON"},
        CorruptCase{"not an object", safetensorsBytes("[1,2]", 0), "not a JSON object"},
        CorruptCase{"entry not an object", safetensorsBytes(oneTensor("3"), 0), "\"t\""},
        CorruptCase{"unknown dtype",
                    safetensorsBytes(oneTensor(R"({"dtype":"F8","shape":[1],"data_offsets":[0,1]})"), 1),
                    "unknown dtype \"F8\""},
        CorruptCase{"missing dtype", safetensorsBytes(oneTensor(R"({"shape":[1],"data_offsets":[0,4]})"), 4),
                    "\"t\" has no dtype"},
        CorruptCase{"missing offsets", safetensorsBytes(oneTensor(R"({"dtype":"F32","shape":[1]})"), 4),
                    "\"t\" has no data_offsets"},
        CorruptCase{"shape and dtype disagree with size",
                    safetensorsBytes(oneTensor(R"({"dtype":"F32","shape":[3],"data_offsets":[0,8]})"), 8),
                    "\"t\" has 8 bytes of data but its F32 shape needs 12"},
        CorruptCase{"negative dimension",
                    safetensorsBytes(oneTensor(R"({"dtype":"F32","shape":[-1],"data_offsets":[0,4]})"), 4),
                    "\"t\" has an invalid dimension"},
        CorruptCase{"fractional dimension",
                    safetensorsBytes(oneTensor(R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})"), 4),
                    "invalid dimension"},
        CorruptCase{"huge dimensions",
                    safetensorsBytes(oneTensor(R"({"dtype":"F32","shape":[4294967296,4294967296],)"
                                               R"("data_offsets":[0,4]})"),
                                     4),
                    "\"t\" is too large"},
        CorruptCase{"dimension past limit",
                    safetensorsBytes(oneTensor(R"({"dtype":"U8","shape":[18446744073709551615],)"
                                               R"("data_offsets":[0,4]})"),
                                     4),
                    "invalid dimension"},
        CorruptCase{"offsets out of range",
                    safetensorsBytes(oneTensor(R"({"dtype":"F32","shape":[2],"data_offsets":[4,12]})"), 8),
                    "\"t\" data runs past the end"},
        CorruptCase{"end before begin",
                    safetensorsBytes(oneTensor(R"({"dtype":"F32","shape":[0],"data_offsets":[8,4]})"), 8),
                    "ends before it begins"},
        CorruptCase{"overlapping tensors",
                    safetensorsBytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                                     R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                                     12),
                    "\"b\" overlaps \"a\""}),
    [](const auto& info) {
        // Anything but a letter or digit becomes an underscore, as gtest requires. The cast
        // matters because isalnum is undefined for negative char values.
        std::string name = info.param.label;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// Random damage to a valid file: every outcome is either a clean parse whose
// tensors lie inside the file or an lm::Error, never a crash (the sanitizer
// build checks the reads).
TEST(Safetensors, MutatedFilesFailCleanlyOrParseInsideTheFile) {
    const auto original = safetensorsBytes(kValidHeader, 40);
    // The fixed seed makes each run apply the same damage, so a failing round can be repeated.
    std::mt19937_64 random(20261217);
    // Characters that mean something in JSON keep a damaged header close to valid, which takes it
    // deeper into the parser than random bytes would.
    const std::string jsonBytes = "{}[]\":,0123456789-.eE \\tfnu";
    int parsed = 0;
    for (int round = 0; round < 4000; ++round) {
        auto bytes = original;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int edit = 0; edit < edits; ++edit) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 5) {
                case 0: bytes[at] = static_cast<std::byte>(random()); break;
                case 1: bytes[at] = static_cast<std::byte>(jsonBytes[random() % jsonBytes.size()]); break;
                // Cuts the file at a random place, possibly down to nothing.
                case 2: bytes.resize(at); break;
                // An insertion moves everything behind it by one byte, so the declared length and
                // the offsets no longer match what they point at.
                case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                     static_cast<std::byte>(jsonBytes[random() % jsonBytes.size()]));
                        break;
                case 4: bytes[random() % 8] = static_cast<std::byte>(random()); break;
            }
            // An empty file can't be edited further, since the next position would be taken modulo
            // zero; it still goes to the parser.
            if (bytes.empty()) break;
        }
        try {
            for (const TensorView& tensor : parseSafetensors(bytes, "fuzz")) {
                // Both ends are checked because a wrong offset could put a view before the buffer
                // as well as past it.
                ASSERT_GE(tensor.data.data(), bytes.data());
                ASSERT_LE(tensor.data.data() + tensor.data.size(), bytes.data() + bytes.size());
            }
            ++parsed;
        } catch (const Error& error) {
            ASSERT_EQ(error.kind(), ErrorKind::invalidModelFiles);
        }
    }
    EXPECT_GT(parsed, 0);  // some damage (inside tensor data) leaves a valid file
}

TEST(Safetensors, DeeplyNestedHeaderIsRejectedWithoutCrashing) {
    // The brackets balance, so this is well-formed JSON and only its depth and its array root are
    // unusual. A parser that called itself for each bracket would go 100,000 calls deep and could
    // exhaust the stack.
    const std::string header = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(parseSafetensors(safetensorsBytes(header, 0), "deep"), Error);
}

}  // namespace
}  // namespace lm
