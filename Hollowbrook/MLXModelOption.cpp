/*
 * Forwards the static lookups to the shared MLXModelRegistry and holds the one option that needs
 * no registry file.
 */
#include "MLXModelOption.h"

#include "MLXModelRegistry.h"

QList<MLXModelOption> MLXModelOption::all()
{
    return MLXModelRegistry::shared().models();
}

MLXModelOption MLXModelOption::defaultOption()
{
    return MLXModelRegistry::shared().defaultOption();
}

QHash<QString, double> MLXModelOption::recommendedTimeouts()
{
    return MLXModelRegistry::shared().recommendedTimeouts();
}

MLXModelOption MLXModelOption::builtInOption()
{
    // Filled by position, in the order of the struct's fields; reordering those breaks this list.
    return {QStringLiteral("mlx-community/granite-3.3-8b-instruct-8bit"),
            QStringLiteral("Granite 3.3 8B (default \u2014 best quality)"),
            8.0,
            QStringLiteral("default"),
            60.0};
}
