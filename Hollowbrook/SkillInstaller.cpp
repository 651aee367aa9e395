/*
 * Finds the skill payload bundled with the app, installs it under the user's home folder, and
 * reads and compares skill versions. install() ties the parts together: it locates the payload,
 * notes the version it replaces, lets assembleSkill() build a staging folder, swaps that in by
 * renames, then reads the file count and version back from the result. Version lookups for both
 * the installed and the bundled copy go through versionOfFolder(). No state is kept between calls,
 * so each answer comes from the folders as they are then.
 */
#include "SkillInstaller.h"

#include "AppResources.h"
#include "FileSystem.h"
#include "HomePaths.h"
#include "TextTrimming.h"
#include "Utf8.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QUuid>

namespace SkillInstaller {
namespace {

// The main file has one name in the payload and another once installed. assembleSkill() makes the
// change, and versionOfFolder() takes the name as an argument so that it can read either side.
const QString kPayloadMainFile = QStringLiteral("SKILL-MLX.md");
const QString kInstalledMainFile = QStringLiteral("SKILL.md");
const QString kVersionFile = QStringLiteral("VERSION");
const QString kModelsFolder = QStringLiteral("models");

QString inFolder(const QString &folder, const QString &name)
{
    return folder + QLatin1Char('/') + name;
}

// Strips every quote mark from both ends, paired or not. Text made only of quotes becomes empty,
// which frontMatterVersion() treats as no version.
QString trimQuotes(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto isQuote = [](QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); };
    while (begin < end && isQuote(text[begin]))
        ++begin;
    while (end > begin && isQuote(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// A whole signed 64-bit number, or 0 for anything else.
qint64 versionPiece(const QString &piece)
{
    qsizetype digitsFrom = (piece.startsWith(QLatin1Char('+')) || piece.startsWith(QLatin1Char('-'))) ? 1 : 0;
    if (digitsFrom >= piece.size())
        return 0;
    // One character that isn't a digit makes the whole piece 0: "12" gives 12, but "3b" gives 0,
    // not 3.
    for (qsizetype i = digitsFrom; i < piece.size(); ++i)
        if (piece[i] < QLatin1Char('0') || piece[i] > QLatin1Char('9'))
            return 0;
    bool ok = false;
    const qint64 value = piece.toLongLong(&ok);
    return ok ? value : 0;
}

// Empty pieces are dropped rather than counted as 0, so "1..2" gives 1 and 2, and an empty text
// gives an empty list.
QList<qint64> versionNumbers(const QString &version)
{
    QList<qint64> numbers;
    for (const QString &piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts))
        numbers.append(versionPiece(piece));
    return numbers;
}

// Copies `source` into the new folder `destination` with everything inside,
// hidden items included, keeping the files' permissions.
void copyFolderTree(const QString &source, const QString &destination)
{
    FileSystem::createFolder(destination);
    const QDir folder(source);
    const auto entries = folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString target = inFolder(destination, entry.fileName());
        // isDir() follows links, so the second test is what keeps a link to a folder from being
        // walked. Without it, a link to a parent folder would make the recursion go round in
        // circles.
        if (entry.isDir() && !entry.isSymLink())
            copyFolderTree(entry.filePath(), target);
        else
            FileSystem::copyFile(entry.filePath(), target);
    }
}

// Lays the payload out as an installed skill in the new folder `target`.
void assembleSkill(const QString &payload, const QString &target)
{
    // A "models" folder marks a payload that is already laid out as a skill and can be copied
    // whole. Otherwise only the named files are picked and an empty "models" folder is made,
    // because a flat payload may be the app's resource folder, which can hold unrelated items.
    if (FileSystem::isFolder(inFolder(payload, kModelsFolder))) {
        copyFolderTree(payload, target);
        const QString payloadMain = inFolder(target, kPayloadMainFile);
        if (FileSystem::itemExists(payloadMain)) {
            const QString installedMain = inFolder(target, kInstalledMainFile);
            // The payload may bring its own SKILL.md. It has to go first so that SKILL-MLX.md can
            // take its name; without a SKILL-MLX.md, it stays as copied.
            if (FileSystem::itemExists(installedMain))
                FileSystem::removeItem(installedMain);
            FileSystem::renameItem(payloadMain, installedMain);
        }
        return;
    }
    FileSystem::createFolder(target);
    FileSystem::createFolder(inFolder(target, kModelsFolder));
    if (FileSystem::itemExists(inFolder(payload, kPayloadMainFile)))
        FileSystem::copyFile(inFolder(payload, kPayloadMainFile), inFolder(target, kInstalledMainFile));
    for (const QString &name : {kVersionFile, QStringLiteral("bridge_delegate"), QStringLiteral("HISTORY.md"),
                                QStringLiteral("hbk_check.py")}) {
        if (FileSystem::itemExists(inFolder(payload, name)))
            FileSystem::copyFile(inFolder(payload, name), inFolder(target, name));
    }
}

} // namespace

InstallError::InstallError(Kind kind)
    : AppErrorOf(QStringLiteral("Bundled skill payload not found.")), m_kind(kind)
{
}

QString destinationPath()
{
    return HomePaths::resolve(QStringLiteral(".claude/skills/tandem-relay"));
}

QString bundledPayloadPath()
{
    if (const auto folder = AppResources::folder()) {
        if (FileSystem::itemExists(inFolder(*folder, kPayloadMainFile)))
            return *folder;
        const QString skillFolder = inFolder(*folder, QStringLiteral("skill"));
        if (FileSystem::itemExists(skillFolder))
            return skillFolder;
    }
    throw InstallError(InstallError::Kind::bundledSkillNotFound);
}

std::optional<QString> frontMatterVersion(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (text.isEmpty() || trimBlanksAndTabs(lines.first()) != QLatin1String("---"))
        return std::nullopt;
    // The search ends at the closing "---", so a "version:" line in the body of the document is
    // not picked up.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString line = trimBlanksAndTabs(lines[i]);
        if (line == QLatin1String("---"))
            return std::nullopt;
        if (line.toLower().startsWith(QLatin1String("version:"))) {
            // Eight characters are the length of "version:". The line Version: "1.4" matches
            // through toLower(), leaves "1.4" after the cut and trim, and gives 1.4 without the
            // quotes.
            const QString value = trimQuotes(trimBlanksAndTabs(line.mid(8)));
            if (value.isEmpty())
                return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

std::optional<QString> versionOfFolder(const QString &folder, const QString &mainFile)
{
    // The front matter wins even when the VERSION file says something else; that file counts only
    // when the main file can't be read or names no version.
    if (const auto text = Utf8::readFile(inFolder(folder, mainFile)))
        if (auto version = frontMatterVersion(*text))
            return version;
    if (const auto text = Utf8::readFile(inFolder(folder, kVersionFile))) {
        const QString version = text->trimmed();
        if (!version.isEmpty())
            return version;
    }
    return std::nullopt;
}

std::optional<QString> installedVersion()
{
    if (!FileSystem::itemExists(destinationPath()))
        return std::nullopt;
    return versionOfFolder(destinationPath(), kInstalledMainFile);
}

std::optional<QString> bundledVersion()
{
    try {
        return versionOfFolder(bundledPayloadPath(), kPayloadMainFile);
    } catch (const InstallError &) {
        return std::nullopt;
    }
}

bool isInstalled()
{
    return FileSystem::itemExists(destinationPath()) && FileSystem::isFolder(destinationPath());
}

int compareVersions(const QString &lhs, const QString &rhs)
{
    const QList<qint64> left = versionNumbers(lhs);
    const QList<qint64> right = versionNumbers(rhs);
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0". Pieces compare as numbers,
    // so "1.10" is newer than "1.9".
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 a = left.value(i, 0);
        const qint64 b = right.value(i, 0);
        if (a != b)
            return a < b ? -1 : 1;
    }
    return 0;
}

int countFiles(const QString &folder)
{
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isFile() && !info.isSymLink())
            ++count;
    }
    return count;
}

