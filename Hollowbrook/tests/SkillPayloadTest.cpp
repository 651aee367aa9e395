// The tandem-relay skill as the app carries it, read and installed by the
// app's own rules.
#include "AppResources.h"
#include "FileSystem.h"
#include "SkillInstaller.h"
#include "TestSupport.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

const QString payload = QStringLiteral(HBK_APP_RESOURCES_DIR "/skill");

// Returns the lines between the two delimiters, or an empty list if either is missing. The search
// starts at index 1 to pass over the opening line: for "---", "a", "---" it finds 2, and mid(1, 1)
// yields "a".
QStringList frontMatter(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    const qsizetype end = lines.indexOf(QStringLiteral("---"), 1);
    return lines.first() == QLatin1String("---") && end > 0 ? lines.mid(1, end - 1) : QStringList();
}

TEST(SkillPayload, FrontMatterNamesTheSkillAndAVersionThatMatchesTheVersionFile)
{
    const QString main = QString::fromUtf8(readTestFile(payload + "/SKILL-MLX.md"));
    const QStringList header = frontMatter(main);
    EXPECT_TRUE(header.contains(QStringLiteral("name: tandem-relay"))) << qPrintable(header.join('\n'));
    // Exactly one description line is required, with text right after the single blank.
    EXPECT_EQ(header.filter(QRegularExpression(QStringLiteral("^description: \\S"))).size(), 1);

    const auto version = SkillInstaller::frontMatterVersion(main);
    ASSERT_TRUE(version);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(*version).hasMatch());
    // Compares the whole file, so VERSION must end in one newline and hold nothing else.
    EXPECT_EQ(QString::fromUtf8(readTestFile(payload + "/VERSION")), *version + "\n");
}

TEST(SkillPayload, InstallsWithARunnableBridgeDelegate)
{
    // Must exist before the install, which writes below the home folder.
    TemporaryHome home;
    AppResources::setFolder(QStringLiteral(HBK_APP_RESOURCES_DIR));
    const auto result = SkillInstaller::install();
    // Reset before the checks, so that later tests do not inherit this static folder.
    AppResources::setFolder({});

    EXPECT_EQ(result.newVersion, QString::fromUtf8(readTestFile(payload + "/VERSION")).trimmed());
    EXPECT_TRUE(FileSystem::itemExists(SkillInstaller::destinationPath() + "/SKILL.md"));
    EXPECT_TRUE(FileSystem::isExecutableFile(SkillInstaller::destinationPath() + "/bridge_delegate"));
}

} // namespace
