/*
 * Locates the resource folder and the items in it. folder() takes the path fixed by setFolder() if
 * there is one and otherwise probes two places relative to the executable; find() builds on its
 * answer. Only the fixed path is stored, under a mutex, so each call looks at the disk again.
 */
#include "AppResources.h"

#include "FileSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <mutex>

namespace AppResources {
namespace {

std::mutex folderMutex;
QString chosenFolder;

QString chosen()
{
    std::lock_guard lock(folderMutex);
    return chosenFolder;
}

} // namespace

void setFolder(const QString &path)
{
    std::lock_guard lock(folderMutex);
    chosenFolder = path;
}

std::optional<QString> folder()
{
    const QString fixed = chosen();
    // A fixed folder that is missing yields nothing; the places beside the executable are not
    // tried instead.
    if (!fixed.isEmpty())
        return QFileInfo(fixed).isDir() ? std::optional(fixed) : std::nullopt;

    if (!QCoreApplication::instance())
        return std::nullopt;
    const QString executableFolder = QCoreApplication::applicationDirPath();
    for (const QString &relative : {QStringLiteral("Resources"), QStringLiteral("../share/HollowbrookAI")}) {
        const QString candidate = QDir::cleanPath(executableFolder + QLatin1Char('/') + relative);
        if (QFileInfo(candidate).isDir())
            return candidate;
    }
    return std::nullopt;
}

std::optional<QString> find(const QString &name)
{
    const auto base = folder();
    if (!base)
        return std::nullopt;
    const QString path = *base + QLatin1Char('/') + name;
    if (!FileSystem::itemExists(path))
        return std::nullopt;
    return path;
}

} // namespace AppResources
