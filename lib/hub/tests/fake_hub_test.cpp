// The fake hub speaks the hub's protocol: other components' tests rely on it.
#include "hub/testing/fake_hub.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace hub::testing {
namespace {

// Gives each test a fresh hub with one repository of two files on either side of the default LFS
// threshold of 1024 bytes: config.json with 2 bytes is served directly, model.safetensors with
// 4096 is redirected.
class FakeHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        repository = FakeRepository::fromFiles({{"config.json", "{}"}, {"model.safetensors", std::string(4096, 'w')}});
        fakeHub.addRepository("org/model", repository);
    }

    // Sends no token, and the client does not follow redirects by default, so tests see the hub's
    // own 302.
    httplib::Result get(const std::string& path) {
        httplib::Client client("127.0.0.1", fakeHub.port());
        return client.Get(path.c_str());
    }

    FakeHub fakeHub;
    FakeRepository repository;
};

TEST_F(FakeHubTest, ListsTheCommitAndEveryFile) {
    auto result = get("/api/models/org/model/revision/main");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    auto info = nlohmann::json::parse(result->body);
    EXPECT_EQ(info["sha"], repository.commit);
    EXPECT_EQ(info["siblings"].size(), 2u);
    // Index 0 is certain because the hub lists files sorted by path.
    EXPECT_EQ(info["siblings"][0]["rfilename"], "config.json");
    EXPECT_EQ(repository.commit.size(), 40u);
}

TEST_F(FakeHubTest, ServesSmallFilesDirectlyAndLargeOnesThroughTheBlobServer) {
    auto small = get("/org/model/resolve/main/config.json");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    EXPECT_EQ(small->body, "{}");
    EXPECT_EQ(small->get_header_value("ETag"), "\"" + gitBlobSha1Hex("{}") + "\"");
    EXPECT_EQ(small->get_header_value("X-Repo-Commit"), repository.commit);

    // Asks by commit where the request above used "main"; both must name the same revision.
    auto large = get("/org/model/resolve/" + repository.commit + "/model.safetensors");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 302);
    const std::string sha256 = sha256Hex(std::string(4096, 'w'));
    EXPECT_EQ(large->get_header_value("X-Linked-Etag"), "\"" + sha256 + "\"");
    EXPECT_EQ(large->get_header_value("X-Linked-Size"), "4096");
    const std::string location = large->get_header_value("Location");
    EXPECT_TRUE(location.ends_with("/blobs/" + sha256)) << location;
    EXPECT_EQ(location.find(fakeHub.endpoint() + "/"), std::string::npos) << "blob server must be another host";

    // Cuts the redirect target before "/blobs/": the front part is the server to connect to, the
    // rest the path to ask for.
    httplib::Client blobClient(location.substr(0, location.find("/blobs/")));
    auto blob = blobClient.Get(location.substr(location.find("/blobs/")).c_str());
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->body, std::string(4096, 'w'));
    // The blob request was the last one sent, so it is the last in the log that both servers
    // share.
    EXPECT_TRUE(fakeHub.requests().back().toBlobServer);
}

TEST_F(FakeHubTest, AnswersUnknownRepositoriesRevisionsAndFilesWithTheHubsErrorCodes) {
    // The three paths fail at successive lookups: repository, revision, then file.
    struct Case { std::string path; std::string code; };
    for (const Case& c : {Case{"/api/models/org/other/revision/main", "RepoNotFound"},
                          Case{"/api/models/org/model/revision/v9", "RevisionNotFound"},
                          Case{"/org/model/resolve/main/absent.txt", "EntryNotFound"}}) {
        auto result = get(c.path);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, 404) << c.path;
        EXPECT_EQ(result->get_header_value("X-Error-Code"), c.code) << c.path;
    }
}

TEST_F(FakeHubTest, FaultsAndTokenCheck) {
    fakeHub.setFault(FakeFault::serverError);
    EXPECT_EQ(get("/api/models/org/model/revision/main")->status, 500);
    fakeHub.setFault(FakeFault::truncatedBody);
    auto truncated = get("/org/model/resolve/main/config.json");
    // Half of the 2-byte body is 1 byte. The client may report the early close as a failed request
    // or hand over the partial body, and either is accepted.
    EXPECT_TRUE(!truncated || truncated->body.size() < 2);
    fakeHub.setFault(FakeFault::none);
    fakeHub.requireToken("secret");
    EXPECT_EQ(get("/api/models/org/model/revision/main")->status, 401);
    // A client of its own is needed, since get sends no Authorization header.
    httplib::Client client("127.0.0.1", fakeHub.port());
    client.set_bearer_token_auth("secret");
    EXPECT_EQ(client.Get("/api/models/org/model/revision/main")->status, 200);
    EXPECT_EQ(fakeHub.requests().back().authorization, "Bearer secret");
}

}  // namespace
}  // namespace hub::testing
