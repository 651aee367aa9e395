/*
 * Joins the loaded parts into the public encode, decode and lookup calls. encode takes a text
 * through added-token extraction with normalization, the pre-tokenizer, the model and the
 * post-processor, in that order. decode goes back from ids to token texts, through the decoder and
 * an optional clean-up. The normalizer, pre-tokenizer, post-processor and decoder may be absent
 * and are null then, while the model and the added vocabulary are used without a test.
 */
#include "parts.h"
#include "text/text.h"

namespace tokenizers {

namespace {

std::unique_ptr<Tokenizer::Parts> loadTokenizerJson(const std::filesystem::path& folder) {
    auto parts = std::make_unique<Tokenizer::Parts>();
    const nlohmann::json json = detail::readJsonFile(folder / "tokenizer.json");
    detail::Field root("tokenizer.json", json);
    root.expectObject();
    // A file without a version is accepted; only a differing one is rejected.
    if (auto version = root.optional("version"); version && version->string() != "1.0") {
        version->fail(ErrorKind::unsupported, "version \"" + version->string() + "\" is not supported");
    }
    // truncation and padding are left out: transformers turns both off for a plain encode.
    if (auto normalizer = root.optional("normalizer")) parts->normalizer = detail::makeNormalizer(*normalizer);
    if (auto preTokenizer = root.optional("pre_tokenizer")) parts->preTokenizer = detail::makePreTokenizer(*preTokenizer);
    parts->model = std::make_unique<detail::Bpe>(root["model"]);
    if (auto processor = root.optional("post_processor")) parts->postProcessor = detail::makePostProcessor(*processor);
    if (auto decoder = root.optional("decoder")) parts->decoder = detail::makeDecoder(*decoder);
    static const nlohmann::json noTokens = nlohmann::json::array();
    auto added = root.optional("added_tokens");
    // Comes last because it takes the model and the normalizer, which must be in place by now. A
    // missing "added_tokens" is replaced by an empty list, so the vocabulary object exists in any
    // case.
    parts->addedVocabulary = std::make_unique<detail::AddedVocabulary>(
        added ? *added : detail::Field("tokenizer.json", noTokens, "added_tokens"), *parts->model,
        parts->normalizer.get());
    return parts;
}

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::fromFolder(const std::filesystem::path& folder) {
    auto parts = loadTokenizerJson(folder);
    // An error in either step ends the load before a Tokenizer exists, so none is ever half
    // configured.
    parts->config = detail::TokenizerConfig::fromFolder(folder);
    return std::make_unique<Tokenizer>(std::move(parts));
}

Tokenizer::Tokenizer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tokenizer::~Tokenizer() = default;

std::vector<std::int32_t> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    // Declared outside the if because text may point into it for the rest of the function.
    std::string repaired;
    if (!text::isValidUtf8(text)) {
        repaired = text::repairUtf8(text);
        text = repaired;
    }
    std::vector<detail::Piece> pieces = parts_->addedVocabulary->extractAndNormalize(text, parts_->normalizer.get());
    if (parts_->preTokenizer) parts_->preTokenizer->preTokenize(pieces);
    std::vector<std::int32_t> ids;
    // A rough guess of one id per three bytes; the vector grows if there are more.
    ids.reserve(text.size() / 3 + 4);
    for (const detail::Piece& piece : pieces) {
        // An added token already has its id and bypasses the model. Both branches append to the
        // same vector, so the ids keep the order of the text.
        if (piece.addedId) ids.push_back(*piece.addedId);
        else parts_->model->tokenize(piece.text, ids);
    }
    if (parts_->postProcessor) parts_->postProcessor->process(ids, addSpecialTokens);
    return ids;
}

std::string Tokenizer::decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (std::int32_t id : ids) {
        const std::string* token = nullptr;
        // The added vocabulary is asked first, so its text wins when the model knows the same id.
        if (const detail::AddedToken* added = parts_->addedVocabulary->tokenFor(id)) token = &added->content;
        else token = parts_->model->idToToken(id);
        // An id that neither side knows is dropped without an error.
        if (!token) continue;
        // The test goes by text and not by id, so a model token with the same text as a special
        // token is skipped too.
        if (skipSpecialTokens && parts_->addedVocabulary->isSpecial(*token)) continue;
        tokens.push_back(*token);
    }
    std::string text;
    if (parts_->decoder) {
        // The decoder changes the list in place and is responsible for the spacing, hence the
        // plain joining.
        parts_->decoder->decodeChain(tokens);
        for (const std::string& piece : tokens) text += piece;
    } else {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // Without a decoder the tokens are separated by one space: "a" and "b" give "a b".
            if (i > 0) text += ' ';
            text += tokens[i];
        }
    }
    // Runs on the joined text because the sequences it looks for can cross token borders.
    if (parts_->config.cleanUpTokenizationSpaces) text = detail::cleanUpTokenization(std::move(text));
    return text;
}

// Added tokens take precedence over the model, as in decode and idToToken.
std::optional<std::int32_t> Tokenizer::tokenToId(std::string_view token) const {
    if (auto id = parts_->addedVocabulary->idOf(token)) return id;
    return parts_->model->tokenToId(token);
}

std::optional<std::string> Tokenizer::idToToken(std::int32_t id) const {
    if (const detail::AddedToken* added = parts_->addedVocabulary->tokenFor(id)) return added->content;
    if (const std::string* token = parts_->model->idToToken(id)) return *token;
    return std::nullopt;
}

// These three give the token's text, not its id, and nullopt when the configuration does not set
// it.
std::optional<std::string> Tokenizer::bosToken() const { return parts_->config.specialToken("bos_token"); }
std::optional<std::string> Tokenizer::eosToken() const { return parts_->config.specialToken("eos_token"); }
std::optional<std::string> Tokenizer::unknownToken() const { return parts_->config.specialToken("unk_token"); }

bool Tokenizer::hasChatTemplate() const { return !parts_->config.chatTemplates.empty(); }

}  // namespace tokenizers
