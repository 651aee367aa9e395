/*
 * Checks RepoId::parse from both sides: valid texts must split at the slash and join back
 * unchanged, and malformed ones must raise an Error that carries the refused text.
 */
#include <gtest/gtest.h>

#include "hub/hub.h"

namespace hub {
namespace {

class ValidRepoIdTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ValidRepoIdTest, SplitsIntoNamespaceAndName) {
    const std::string text = GetParam();
    const RepoId id = RepoId::parse(text);
    EXPECT_EQ(id.ns, text.substr(0, text.find('/')));
    EXPECT_EQ(id.name, text.substr(text.find('/') + 1));
    EXPECT_EQ(id.str(), text);
}

INSTANTIATE_TEST_SUITE_P(HubIds, ValidRepoIdTest,
                         ::testing::Values("mlx-community/granite-3.3-8b-instruct-8bit", "a/b", "Org_1/Model.v2_x",
                                           "ibm-granite/granite-3.3-2b-instruct"));

class InvalidRepoIdTest : public ::testing::TestWithParam<const char*> {};

TEST_P(InvalidRepoIdTest, IsRefusedCarryingTheText) {
    const std::string text = GetParam();
    try {
        RepoId::parse(text);
        // FAIL records the failure and returns from the test; by default it does not throw, so the
        // catch below sees only what parse raises.
        FAIL() << "accepted " << text;
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::invalidRepositoryId);
        EXPECT_EQ(error.repository(), text);
        // The message must show the text in quotes.
        EXPECT_NE(std::string(error.what()).find("\"" + text + "\""), std::string::npos) << error.what();
    }
}

// Single dots and hyphens inside a name pass above; here they are refused when doubled or at an
// edge. The last two literals join into one overlong id.
INSTANTIATE_TEST_SUITE_P(
    MalformedOrHostile, InvalidRepoIdTest,
    ::testing::Values("", "granite", "/name", "ns/", "ns/a/b", "../x", "ns/..", "ns/a..b", "ns/.hidden", "ns/name-",
                      "-ns/name", "ns/na me", "ns/name\\x", "ns/na%2Fme", "n\xc3\xa9/name", "ns/a--b",
                      "ns/name\n", "ns/0123456789012345678901234567890123456789012345678901234567890123456789"
                               "0123456789012345678901234567"));

}  // namespace
}  // namespace hub
