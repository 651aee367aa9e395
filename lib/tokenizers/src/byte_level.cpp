/*
 * Builds, once on first use, the two-way table between byte values and the characters that stand
 * for them.
 */
#include "byte_level.h"

#include "text/text.h"

namespace tokenizers::detail {

const ByteAlphabet& ByteAlphabet::instance() {
    static const ByteAlphabet alphabet;
    return alphabet;
}

ByteAlphabet::ByteAlphabet() {
    auto printable = [](int b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); };
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        // The 188 printable bytes stand for themselves; the other 68 take 256 to 323 in order,
        // which is why bytes_ has 324 slots. Space, the 33rd of them, becomes U+0120.
        char32_t c = printable(b) ? static_cast<char32_t>(b) : next++;
        text::appendUtf8(forms_[b], c);
        bytes_[c] = static_cast<short>(b + 1);
    }
}

void ByteAlphabet::encode(std::string_view bytes, std::string& out) const {
    for (char b : bytes) out += forms_[static_cast<unsigned char>(b)];
}

std::optional<unsigned char> ByteAlphabet::byteOf(char32_t c) const {
    if (c >= bytes_.size() || bytes_[c] == 0) return std::nullopt;
    return static_cast<unsigned char>(bytes_[c] - 1);
}

}  // namespace tokenizers::detail
