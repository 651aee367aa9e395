/*
 * Tests parseJobDefinition on property lists held as text: one with most of the supported keys,
 * one with the bare minimum, and a table of inputs that must be refused. Neither files nor
 * processes are involved.
 */
#include "job_definition.h"

#include <gtest/gtest.h>

namespace {

// The values are chosen to differ from the defaults, such as a throttle of 7 against 10. ZETA
// stands before ALPHA so that a parser that sorts the environment would fail, and the program path
// contains a space that must survive.
const char* kAgentPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.example.agent</string>

    <key>ProgramArguments</key>
    <array>
        <string>/home/u/Library/Application Support/x/run</string>
        <string>--flag</string>
    </array>

    <key>RunAtLoad</key>
    <true/>

    <key>KeepAlive</key>
    <true/>

    <key>ThrottleInterval</key>
    <integer>7</integer>

    <key>EnvironmentVariables</key>
    <dict>
        <key>ZETA</key>
        <string>last &amp; &lt;escaped&gt;</string>
        <key>ALPHA</key>
        <string>first</string>
    </dict>

    <key>WorkingDirectory</key>
    <string>/home/u</string>

    <key>StandardOutPath</key>
    <string>/home/u/out.log</string>
</dict>
</plist>
)";

TEST(JobDefinition, ReadsEveryKeyTheAgentUses) {
    const auto job = launchctl::parseJobDefinition(kAgentPlist);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->label, "com.example.agent");
    EXPECT_EQ(job->programArguments,
              (std::vector<std::string>{"/home/u/Library/Application Support/x/run", "--flag"}));
    EXPECT_TRUE(job->runAtLoad);
    EXPECT_TRUE(job->keepAlive);
    EXPECT_EQ(job->throttleIntervalSeconds, 7);
    // File order is kept, and XML escapes are decoded.
    ASSERT_EQ(job->environment.size(), 2u);
    EXPECT_EQ(job->environment[0], (std::pair<std::string, std::string>{"ZETA", "last & <escaped>"}));
    EXPECT_EQ(job->environment[1], (std::pair<std::string, std::string>{"ALPHA", "first"}));
    EXPECT_EQ(job->workingDirectory, "/home/u");
    EXPECT_EQ(job->standardOutPath, "/home/u/out.log");
    // The list has no StandardErrorPath, and an absent string key reads as empty.
    EXPECT_EQ(job->standardErrorPath, "");
}

// Program alone is enough to run a job: it becomes the only argument.
TEST(JobDefinition, DefaultsWhenKeysAreAbsent) {
    const auto job = launchctl::parseJobDefinition(
        "<plist version=\"1.0\"><dict><key>Label</key><string>a.b</string>"
        "<key>Program</key><string>/bin/true</string></dict></plist>");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->programArguments, std::vector<std::string>{"/bin/true"});
    EXPECT_FALSE(job->runAtLoad);
    EXPECT_FALSE(job->keepAlive);
    EXPECT_EQ(job->throttleIntervalSeconds, 10);
}

// Each parameter is one complete input, so a failure points to a single table entry.
class RejectedPlist : public ::testing::TestWithParam<const char*> {};

TEST_P(RejectedPlist, IsNotLoadable) {
    EXPECT_FALSE(launchctl::parseJobDefinition(GetParam()).has_value());
}

// Besides broken XML, the table covers well-formed lists with wrong content: an array as root, a
// string where a key must stand, and "ten" as an integer, which fails the number conversion and so
// rejects the whole list.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectedPlist,
    ::testing::Values(
        "",
        "not xml at all",
        "<plist><dict><key>Label</key><string>a</string>",  // truncated
        "<plist><array/></plist>",
        "<plist><dict><key>Program</key><string>/bin/true</string></dict></plist>",  // no label
        "<plist><dict><key>Label</key><string>a</string></dict></plist>",  // nothing to run
        "<plist><dict><key>Label</key><string>a</string><string>stray</string>"
        "<key>Program</key><string>/bin/true</string></dict></plist>",
        "<plist><dict><key>Label</key><string>a</string><key>ThrottleInterval</key>"
        "<integer>ten</integer><key>Program</key><string>/bin/true</string></dict></plist>"));

}  // namespace
