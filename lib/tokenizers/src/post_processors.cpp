/*
 * Builds a post-processor from its JSON description and applies it to the finished id list of an
 * encoded text. makePostProcessor picks the class by the "type" field and calls itself for the
 * members of a Sequence, so the result is a tree of steps. Template errors surface during
 * construction; process works only with ids that are already resolved and edits the caller's
 * vector in place.
 */
#include "post_processors.h"

#include <map>

namespace tokenizers::detail {

namespace {

// Offsets are all the byte-level post-processor changes; ids pass unchanged.
class ByteLevelProcessor final : public PostProcessor {
public:
    void process(std::vector<std::int32_t>&, bool) const override {}
};

class TemplateProcessing final : public PostProcessor {
public:
    explicit TemplateProcessing(const Field& config) {
        // Names are needed only while the template is read. Each step gets its own copy of the
        // ids, so the map can end with the constructor.
        std::map<std::string, std::vector<std::int32_t>> specialTokens;
        if (auto tokens = config.optional("special_tokens")) {
            tokens->expectObject();
            for (auto it = tokens->json().begin(); it != tokens->json().end(); ++it) {
                Field ids = (*tokens)[it.key()]["ids"];
                std::vector<std::int32_t> list;
                // One special token may stand for several ids; they are inserted together, in this
                // order.
                for (std::size_t i = 0; i < ids.size(); ++i) list.push_back(ids.at(i).tokenId());
                specialTokens.emplace(it.key(), std::move(list));
            }
        }
        Field single = config["single"];
        for (std::size_t i = 0; i < single.size(); ++i) {
            Field piece = single.at(i);
            if (auto sequence = piece.optional("Sequence")) {
                if ((*sequence)["id"].string() != "A") {
                    (*sequence)["id"].fail(ErrorKind::malformed, "a single-sequence template can only hold A");
                }
                steps_.push_back(Step{true, {}});
            } else if (auto special = piece.optional("SpecialToken")) {
                const std::string id = (*special)["id"].string();
                auto found = specialTokens.find(id);
                if (found == specialTokens.end()) {
                    (*special)["id"].fail(ErrorKind::malformed, "\"" + id + "\" is not among special_tokens");
                }
                steps_.push_back(Step{false, found->second});
            } else {
                piece.fail(ErrorKind::malformed, "expected a Sequence or SpecialToken");
            }
        }
    }

    void process(std::vector<std::int32_t>& ids, bool addSpecialTokens) const override {
        // With the flag off the whole template is skipped and ids stays as it is.
        if (!addSpecialTokens) return;
        std::vector<std::int32_t> out;
        out.reserve(ids.size() + 4);
        for (const Step& step : steps_) {
            // The sequence is copied, not moved, because a template may name A more than once.
            // With ids [7, 8] and the steps special [1], A, special [2], out becomes [1, 7, 8, 2].
            if (step.isSequence) out.insert(out.end(), ids.begin(), ids.end());
            else out.insert(out.end(), step.ids.begin(), step.ids.end());
        }
        ids = std::move(out);
    }

private:
    // For a sequence step ids stays empty and is not read.
    struct Step {
        bool isSequence;
        std::vector<std::int32_t> ids;
    };
    std::vector<Step> steps_;
};

class SequenceProcessor final : public PostProcessor {
public:
    explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
    void process(std::vector<std::int32_t>& ids, bool addSpecialTokens) const override {
        // Each step gets the output of the one before, so a second template wraps what the first
        // one added.
        for (const auto& step : steps_) step->process(ids, addSpecialTokens);
    }

private:
    std::vector<std::unique_ptr<PostProcessor>> steps_;
};

}  // namespace

std::unique_ptr<PostProcessor> makePostProcessor(const Field& config) {
    const std::string type = config["type"].string();
    if (type == "ByteLevel") return std::make_unique<ByteLevelProcessor>();
    if (type == "TemplateProcessing") return std::make_unique<TemplateProcessing>(config);
    if (type == "Sequence") {
        Field list = config["processors"];
        std::vector<std::unique_ptr<PostProcessor>> steps;
        for (std::size_t i = 0; i < list.size(); ++i) steps.push_back(makePostProcessor(list.at(i)));
        return std::make_unique<SequenceProcessor>(std::move(steps));
    }
    // An unknown type is reported at load time, since skipping it would silently change the ids.
    config["type"].fail(ErrorKind::unsupported, "post-processor type \"" + type + "\" is not supported");
}

}  // namespace tokenizers::detail
