/*
 * Checks the helpers for paths, resources, text decoding and file operations against real files in
 * a temporary home. The paths follow whichever TemporaryHome was made last, while the resources
 * folder is a process-wide setting that each test using it resets at its end. Decoding is checked
 * with a table of named byte sequences, and the file operations are judged by what is on disk
 * afterwards and by the SystemError they throw.
 */
#include "AppError.h"
#include "AppResources.h"
#include "FileSystem.h"
#include "HomePaths.h"
#include "TestSupport.h"
#include "Utf8.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

TEST(HomePaths, FollowTheHomeFolderOfTheMoment)
{
    TemporaryHome home;
    EXPECT_EQ(HomePaths::supportFolder(), home.file("Library/Application Support/diduri_redovu"));
    EXPECT_EQ(HomePaths::launchAgents(), home.file("Library/LaunchAgents"));
    EXPECT_EQ(HomePaths::logs(), home.file("Library/Logs/HollowbrookAI"));
    EXPECT_EQ(HomePaths::bridgeParent(), home.file("diduri_redovu"));
    EXPECT_EQ(HomePaths::bridgeFolder(), home.file("diduri_redovu/_bridge"));
    EXPECT_EQ(HomePaths::primaryModelCache(), home.file(".cache/huggingface/hub"));
    EXPECT_EQ(HomePaths::secondaryModelCache(), home.file("Documents/huggingface/hub"));

    // The first home is still alive here, so the path has to be worked out at each call and not
    // kept from the first one.
    TemporaryHome other;
    EXPECT_EQ(HomePaths::bridgeFolder(), other.file("diduri_redovu/_bridge"));
}

TEST(AppResources, FindsItemsInTheChosenFolderOnly)
{
    TemporaryHome home;
    writeTestFile(home.file("res/mlx_models.json"), "{}");
    // A folder counts as an item just as a file does.
    QDir().mkpath(home.file("res/skill"));
    AppResources::setFolder(home.file("res"));

    EXPECT_EQ(AppResources::folder(), home.file("res"));
    EXPECT_EQ(AppResources::find("mlx_models.json"), home.file("res/mlx_models.json"));
    EXPECT_EQ(AppResources::find("skill"), home.file("res/skill"));
    EXPECT_EQ(AppResources::find("hbk-mlx"), std::nullopt);

    // A chosen folder that does not exist counts as no folder at all, even for a name that was
    // found a moment ago.
    AppResources::setFolder(home.file("missing"));
    EXPECT_EQ(AppResources::folder(), std::nullopt);
    EXPECT_EQ(AppResources::find("mlx_models.json"), std::nullopt);
    // The setting outlives this test, so it is reset before the temporary home goes away.
    AppResources::setFolder({});
}

TEST(AppResources, BuildTreeHoldsTheRegistryBesideTheExecutable)
{
    // The build gathers the resources beside HollowbrookAI; tests look there through the seam.
    AppResources::setFolder(HBK_APP_RESOURCES_DIR);
    EXPECT_TRUE(AppResources::find("mlx_models.json").has_value());
    AppResources::setFolder({});
}

struct Utf8Case {
    const char *name;
    QByteArray bytes;
    // No value means the bytes must be refused, which differs from the empty text that is the
    // right answer for no bytes.
    std::optional<QString> text;
};

// Test names, not bytes, in the output.
[[maybe_unused]] void PrintTo(const Utf8Case &c, std::ostream *os)
{
    *os << c.name;
}


class StrictUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(StrictUtf8, DecodesOnlyValidText)
{
    EXPECT_EQ(Utf8::decodeStrictly(GetParam().bytes), GetParam().text);
}

// E9 alone opens a longer sequence that never follows, E2 80 lacks its third byte, and C0 AF
// spells "/" in two bytes where UTF-8 demands the shortest form. The lambda turns the case names
// into test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictUtf8,
    ::testing::Values(Utf8Case{"ascii", "plain", QStringLiteral("plain")},
                      Utf8Case{"multibyte", "em \xE2\x80\x94 dash", QStringLiteral("em \u2014 dash")},
                      Utf8Case{"empty", "", QString()},
                      Utf8Case{"latin1", "caf\xE9", std::nullopt},
                      Utf8Case{"truncatedAtEnd", "dash \xE2\x80", std::nullopt},
                      Utf8Case{"overlong", "\xC0\xAF", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StrictUtf8File, MissingFileGivesNothing)
{
    TemporaryHome home;
    // A missing file must not look like an empty one.
    EXPECT_EQ(Utf8::readFile(home.file("absent.txt")), std::nullopt);
    writeTestFile(home.file("present.txt"), "\xE2\x9C\x93 ok\n");
    EXPECT_EQ(Utf8::readFile(home.file("present.txt")), QStringLiteral("\u2713 ok\n"));
}

TEST(FileSystem, RemovesFoldersLinksAndFilesWithoutFollowingLinks)
{
    TemporaryHome home;
    writeTestFile(home.file("tree/a/b/file"), "x");
    writeTestFile(home.file("target"), "kept");
    ASSERT_TRUE(QFile::link(home.file("target"), home.file("link")));
    ASSERT_TRUE(QFile::link(home.file("nowhere"), home.file("dangling")));

    // The target of this link was never made, so a check that followed links would call the item
    // missing.
    EXPECT_TRUE(FileSystem::itemExists(home.file("dangling")));
    FileSystem::removeItem(home.file("tree"));
    FileSystem::removeItem(home.file("link"));
    FileSystem::removeItem(home.file("dangling"));

    EXPECT_FALSE(FileSystem::itemExists(home.file("tree")));
    EXPECT_FALSE(FileSystem::itemExists(home.file("link")));
    EXPECT_FALSE(FileSystem::itemExists(home.file("dangling")));
    // Only the link went; the file it pointed to still has its content.
    EXPECT_EQ(readTestFile(home.file("target")), "kept");
    // The tree is already gone, and removing an absent item is an error, not a silent success.
    EXPECT_THROW(FileSystem::removeItem(home.file("tree")), SystemError);
}

TEST(FileSystem, CopyKeepsTheModeAndRefusesToOverwrite)
{
    TemporaryHome home;
    // Mode 0750 differs from the usual 0644 and 0755, so a copy made with default permissions
    // would show.
    writeTestFile(home.file("source"), "payload", 0750);
    FileSystem::copyFile(home.file("source"), home.file("copy"));
    EXPECT_EQ(readTestFile(home.file("copy")), "payload");
    EXPECT_EQ(permissionsOf(home.file("copy")), 0750);

    try {
        FileSystem::copyFile(home.file("source"), home.file("copy"));
        FAIL() << "copied over an existing file";
    } catch (const SystemError &error) {
        // The message has to name the destination that was in the way.
        EXPECT_TRUE(error.description().contains(home.file("copy"))) << error.description().toStdString();
    }
}

TEST(FileSystem, CreatesMissingParentsAndReportsAFileInTheWay)
{
    TemporaryHome home;
    FileSystem::createFolder(home.file("a/b/c"));
    EXPECT_TRUE(FileSystem::isFolder(home.file("a/b/c")));
    // Creating a folder that already exists is no error.
    FileSystem::createFolder(home.file("a/b/c"));

    writeTestFile(home.file("blocker"), "");
    EXPECT_THROW(FileSystem::createFolder(home.file("blocker/inside")), SystemError);
}
