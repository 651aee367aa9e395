#pragma once

#include <QHash>
#include <QList>
#include <QString>

// One model of the registry of suggested local models (mlx_models.json among
// the app's resources).
//
// The registry is read once, at the first use of all(), defaultOption() or
// recommendedTimeouts(), from whichever thread comes first; it never changes
// afterwards. A missing or undecodable file gives an empty registry.
struct MLXModelOption {
    QString id;          // Hugging Face repository id, "namespace/name"
    QString displayName; // shown to the user
    double sizeGB = 0;   // download size
    QString role;        // short role label
    double recommendedTimeoutSeconds = 0;

    bool operator==(const MLXModelOption &) const = default;

    // The registry's models in file order (empty without a registry).
    static QList<MLXModelOption> all();
    // The model named by the file's default id, else its first model, else
    // builtInOption().
    static MLXModelOption defaultOption();
    // Model id to recommended timeout over all().
    static QHash<QString, double> recommendedTimeouts();

    // Granite 3.3 8B, 8-bit: the default when the registry offers none.
    static MLXModelOption builtInOption();
};
