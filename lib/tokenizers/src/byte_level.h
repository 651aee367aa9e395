#pragma once
// The byte-level alphabet: each of the 256 byte values is shown as a
// printable character, so that any byte string becomes a text of those
// characters and back.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tokenizers::detail {

class ByteAlphabet {
public:
    static const ByteAlphabet& instance();

    // Appends the alphabet form of every byte of `bytes`.
    void encode(std::string_view bytes, std::string& out) const;
    // The byte a character stands for, or nothing when it is not in the alphabet.
    std::optional<unsigned char> byteOf(char32_t c) const;

private:
    ByteAlphabet();
    std::array<std::string, 256> forms_;
    std::array<short, 324> bytes_{};  // character -> byte + 1; 0 when unmapped
};

}  // namespace tokenizers::detail
