// The three bridges against the real hub client (on a hub at 127.0.0.1) and
// the real tokenizer library.
#include "hub_bridge.h"
#include "support/runner_process.h"
#include "tokenizer_bridge.h"
#include "tokenizer_loader_bridge.h"

#include <gtest/gtest.h>
#include <hub/testing/fake_hub.h>
#include <lm/error.h>
#include <lm/testing/tiny_model.h>

namespace {

namespace fs = std::filesystem;
using runner::testing::TemporaryFolder;

// Gives each test its own hub serving one generated model, and its own cache folder to download
// into.
class HubBridgeTest : public testing::Test {
protected:
    void SetUp() override {
        // The model has to be on disk before fromFolder can turn it into a repository.
        lm::testing::writeTinyModel(models.path() / "tiny", {});
        hub.addRepository("hollowbrook/tiny",
                          hub::testing::FakeRepository::fromFolder(models.path() / "tiny"));
        hub::ClientOptions options;
        options.cacheDir = cache.path();
        options.endpoint = hub.endpoint();
        // The bridge is built here, not as a plain member, because its client needs the hub's
        // endpoint and the cache path first.
        bridge.emplace(std::make_shared<const hub::Client>(options));
    }

    // Members are destroyed in reverse order: the bridge goes first, then the hub, and the folders
    // they use last.
    TemporaryFolder models, cache;
    hub::testing::FakeHub hub;
    std::optional<runner::HubBridge> bridge;
};

TEST_F(HubBridgeTest, FetchesTheMatchingFilesOfMainIntoTheCacheAndPassesProgressOn) {
    std::vector<lm::DownloadProgress> reports;
    // No revision is given, so the bridge has to choose "main" itself; the refs/main check at the
    // end shows that it did.
    const fs::path folder = bridge->download("hollowbrook/tiny", std::nullopt, {"*.json"},
                                             [&](const lm::DownloadProgress& report) {
                                                 reports.push_back(report);
                                             });
    // The files lie two levels below the repository's cache folder, whose name replaces the slash
    // of the id with "--".
    EXPECT_EQ(folder.parent_path().parent_path(), cache.path() / "models--hollowbrook--tiny");
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    // The weights do not match "*.json", so they must not have been fetched.
    EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().completedFiles, reports.back().totalFiles);
    EXPECT_EQ(reports.back().completedBytes, reports.back().totalBytes);
    EXPECT_TRUE(fs::exists(cache.path() / "models--hollowbrook--tiny" / "refs" / "main"));
}

TEST_F(HubBridgeTest, RefusesAnInvalidIdBeforeAnyNetworkAccess) {
    // One id for each way to be malformed: empty, without a slash, without a namespace, without a
    // name.
    for (const std::string id : {"", "granite", "/name", "ns/"}) {
        try {
            bridge->download(id, "main", {"*"}, {});
            // Reached when nothing was thrown; ADD_FAILURE records it and lets the remaining ids
            // be tried.
            ADD_FAILURE() << "accepted \"" << id << "\"";
        } catch (const hub::Error& failure) {
            EXPECT_EQ(failure.kind(), hub::ErrorKind::invalidRepositoryId);
            // The message has to quote the id, so that even an empty one is visible as "".
            EXPECT_NE(std::string(failure.what()).find("\"" + id + "\""), std::string::npos);
        }
    }
    // The hub records what it is asked for, so an empty list shows the ids were rejected locally.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubBridgeTest, PassesHubErrorsUnchanged) {
    try {
        // The id is well formed, so this time the failure has to come from the hub's answer.
        bridge->download("hollowbrook/absent", std::nullopt, {"*"}, {});
        FAIL() << "downloaded a repository the hub lacks";
    } catch (const hub::Error& failure) {
        EXPECT_EQ(failure.kind(), hub::ErrorKind::repositoryNotFound);
    }
}

TEST(TokenizerBridge, ForwardsTheTokenizersOperations) {
    const TemporaryFolder folder;
    lm::testing::writeTinyModel(folder.path(), {});
    const auto tokenizer = runner::TokenizerLoaderBridge().load(folder.path());
    // A second tokenizer loaded directly from the same folder supplies the expected values.
    const auto upstream = tokenizers::Tokenizer::fromFolder(folder.path());
    // Characters of one, two and four UTF-8 bytes, so a bridge that damaged multi-byte text would
    // fail the round trip.
    const std::string sample = "Hollow brook, caf\u00e9 \U0001F30A";
    const auto ids = tokenizer->encode(sample, true);
    EXPECT_EQ(ids, upstream->encode(sample, true));
    // Special tokens are skipped, so any that encode added do not show up in the decoded text.
    EXPECT_EQ(tokenizer->decode(ids, true), sample);
    EXPECT_EQ(tokenizer->eosToken(), "<|end_of_text|>");
    EXPECT_EQ(tokenizer->tokenToId("<|end_of_text|>"), lm::testing::tinyEndOfTextId());
    EXPECT_EQ(tokenizer->idToToken(lm::testing::tinyEndOfTextId()), "<|end_of_text|>");
    EXPECT_EQ(tokenizer->bosToken(), upstream->bosToken());
    EXPECT_EQ(tokenizer->unknownToken(), upstream->unknownToken());

    const std::vector<lm::ChatMessage> conversation{{"system", "Be brief."}, {"user", "Hi"}};
    const auto rendered = tokenizer->applyChatTemplate(conversation, std::nullopt, std::nullopt);
    // The expected JSON is written out by hand, which checks the role and content objects the
    // bridge builds from the messages.
    EXPECT_EQ(rendered, upstream->applyChatTemplateIds(
                            nlohmann::ordered_json::parse(R"([{"role":"system","content":"Be brief."},
                                                              {"role":"user","content":"Hi"}])"),
                            std::nullopt, std::nullopt));
}

TEST(TokenizerBridge, MissingChatTemplateBecomesTheRuntimesError) {
    const TemporaryFolder folder;
    lm::testing::TinyModelOptions options;
    options.chatTemplate = false;
    lm::testing::writeTinyModel(folder.path(), options);
    // Loading has to succeed without a template; the lack of one is reported when a template is
    // applied.
    const auto tokenizer = runner::TokenizerLoaderBridge().load(folder.path());
    try {
        tokenizer->applyChatTemplate({{"user", "Hi"}}, std::nullopt, std::nullopt);
        FAIL() << "rendered without a template";
    } catch (const lm::Error& failure) {
        EXPECT_EQ(failure.kind(), lm::ErrorKind::missingChatTemplate);
    }
}

TEST(TokenizerLoaderBridge, PassesTheLibrarysErrorsUnchanged) {
    const TemporaryFolder folder;
    try {
        // The folder is empty, and the library's own error type must come through, unlike the
        // missing template, which is translated.
        runner::TokenizerLoaderBridge().load(folder.path());
        FAIL() << "loaded a tokenizer from an empty folder";
    } catch (const tokenizers::Error& failure) {
        EXPECT_EQ(failure.kind(), tokenizers::ErrorKind::missingFile);
    }
}

}  // namespace