InstallResult install()
{
    // Looked up before anything is written, so a missing payload throws with the disk unchanged.
    const QString payload = bundledPayloadPath();
    InstallResult result;
    // Must be read before the swap; afterwards the destination holds the new skill.
    result.previousVersion = installedVersion();

    const QString destination = destinationPath();
    const QString parent = QFileInfo(destination).absolutePath();
    FileSystem::createFolder(parent);

    // Build the new skill beside the old one, then swap them by renames.
    const QString unique = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The unique suffix keeps this attempt apart from any folder an earlier, interrupted one left
    // behind.
    const QString staging = inFolder(parent, QStringLiteral(".tandem-relay.new-") + unique);
    try {
        assembleSkill(payload, staging);
    } catch (...) {
        // Assembly can fail before the staging folder exists, hence the test before removing it.
        if (FileSystem::itemExists(staging))
            FileSystem::removeItem(staging);
        throw;
    }
    if (FileSystem::itemExists(destination)) {
        const QString retired = inFolder(parent, QStringLiteral(".tandem-relay.old-") + unique);
        FileSystem::renameItem(destination, retired);
        try {
            FileSystem::renameItem(staging, destination);
        } catch (...) {
            // The old skill goes back before the staging folder is removed, so a failing cleanup
            // can't keep it from returning.
            FileSystem::renameItem(retired, destination);
            FileSystem::removeItem(staging);
            throw;
        }
        FileSystem::removeItem(retired);
    } else {
        FileSystem::renameItem(staging, destination);
    }

    result.fileCount = countFiles(destination);
    result.newVersion = installedVersion().value_or(QStringLiteral("unknown"));
    return result;
}

} // namespace SkillInstaller
