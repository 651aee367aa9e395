/*
 * Reads the JSON list of suggested models into a registry and answers lookups on it. fromFile()
 * loads the bytes and decode() checks them strictly, giving either a whole registry or nothing,
 * which fromFile() turns into an empty one. shared() does this once for the app's own file and
 * hands out the same constant object from then on.
 */
#include "MLXModelRegistry.h"

#include "AppResources.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

std::optional<QString> text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<double> number(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // JSON has one number type, so isDouble() also accepts integers: 8 reads as 8.0, but the text
    // "8" is refused.
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

std::optional<MLXModelOption> decodeOption(const QJsonValue &entry)
{
    if (!entry.isObject())
        return std::nullopt;
    const QJsonObject object = entry.toObject();
    const auto id = text(object, "id");
    const auto displayName = text(object, "display_name");
    const auto sizeGB = number(object, "size_gb");
    const auto role = text(object, "role");
    const auto timeout = number(object, "recommended_timeout_seconds");
    if (!id || !displayName || !sizeGB || !role || !timeout)
        return std::nullopt;
    return MLXModelOption{*id, *displayName, *sizeGB, *role, *timeout};
}

} // namespace

std::optional<MLXModelRegistry> MLXModelRegistry::decode(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    const auto defaultModelId = text(root, "default_model_id");
    const QJsonValue models = root.value(QLatin1String("models"));
    if (!defaultModelId || !models.isArray())
        return std::nullopt;

    MLXModelRegistry registry;
    registry.m_defaultModelId = *defaultModelId;
    QSet<QString> seen;
    for (const QJsonValue &entry : models.toArray()) {
        const auto option = decodeOption(entry);
        if (!option)
            return std::nullopt;
        // Tested after decoding, so a malformed entry rejects the file even when its id was seen
        // before.
        if (seen.contains(option->id))
            continue;
        seen.insert(option->id);
        registry.m_models.append(*option);
    }
    return registry;
}

MLXModelRegistry MLXModelRegistry::fromFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // readAll() has no way to report an error itself; without this check a partial read would go
    // on to decode().
    if (file.error() != QFileDevice::NoError)
        return {};
    return decode(bytes).value_or(MLXModelRegistry());
}

const MLXModelRegistry &MLXModelRegistry::shared()
{
    // A function-local static: initialised exactly once, also when the first
    // uses come from several threads at once.
    static const MLXModelRegistry registry = [] {
        const auto path = AppResources::find(QStringLiteral("mlx_models.json"));
        return path ? fromFile(*path) : MLXModelRegistry();
    }();
    return registry;
}

MLXModelOption MLXModelRegistry::defaultOption() const
{
    // decode() does not require the default id to name a listed model, so the search can come up
    // empty. The first model then stands in, and the built-in option when there are no models.
    for (const MLXModelOption &option : m_models) {
        if (option.id == m_defaultModelId)
            return option;
    }
    if (!m_models.isEmpty())
        return m_models.first();
    return MLXModelOption::builtInOption();
}

QHash<QString, double> MLXModelRegistry::recommendedTimeouts() const
{
    QHash<QString, double> timeouts;
    // Ids are unique after decode(), so no insert replaces an earlier timeout.
    for (const MLXModelOption &option : m_models)
        timeouts.insert(option.id, option.recommendedTimeoutSeconds);
    return timeouts;
}
