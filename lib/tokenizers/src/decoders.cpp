/*
 * Builds a decoder from its JSON configuration and implements the kinds it can choose from; each
 * rewrites a list of token strings in place. Settings are read and checked during construction, so
 * a bad field fails there and not while decoding. Some decoders edit each token alone, while
 * others need its neighbours, because one character's bytes can be spread over several tokens or
 * because the first or last token is special. In a sequence each step receives the list left by
 * the step before, so order matters: after a fusing step there is only one token.
 */
#include "decoders.h"

#include "byte_level.h"
#include "pattern.h"
#include "text/text.h"

namespace tokenizers::detail {

namespace {

const std::string replacementCharacter = "\xEF\xBF\xBD";

// Collects the bytes of the whole list before repairing the UTF-8, since a character such as é (C3
// A9) may have its two bytes in different tokens and repairing token by token would spoil both.
// The result is one token, even for an empty list.
class ByteLevelDecoder final : public Decoder {
public:
    void decodeChain(std::vector<std::string>& tokens) const override {
        const ByteAlphabet& alphabet = ByteAlphabet::instance();
        std::string bytes;
        for (const std::string& token : tokens) {
            auto decoded = text::decodeUtf8(token);
            bool allMapped = decoded.has_value();
            std::string tokenBytes;
            if (decoded) {
                for (char32_t c : *decoded) {
                    auto byte = alphabet.byteOf(c);
                    if (!byte) {
                        allMapped = false;
                        // One unmapped character disqualifies the whole token, so the bytes
                        // gathered so far in tokenBytes are dropped.
                        break;
                    }
                    tokenBytes += static_cast<char>(*byte);
                }
            }
            // A token outside the alphabet (an added token) contributes its own bytes.
            bytes += allMapped ? tokenBytes : token;
        }
        tokens.assign(1, text::repairUtf8(bytes));
    }
};

// With ▁ as the replacement and stripFirst set, {"▁Hello", "▁world"} becomes {"Hello", " world"}.
class MetaspaceDecoder final : public Decoder {
public:
    MetaspaceDecoder(char32_t replacement, bool stripFirst) : stripFirst_(stripFirst) {
        text::appendUtf8(replacement_, replacement);
    }
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // In the first token every replacement character goes, not only a leading one.
            const std::string substitute = i == 0 && stripFirst_ ? "" : " ";
            std::string out;
            const std::string& token = tokens[i];
            for (std::size_t at = 0; at < token.size();) {
                // Comparing at byte offsets cannot match from the middle of a character, since a
                // UTF-8 lead byte does not occur as a continuation byte.
                if (token.compare(at, replacement_.size(), replacement_) == 0) {
                    out += substitute;
                    at += replacement_.size();
                } else {
                    out += token[at++];
                }
            }
            tokens[i] = std::move(out);
        }
    }

private:
    std::string replacement_;
    bool stripFirst_;
};

// "<0xAB>" -> 0xAB, with the leniency of Rust's u8::from_str_radix (a "+" sign).
std::optional<unsigned char> byteToken(const std::string& token) {
    if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // For "<0xAB>" high is 10 and low is 11, giving 10 * 16 + 11 = 171. For a '+' high is -1, so
    // that case must be tested before the rejection of negative digits.
    int high = digit(token[3]);
    int low = digit(token[4]);
    if (token[3] == '+' && low >= 0) return static_cast<unsigned char>(low);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

// Judges a run of adjacent byte tokens as a whole: <0xC3> <0xA9> becomes the single token é, while
// <0x41> <0xC3> is not valid UTF-8 and becomes two replacement characters, one per byte, the A
// included.
class ByteFallbackDecoder final : public Decoder {
public:
    void decodeChain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        out.reserve(tokens.size());
        std::string pendingBytes;
        auto flush = [&] {
            if (pendingBytes.empty()) return;
            if (text::isValidUtf8(pendingBytes)) {
                out.push_back(pendingBytes);
            } else {
                for (std::size_t i = 0; i < pendingBytes.size(); ++i) out.push_back(replacementCharacter);
            }
            pendingBytes.clear();
        };
        for (std::string& token : tokens) {
            if (auto byte = byteToken(token)) {
                pendingBytes += static_cast<char>(*byte);
                continue;
            }
            // An ordinary token ends the run; flushing before it is pushed keeps the output in
            // input order.
            flush();
            out.push_back(std::move(token));
        }
        // A run that reaches the end of the list has no ordinary token after it to trigger the
        // flush.
        flush();
        tokens = std::move(out);
    }
};

class FuseDecoder final : public Decoder {
public:
    void decodeChain(std::vector<std::string>& tokens) const override {
        std::string joined;
        for (const std::string& token : tokens) joined += token;
        tokens.assign(1, std::move(joined));
    }
};

