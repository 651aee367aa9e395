/*
 * Builds a normalizer from its JSON configuration and implements the kinds it can choose from,
 * each of which rewrites one string in place. Options are read once during construction, and
 * normalize does not change the object. A sequence runs its steps in the configured order on the
 * same string, so each step sees the result of the one before.
 */
#include "normalizers.h"

#include <vector>

#include "pattern.h"
#include "text/text.h"
#include "unicode_ops.h"

namespace tokenizers::detail {

namespace {

class UnicodeNormalizer final : public Normalizer {
public:
    explicit UnicodeNormalizer(NormalForm form) : form_(form) {}
    void normalize(std::string& text) const override { text = normalizeUnicode(text, form_); }

private:
    NormalForm form_;
};

class Lowercase final : public Normalizer {
public:
    void normalize(std::string& text) const override { text = lowercase(text); }
};

class Strip final : public Normalizer {
public:
    Strip(bool left, bool right) : left_(left), right_(right) {}
    void normalize(std::string& text) const override {
        auto decoded = text::decodeUtf8(text);
        // Text that is not valid UTF-8 is left unchanged.
        if (!decoded) return;
        std::size_t begin = 0;
        std::size_t end = decoded->size();
        if (left_) {
            while (begin < end && text::isWhiteSpace((*decoded)[begin])) ++begin;
        }
        // For text that is all white space the left trim has already moved begin to end, so this
        // loop stops at once and the result is empty.
        if (right_) {
            while (end > begin && text::isWhiteSpace((*decoded)[end - 1])) --end;
        }
        // Skips encoding the text again when nothing was trimmed.
        if (begin != 0 || end != decoded->size()) {
            text = text::encodeUtf8(std::u32string_view(*decoded).substr(begin, end - begin));
        }
    }

private:
    bool left_;
    bool right_;
};

class Prepend final : public Normalizer {
public:
    explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
    void normalize(std::string& text) const override {
        // Empty text stays empty, so no piece consisting of the prefix alone comes into being.
        if (!text.empty()) text.insert(0, prefix_);
    }

private:
    std::string prefix_;
};

class Replace final : public Normalizer {
public:
    Replace(Regex pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    // The content is inserted verbatim, so a "$1" in it is not a group reference.
    void normalize(std::string& text) const override { text = replaceAll(pattern_, text, content_); }

private:
    Regex pattern_;
    std::string content_;
};

// Owns its steps; with an empty list the text passes through unchanged.
class Sequence final : public Normalizer {
public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    void normalize(std::string& text) const override {
        for (const auto& step : steps_) step->normalize(text);
    }

private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const Field& config) {
    const std::string type = config["type"].string();
    if (type == "NFC") return std::make_unique<UnicodeNormalizer>(NormalForm::nfc);
    if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(NormalForm::nfkc);
    if (type == "NFD") return std::make_unique<UnicodeNormalizer>(NormalForm::nfd);
    if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(NormalForm::nfkd);
    if (type == "Lowercase") return std::make_unique<Lowercase>();
    if (type == "Strip") {
        // Both sides are stripped unless the configuration turns one off.
        return std::make_unique<Strip>(config.booleanOr("strip_left", true), config.booleanOr("strip_right", true));
    }
    if (type == "Prepend") return std::make_unique<Prepend>(config["prepend"].string());
    if (type == "Replace") {
        return std::make_unique<Replace>(patternFrom(config["pattern"]), config["content"].string());
    }
    if (type == "Sequence") {
        Field list = config["normalizers"];
        std::vector<std::unique_ptr<Normalizer>> steps;
        // Each item may itself be a Sequence, and an unsupported type at any depth makes the whole
        // construction fail.
        for (std::size_t i = 0; i < list.size(); ++i) steps.push_back(makeNormalizer(list.at(i)));
        return std::make_unique<Sequence>(std::move(steps));
    }
    // fail throws and does not return, so no path leaves the function without a normalizer.
    config["type"].fail(ErrorKind::unsupported, "normalizer type \"" + type + "\" is not supported");
}

}  // namespace tokenizers::detail
