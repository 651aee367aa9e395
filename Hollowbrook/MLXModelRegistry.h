#pragma once

#include "MLXModelOption.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

// The decoded registry file: {"default_model_id": …, "models": [ … ]}, each
// model with "id", "display_name", "size_gb", "role" and
// "recommended_timeout_seconds". Every key is required, numbers may be any JSON
// number, other keys are ignored; one bad entry discards the whole file.
// When two models share an id, the first one is kept.
//
// MLXModelOption's static operations serve the app's one registry; this type
// is the registry itself, built from any file.
class MLXModelRegistry {
public:
    // An empty registry: no file.
    MLXModelRegistry() = default;

    // The registry in the file at `path`; empty when the file is missing,
    // unreadable or not a valid registry.
    static MLXModelRegistry fromFile(const QString &path);
    // The registry in `json`, or nothing when it is not a valid registry.
    static std::optional<MLXModelRegistry> decode(const QByteArray &json);

    // The app's registry: mlx_models.json in the resource folder, read once.
    static const MLXModelRegistry &shared();

    const QList<MLXModelOption> &models() const { return m_models; }
    MLXModelOption defaultOption() const;
    QHash<QString, double> recommendedTimeouts() const;

private:
    QString m_defaultModelId;
    QList<MLXModelOption> m_models;
};
