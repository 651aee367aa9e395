/*
 * Checks how optionsFromEnvironment turns environment variables and the token file into client
 * options. The fixture saves and clears the listed variables, points HOME at a temporary folder
 * and restores the old values afterwards, so results do not depend on the machine. The environment
 * belongs to the whole process, so these cases must not run in parallel threads of it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "hub/hub.h"
#include "temporary_folder.h"

namespace hub {
namespace {

// A variable that a test here sets must be in this list, or its value would leak into later tests.
const char* const variables[] = {"HOME", "HF_HUB_CACHE", "HF_HOME", "APP_SANDBOX_CONTAINER_ID",
                                 "HF_ENDPOINT", "HF_TOKEN", "HF_HUB_OFFLINE"};

// Runs each case in a temporary HOME with none of the hub's variables set.
class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : variables) {
            // Copied into a string before the variable is removed, since the pointer from getenv
            // may not outlive that. Variables that were not set get no entry.
            if (const char* value = std::getenv(name)) saved[name] = value;
            unsetenv(name);
        }
        // Comes after the loop, which removes HOME as well.
        setenv("HOME", home.path().c_str(), 1);
    }
    void TearDown() override {
        // Clearing first leaves variables that were unset before the test unset again; only the
        // saved ones return.
        for (const char* name : variables) unsetenv(name);
        for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    }

    testing::TemporaryFolder home;
    std::map<std::string, std::string> saved;
};

struct CacheCase {
    std::map<std::string, std::string> environment;  // "~" in a value stands for HOME
    std::string expected;                            // relative to HOME unless absolute
};

class CacheFolderTest : public EnvironmentTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheFolderTest, FollowsTheStandardClientsOrder) {
    for (const auto& [name, value] : GetParam().environment) setenv(name.c_str(), value.c_str(), 1);
    const std::string& text = GetParam().expected;
    // HOME itself needs its own branch: appending an empty path would add a trailing separator,
    // and the comparison would fail.
    const std::filesystem::path expected = text.starts_with('/') ? std::filesystem::path(text)
                                           : text.empty()        ? home.path()
                                                                 : home.path() / text;
    EXPECT_EQ(optionsFromEnvironment().cacheDir, expected);
}

// Together the cases fix the order: HF_HUB_CACHE beats HF_HOME, which beats the sandbox folder,
// which beats the default under .cache. HF_HOME gains a "hub" subfolder, while HF_HUB_CACHE is
// taken as it stands, apart from "~".
INSTANTIATE_TEST_SUITE_P(
    Variables, CacheFolderTest,
    ::testing::Values(CacheCase{{}, ".cache/huggingface/hub"},
                      CacheCase{{{"HF_HOME", "/srv/hf"}}, "/srv/hf/hub"},
                      CacheCase{{{"HF_HUB_CACHE", "~/models"}, {"HF_HOME", "/srv/hf"}}, "models"},
                      CacheCase{{{"HF_HUB_CACHE", "/data/hub"}}, "/data/hub"},
                      CacheCase{{{"HF_HUB_CACHE", "~"}}, ""},
                      CacheCase{{{"APP_SANDBOX_CONTAINER_ID", "x"}}, "Library/Caches/huggingface/hub"},
                      CacheCase{{{"APP_SANDBOX_CONTAINER_ID", "x"}, {"HF_HOME", "/srv/hf"}}, "/srv/hf/hub"},
                      CacheCase{{{"HF_HOME", ""}}, ".cache/huggingface/hub"}));

TEST_F(EnvironmentTest, EndpointDefaultsToThePublicHubAndLosesTrailingSlashes) {
    EXPECT_EQ(optionsFromEnvironment().endpoint, "https://huggingface.co");
    setenv("HF_ENDPOINT", "http://127.0.0.1:8080/", 1);
    EXPECT_EQ(optionsFromEnvironment().endpoint, "http://127.0.0.1:8080");
}

// The steps build on each other, each adding a source that outranks the ones before.
TEST_F(EnvironmentTest, TokenComesFromTheVariableElseFromTheTokenFile) {
    EXPECT_EQ(optionsFromEnvironment().token, std::nullopt);

    std::filesystem::create_directories(home.path() / ".cache/huggingface");
    std::ofstream(home.path() / ".cache/huggingface/token") << "hf_fromfile\n";
    EXPECT_EQ(optionsFromEnvironment().token, "hf_fromfile");

    // HF_HOME moves the place where the token file is looked for; the file still present under
    // .cache must no longer count.
    setenv("HF_HOME", (home.path() / "elsewhere").c_str(), 1);
    EXPECT_EQ(optionsFromEnvironment().token, std::nullopt);
    std::filesystem::create_directories(home.path() / "elsewhere");
    // The surrounding spaces, like the newline above, must be trimmed.
    std::ofstream(home.path() / "elsewhere/token") << "  hf_homefile  ";
    EXPECT_EQ(optionsFromEnvironment().token, "hf_homefile");

    setenv("HF_TOKEN", "hf_variable", 1);
    EXPECT_EQ(optionsFromEnvironment().token, "hf_variable");
}

TEST_F(EnvironmentTest, OfflineTakesTheStandardClientsTrueValues) {
    // The upper-case value shows that case does not matter for it.
    for (const char* value : {"1", "true", "ON", "yes"}) {
        setenv("HF_HUB_OFFLINE", value, 1);
        EXPECT_TRUE(optionsFromEnvironment().offline) << value;
    }
    for (const char* value : {"0", "false", "off", ""}) {
        setenv("HF_HUB_OFFLINE", value, 1);
        EXPECT_FALSE(optionsFromEnvironment().offline) << value;
    }
}

}  // namespace
}  // namespace hub
