/*
 * Builds each named location by passing a fixed relative path to resolve(), which joins it to the
 * home folder. This is plain string work: nothing is created or checked on disk, so callers must
 * make the folders they need and expect that a path may not exist.
 */
#include "HomePaths.h"

#include <QDir>

namespace HomePaths {

QString home()
{
    return QDir::homePath();
}

QString resolve(const QString &relative)
{
    return home() + QLatin1Char('/') + relative;
}

QString applicationSupport()
{
    return resolve(QStringLiteral("Library/Application Support"));
}

QString supportFolder()
{
    return resolve(QStringLiteral("Library/Application Support/diduri_redovu"));
}

QString launchAgents()
{
    return resolve(QStringLiteral("Library/LaunchAgents"));
}

QString logs()
{
    return resolve(QStringLiteral("Library/Logs/HollowbrookAI"));
}

QString bridgeParent()
{
    return resolve(QStringLiteral("diduri_redovu"));
}

QString bridgeFolder()
{
    return resolve(QStringLiteral("diduri_redovu/_bridge"));
}

QString primaryModelCache()
{
    return resolve(QStringLiteral(".cache/huggingface/hub"));
}

QString secondaryModelCache()
{
    return resolve(QStringLiteral("Documents/huggingface/hub"));
}

} // namespace HomePaths
