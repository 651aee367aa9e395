/*
 * Renders the delegation timeout as JSON and stores it in the bridge folder. writeBridgeConfig()
 * gives up quietly at each step that can't go on, whether the folder is absent, the timeout can't
 * be rendered or the write fails, and its caller learns of none of them.
 */
#include "BridgeConfig.h"

#include "AppError.h"
#include "AtomicWrite.h"
#include "FileSystem.h"
#include "HomePaths.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace BridgeConfig {

QString filePath()
{
    return HomePaths::bridgeFolder() + QStringLiteral("/bridge_config.json");
}

std::optional<QByteArray> render(double timeoutSeconds, const QDateTime &updatedAt)
{
    // Without this check QJsonDocument would write null for NaN or infinity, which have no JSON
    // form.
    if (!std::isfinite(timeoutSeconds))
        return std::nullopt;
    // QJsonObject keeps its keys sorted, which gives the file its key order.
    const QJsonObject object{
        {QStringLiteral("_doc"),
         QStringLiteral("Written by the HollowbrookAI app whenever the delegation timeout changes. Read by "
                        "skill/bridge_delegate's _budget() for its poll timeout. Safe to delete \u2014 falls back to a "
                        "hardcoded default if this file is missing or malformed.")},
        {QStringLiteral("delegation_timeout_seconds"), timeoutSeconds},
        {QStringLiteral("schema_version"), 1},
        {QStringLiteral("updated_at"), updatedAt.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"))},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

} // namespace BridgeConfig

void writeBridgeConfig(double timeoutSeconds, const Clock &clock)
{
    // itemExists() accepts an item of any type, so a plain file by this name gets past here and
    // makes the write fail instead.
    if (!FileSystem::itemExists(HomePaths::bridgeFolder()))
        return;
    const auto contents = BridgeConfig::render(timeoutSeconds, clock.currentDateTime());
    if (!contents)
        return;
    try {
        writeFileAtomically(BridgeConfig::filePath(), *contents);
    } catch (const SystemError &) {
        // Optional file: its readers fall back to their own default.
    }
}