// The two counts are upper limits: with a space as content and a start of 1, "  a" becomes " a"
// and "a" stays as it is. Tokens that do not decode as UTF-8 are left alone.
class StripDecoder final : public Decoder {
public:
    StripDecoder(char32_t content, std::size_t start, std::size_t stop) : content_(content), start_(start), stop_(stop) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (std::string& token : tokens) {
            auto decoded = text::decodeUtf8(token);
            if (!decoded) continue;
            std::size_t begin = 0;
            while (begin < start_ && begin < decoded->size() && (*decoded)[begin] == content_) ++begin;
            std::size_t end = decoded->size();
            // The end > begin test keeps the two trims from overlapping: "xxx" as three content
            // characters with limits 2 and 2 gives begin 2, end 2 and an empty token.
            for (std::size_t i = 0; i < stop_ && end > begin && (*decoded)[end - 1] == content_; ++i) --end;
            token = text::encodeUtf8(std::u32string_view(*decoded).substr(begin, end - begin));
        }
    }

private:
    char32_t content_;
    std::size_t start_;
    std::size_t stop_;
};

class ReplaceDecoder final : public Decoder {
public:
    ReplaceDecoder(Regex pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (std::string& token : tokens) token = replaceAll(pattern_, token, content_);
    }

private:
    Regex pattern_;
    std::string content_;
};

class BpeDecoder final : public Decoder {
public:
    explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        // An empty suffix would match at every position and advance by 0, so the loop below would
        // not end.
        if (suffix_.empty()) return;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // The last token gets no trailing space: with the suffix "</w>", {"hel", "lo</w>",
            // "you</w>"} becomes {"hel", "lo ", "you"}.
            const std::string separator = i + 1 == tokens.size() ? "" : " ";
            std::string out;
            const std::string& token = tokens[i];
            for (std::size_t at = 0; at < token.size();) {
                if (token.compare(at, suffix_.size(), suffix_) == 0) {
                    out += separator;
                    at += suffix_.size();
                } else {
                    out += token[at++];
                }
            }
            tokens[i] = std::move(out);
        }
    }

private:
    std::string suffix_;
};

class SequenceDecoder final : public Decoder {
public:
    explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (const auto& step : steps_) step->decodeChain(tokens);
    }

private:
    std::vector<std::unique_ptr<Decoder>> steps_;
};

// Counts code points, not bytes, so ▁ passes although it takes three bytes.
char32_t singleCharacter(const Field& field) {
    auto decoded = text::decodeUtf8(field.string());
    if (!decoded || decoded->size() != 1) field.fail(ErrorKind::malformed, "expected a single character");
    return (*decoded)[0];
}

std::size_t count(const Field& field) {
    std::int64_t value = field.integer();
    // Checked before the cast, since -1 would turn into the largest size_t and lift the limit on
    // stripping.
    if (value < 0) field.fail(ErrorKind::malformed, "expected a count of at least 0");
    return static_cast<std::size_t>(value);
}

}  // namespace

std::unique_ptr<Decoder> makeDecoder(const Field& config) {
    const std::string type = config["type"].string();
    if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
    if (type == "Metaspace") {
        bool stripFirst = true;
        // Either setting can turn stripping off and neither can turn it back on, so
        // add_prefix_space false wins over the scheme "always". An unknown scheme is rejected even
        // then.
        if (auto legacy = config.optional("add_prefix_space"); legacy && !legacy->boolean()) stripFirst = false;
        if (auto scheme = config.optional("prepend_scheme")) {
            const std::string name = scheme->string();
            if (name != "always" && name != "never" && name != "first") {
                scheme->fail(ErrorKind::malformed, "unknown prepend scheme \"" + name + "\"");
            }
            if (stripFirst) stripFirst = name != "never";
        }
        return std::make_unique<MetaspaceDecoder>(singleCharacter(config["replacement"]), stripFirst);
    }
    if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
    if (type == "Fuse") return std::make_unique<FuseDecoder>();
    if (type == "Strip") {
        return std::make_unique<StripDecoder>(singleCharacter(config["content"]), count(config["start"]),
                                              count(config["stop"]));
    }
    if (type == "Replace") {
        return std::make_unique<ReplaceDecoder>(patternFrom(config["pattern"]), config["content"].string());
    }
    if (type == "BPEDecoder") return std::make_unique<BpeDecoder>(config.stringOr("suffix", "</w>"));
    if (type == "Sequence") {
        Field list = config["decoders"];
        std::vector<std::unique_ptr<Decoder>> steps;
        // The recursion lets sequences nest, and list.at(i) extends the path, so an error can name
        // a field such as decoders[1].type.
        for (std::size_t i = 0; i < list.size(); ++i) steps.push_back(makeDecoder(list.at(i)));
        return std::make_unique<SequenceDecoder>(std::move(steps));
    }
    config["type"].fail(ErrorKind::unsupported, "decoder type \"" + type + "\" is not supported");
}

}  // namespace tokenizers::detail
