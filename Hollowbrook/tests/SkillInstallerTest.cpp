/*
 * Checks how a skill's version is read and compared, and what an install leaves on disk. The table
 * tests call the static version functions directly. The install tests write a payload into a
 * temporary resource folder, run the installer against a temporary home and then inspect the files
 * there. The resource folder is shared static state, so the fixture sets it before a test and
 * clears it afterwards.
 */
#include "SkillInstaller.h"

#include "AppResources.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct FrontMatterCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits or underscores.
    const char *name;
    const char *text;
    // No value means that the text yields no version at all.
    std::optional<QString> version;
};

class FrontMatter : public ::testing::TestWithParam<FrontMatterCase> {};

TEST_P(FrontMatter, ReadsTheFirstVersionLine)
{
    EXPECT_EQ(SkillInstaller::frontMatterVersion(QString::fromUtf8(GetParam().text)), GetParam().version);
}

// The first version line inside the front matter decides, even if its value is empty: the later
// 3.0 in EmptyValueEndsTheSearch is not used. Blanks around a delimiter are accepted, a carriage
// return after it is not. A missing closing line still lets the version be read.
INSTANTIATE_TEST_SUITE_P(
    Table, FrontMatter,
    ::testing::Values(
        FrontMatterCase{"QuotedAnyCase", "---\nname: tandem-relay\nVersion: '2.1.0'\n---\nbody", QStringLiteral("2.1.0")},
        FrontMatterCase{"DoubleQuotesAndBlanks", " --- \n\tversion:   \"1.4\" \t\n---", QStringLiteral("1.4")},
        FrontMatterCase{"AfterTheClosingLine", "---\nname: x\n---\nversion: 9.9", std::nullopt},
        FrontMatterCase{"EmptyValueEndsTheSearch", "---\nversion:\nversion: 3.0\n---", std::nullopt},
        FrontMatterCase{"OnlyQuotes", "---\nversion: ''\n---", std::nullopt},
        FrontMatterCase{"BlankBeforeColon", "---\nversion : 1.0\n---", std::nullopt},
        FrontMatterCase{"CarriageReturnLineEnds", "---\r\nversion: 1.0\r\n---\r\n", std::nullopt},
        FrontMatterCase{"NoFrontMatter", "# Title\nversion: 1.0", std::nullopt},
        FrontMatterCase{"Unclosed", "---\nversion: 5", QStringLiteral("5")},
        FrontMatterCase{"Empty", "", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

struct CompareCase {
    const char *lhs;
    const char *rhs;
    int expected;
};

class CompareVersions : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersions, ComparesPieceByPiece)
{
    const CompareCase &c = GetParam();
    EXPECT_EQ(SkillInstaller::compareVersions(QString::fromUtf8(c.lhs), QString::fromUtf8(c.rhs)), c.expected)
        << c.lhs << " vs " << c.rhs;
    // Swapping the operands must flip the sign, so each row also covers the reverse order.
    EXPECT_EQ(SkillInstaller::compareVersions(QString::fromUtf8(c.rhs), QString::fromUtf8(c.lhs)), -c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersions,
    ::testing::Values(CompareCase{"1.2", "1.2.0", 0}, CompareCase{"1.10", "1.9", 1},
                      CompareCase{"1.2.3-beta", "1.2.3", -1}, CompareCase{"1..2", "1.2", 0},
                      CompareCase{"abc", "1", -1}, CompareCase{"+2", "2", 0}, CompareCase{"-1", "0", -1},
                      CompareCase{"99999999999999999999", "1", -1},  // out of range counts as 0
                      CompareCase{"", "0.0", 0}, CompareCase{"2.0.1", "2.0.0.9", 1}));

class SkillInstall : public ::testing::Test {
protected:
    void SetUp() override { AppResources::setFolder(m_resources.path()); }
    // The folder is static and outlives the fixture, whose temporary directory is about to be
    // deleted.
    void TearDown() override { AppResources::setFolder(QString()); }

    QString resource(const QString &relative) const { return m_resources.path() + QLatin1Char('/') + relative; }
    QString installed(const QString &relative) const
    {
        return SkillInstaller::destinationPath() + QLatin1Char('/') + relative;
    }

    // Gives the installer a home of its own: the destination lies in .claude/skills below it, so a
    // test run does not touch the user's skill.
    TemporaryHome m_home;
    QTemporaryDir m_resources;
};

TEST_F(SkillInstall, FlatPayloadInstallsTheNamedFilesAndAnEmptyModelsFolder)
{
    writeTestFile(resource("SKILL-MLX.md"), "---\nname: tandem-relay\nversion: 1.2.0\n---\nUse it.\n");
    writeTestFile(resource("VERSION"), "1.2.0\n");
    // The mode is set on the source because the test expects the installed copy to carry the same
    // 0755.
    writeTestFile(resource("bridge_delegate"), "#!/bin/sh\n", 0755);
    writeTestFile(resource("hbk_check.py"), "print()\n");
    writeTestFile(resource("unrelated.txt"), "not part of the skill\n");

    const auto result = SkillInstaller::install();
    EXPECT_EQ(result.previousVersion, std::nullopt);
    EXPECT_EQ(result.newVersion, QStringLiteral("1.2.0"));
    EXPECT_EQ(result.fileCount, 4);  // SKILL.md, VERSION, bridge_delegate, hbk_check.py
    EXPECT_EQ(readTestFile(installed("SKILL.md")), readTestFile(resource("SKILL-MLX.md")));
    EXPECT_EQ(permissionsOf(installed("bridge_delegate")), 0755);
    EXPECT_TRUE(QDir(installed("models")).isEmpty());
    EXPECT_FALSE(QFile::exists(installed("unrelated.txt")));
    EXPECT_TRUE(SkillInstaller::isInstalled());
    EXPECT_EQ(SkillInstaller::bundledVersion(), QStringLiteral("1.2.0"));
}

TEST_F(SkillInstall, FolderPayloadWithModelsIsCopiedWholeAndItsMainFileRenamed)
{
    // Both names would end up as SKILL.md. The SKILL-MLX.md text must win over the stale file, and
    // the pair counts once, so four source files give a count of 3.
    writeTestFile(resource("skill/SKILL-MLX.md"), "---\nversion: 2.0\n---\n");
    writeTestFile(resource("skill/SKILL.md"), "stale copy\n");
    writeTestFile(resource("skill/models/.hidden"), "h");
    writeTestFile(resource("skill/models/deep/model.txt"), "m");

    const auto result = SkillInstaller::install();
    EXPECT_EQ(result.newVersion, QStringLiteral("2.0"));
    EXPECT_EQ(result.fileCount, 3);  // SKILL.md, models/.hidden, models/deep/model.txt
    EXPECT_EQ(readTestFile(installed("SKILL.md")), QByteArray("---\nversion: 2.0\n---\n"));
    EXPECT_FALSE(QFile::exists(installed("SKILL-MLX.md")));
    EXPECT_TRUE(QFile::exists(installed("models/.hidden")));
}

TEST_F(SkillInstall, ReinstallReplacesEveryOldFileAndReportsThePreviousVersion)
{
    writeTestFile(installed("SKILL.md"), "---\nversion: 1.0\n---\n");
    writeTestFile(installed("old-only.txt"), "gone after the install");
    // With no front matter and no VERSION file in the payload, the reported new version falls back
    // to "unknown".
    writeTestFile(resource("SKILL-MLX.md"), "no front matter\n");

    const auto result = SkillInstaller::install();
    EXPECT_EQ(result.previousVersion, QStringLiteral("1.0"));
    EXPECT_EQ(result.newVersion, QStringLiteral("unknown"));
    EXPECT_FALSE(QFile::exists(installed("old-only.txt")));
    // Nothing of the staging is left beside the skill.
    EXPECT_EQ(QDir(m_home.file(".claude/skills")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("tandem-relay")});
}

TEST_F(SkillInstall, AFailureMidwayLeavesThePreviousSkill)
{
    writeTestFile(installed("SKILL.md"), "---\nversion: 1.0\n---\n");
    writeTestFile(resource("skill/SKILL-MLX.md"), "---\nversion: 2.0\n---\n");
    // The broken link makes the copy fail although the payload has a valid main file. The old 1.0
    // must then still be in place, with no half-finished folder next to it.
    QDir().mkpath(resource("skill/models"));
    // A link to nothing cannot be copied.
    ASSERT_TRUE(QFile::link(resource("skill/missing-target"), resource("skill/models/broken")));

    EXPECT_THROW(SkillInstaller::install(), SystemError);
    EXPECT_EQ(SkillInstaller::installedVersion(), QStringLiteral("1.0"));
    EXPECT_EQ(QDir(m_home.file(".claude/skills")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("tandem-relay")});
}

TEST_F(SkillInstall, NoPayloadChangesNothing)
{
    // The resource folder stays empty here, so the install must throw before it touches the skill
    // already present.
    writeTestFile(installed("SKILL.md"), "---\nversion: 1.0\n---\n");
    try {
        SkillInstaller::install();
        FAIL() << "expected bundledSkillNotFound";
    } catch (const SkillInstaller::InstallError &error) {
        EXPECT_EQ(error.description(), QStringLiteral("Bundled skill payload not found."));
    }
    EXPECT_EQ(SkillInstaller::installedVersion(), QStringLiteral("1.0"));
    EXPECT_EQ(SkillInstaller::bundledVersion(), std::nullopt);
}

struct VersionFileCase {
    const char *contents;
    std::optional<QString> version;
};

class VersionFile : public ::testing::TestWithParam<VersionFileCase> {};

TEST_P(VersionFile, DecidesWhenTheFrontMatterNamesNone)
{
    TemporaryHome home;
    // The version line stands below the closing delimiter and must not count, which leaves the
    // decision to the VERSION file.
    writeTestFile(home.file(".claude/skills/tandem-relay/SKILL.md"), "---\nname: x\n---\nversion: 9\n");
    writeTestFile(home.file(".claude/skills/tandem-relay/VERSION"), GetParam().contents);
    EXPECT_EQ(SkillInstaller::installedVersion(), GetParam().version);
}

// Surrounding white space is trimmed, including a carriage return. A file with nothing else, or
// with bytes that are not valid UTF-8, gives no version.
INSTANTIATE_TEST_SUITE_P(Table, VersionFile,
                         ::testing::Values(VersionFileCase{"\n", std::nullopt},
                                           VersionFileCase{"1.4.2\n", QStringLiteral("1.4.2")},
                                           VersionFileCase{"  3.0 \r\n", QStringLiteral("3.0")},
                                           VersionFileCase{"\xff\xfe", std::nullopt}));

} // namespace
