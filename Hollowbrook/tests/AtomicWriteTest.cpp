/*
 * Pins down what callers of writeFileAtomically may rely on: whole replacement, the mode asked
 * for, links replaced rather than followed, and an untouched target on failure. Each test works in
 * a temporary home folder of its own and inspects the files left there.
 */
#include "AppError.h"
#include "AtomicWrite.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNoTemporaryFile)
{
    TemporaryHome home;
    // The old content is longer than the new, so a write over it without truncation would leave a
    // visible tail.
    writeTestFile(home.file("config.json"), "a much longer previous content");
    writeFileAtomically(home.file("config.json"), "new");

    EXPECT_EQ(readTestFile(home.file("config.json")), "new");
    EXPECT_EQ(permissionsOf(home.file("config.json")), 0644);
    // Hidden files are listed too, so a temporary file with a leading dot would show.
    EXPECT_EQ(QDir(home.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"config.json"});
}

TEST(AtomicWrite, GivesTheRequestedModeWhateverTheUmask)
{
    TemporaryHome home;
    writeFileAtomically(home.file("launcher"), "#!/bin/sh\n", 0755);
    EXPECT_EQ(permissionsOf(home.file("launcher")), 0755);
}

TEST(AtomicWrite, ReplacesASymbolicLinkInsteadOfWritingThroughIt)
{
    TemporaryHome home;
    writeTestFile(home.file("elsewhere/secret"), "untouched");
    ASSERT_TRUE(QFile::link(home.file("elsewhere/secret"), home.file("config.json")));

    writeFileAtomically(home.file("config.json"), "written");

    EXPECT_EQ(readTestFile(home.file("elsewhere/secret")), "untouched");
    EXPECT_FALSE(QFileInfo(home.file("config.json")).isSymLink());
    EXPECT_EQ(readTestFile(home.file("config.json")), "written");
}

TEST(AtomicWrite, FailureLeavesThePreviousFile)
{
    TemporaryHome home;
    EXPECT_THROW(writeFileAtomically(home.file("missing-folder/file"), "x"), SystemError);

    // A folder in the way of the rename: the write fails and nothing else changes.
    QDir().mkpath(home.file("occupied/inner"));
    // A folder that is not empty cannot be replaced by renaming a file onto it.
    EXPECT_THROW(writeFileAtomically(home.file("occupied"), "x"), SystemError);
    EXPECT_TRUE(QFileInfo(home.file("occupied/inner")).isDir());
    EXPECT_EQ(QDir(home.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
}
