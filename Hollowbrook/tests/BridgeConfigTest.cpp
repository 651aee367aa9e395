/*
 * Checks the delegation settings file at two levels. BridgeConfig::render is compared byte for
 * byte with expectedFile, and writeBridgeConfig is run against a temporary home folder to see when
 * it writes, replaces or leaves the file alone. A fixed time, or a clock the test moves by hand,
 * makes the time stamp predictable.
 */
#include "BridgeConfig.h"
#include "HomePaths.h"
#include "TestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <limits>
#include <gtest/gtest.h>

namespace {

// The 678 ms are there to show that fractions are cut off: the expected stamp ends in 45Z.
const QDateTime noon(QDate(2026, 12, 17), QTime(12, 30, 45, 678), Qt::UTC);

// Both values go in as ready text, so a test states the exact spelling of the number. The escaped
// bytes are the UTF-8 form of the dash in the text.
QByteArray expectedFile(const char *timeout, const char *updatedAt)
{
    return QByteArray("{\n"
                      "    \"_doc\": \"Written by the HollowbrookAI app whenever the delegation timeout changes. Read by "
                      "skill/bridge_delegate's _budget() for its poll timeout. Safe to delete \xE2\x80\x94 falls back to a "
                      "hardcoded default if this file is missing or malformed.\",\n"
                      "    \"delegation_timeout_seconds\": ") +
           timeout + ",\n    \"schema_version\": 1,\n    \"updated_at\": \"" + updatedAt + "\"\n}\n";
}

QJsonObject readConfig()
{
    return QJsonDocument::fromJson(readTestFile(BridgeConfig::filePath())).object();
}

} // namespace

TEST(BridgeConfig, RendersTheExactFile)
{
    // A whole number is written without a decimal point, and a negative one passes through
    // unchanged.
    EXPECT_EQ(BridgeConfig::render(60, noon), expectedFile("60", "2026-12-17T12:30:45Z"));
    EXPECT_EQ(BridgeConfig::render(90.5, noon), expectedFile("90.5", "2026-12-17T12:30:45Z"));
    EXPECT_EQ(BridgeConfig::render(-3, noon), expectedFile("-3", "2026-12-17T12:30:45Z"));
    // A time in another zone is written in UTC.
    EXPECT_EQ(BridgeConfig::render(0, noon.toOffsetFromUtc(3600)), expectedFile("0", "2026-12-17T12:30:45Z"));
}

TEST(BridgeConfig, NonFiniteTimeoutIsNeverRendered)
{
    // JSON has no spelling for NaN or the infinities, so render returns nothing for them.
    EXPECT_EQ(BridgeConfig::render(std::numeric_limits<double>::quiet_NaN(), noon), std::nullopt);
    EXPECT_EQ(BridgeConfig::render(std::numeric_limits<double>::infinity(), noon), std::nullopt);
    EXPECT_EQ(BridgeConfig::render(-std::numeric_limits<double>::infinity(), noon), std::nullopt);
}

TEST(BridgeConfig, NothingIsWrittenWithoutTheBridgeFolder)
{
    TemporaryHome home;
    writeBridgeConfig(60);
    // The parent folder is checked, so creating any part of the path would fail the test.
    EXPECT_FALSE(QFileInfo::exists(home.file("diduri_redovu")));
}

TEST(BridgeConfig, ReplacesTheWholeFileEveryTime)
{
    TemporaryHome home;
    QDir().mkpath(HomePaths::bridgeFolder());
    // The additional key must be gone afterwards: the old file is replaced, not merged.
    writeTestFile(BridgeConfig::filePath(), R"({"delegation_timeout_seconds": 5, "extra": true})");
    VirtualClock clock(noon);

    writeBridgeConfig(90.5, clock);
    const QJsonObject first = readConfig();
    EXPECT_EQ(first.keys(), (QStringList{"_doc", "delegation_timeout_seconds", "schema_version", "updated_at"}));
    EXPECT_EQ(first.value("delegation_timeout_seconds").toDouble(), 90.5);
    EXPECT_EQ(first.value("_doc").toString(),
              "Written by the HollowbrookAI app whenever the delegation timeout changes. Read by "
              "skill/bridge_delegate's _budget() for its poll timeout. Safe to delete \u2014 falls back to a "
              "hardcoded default if this file is missing or malformed.");
    EXPECT_EQ(first.value("updated_at").toString(), "2026-12-17T12:30:45Z");

    clock.advance(std::chrono::seconds(75));
    writeBridgeConfig(90.5, clock);
    const QJsonObject second = readConfig();
    // 12:30:45 plus 75 s is 12:32:00; the stamp moves although the timeout stays the same.
    EXPECT_EQ(second.value("updated_at").toString(), "2026-12-17T12:32:00Z");
    EXPECT_EQ(second.value("delegation_timeout_seconds"), first.value("delegation_timeout_seconds"));
}

TEST(BridgeConfig, NonFiniteTimeoutLeavesThePreviousFile)
{
    TemporaryHome home;
    QDir().mkpath(HomePaths::bridgeFolder());
    writeBridgeConfig(60);
    const QByteArray before = readTestFile(BridgeConfig::filePath());
    writeBridgeConfig(std::nan(""));
    // Whole contents are compared, so even a new time stamp would count as a write.
    EXPECT_EQ(readTestFile(BridgeConfig::filePath()), before);
}

TEST(BridgeConfig, FailedWriteIsSilent)
{
    TemporaryHome home;
    writeTestFile(HomePaths::bridgeFolder(), "a file where the folder belongs");
    // The call must return normally although the path runs through a plain file.
    writeBridgeConfig(60);
    EXPECT_EQ(readTestFile(HomePaths::bridgeFolder()), "a file where the folder belongs");
}
