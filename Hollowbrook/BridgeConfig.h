#pragma once

#include "Clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

// bridge_config.json in the bridge folder tells the assistant skill's
// bridge_delegate script (and the round-trip self-test) how long a delegation
// may take. Readers treat the file as optional.

// Writes bridge_config.json with `timeoutSeconds`, atomically, when the bridge
// folder exists; never creates the folder. Every failure is silent; a
// non-finite timeout writes nothing. Runs on the caller's thread.
void writeBridgeConfig(double timeoutSeconds, const Clock &clock = Clock::system());

namespace BridgeConfig {

// ~/diduri_redovu/_bridge/bridge_config.json
QString filePath();

// The file's bytes: pretty-printed JSON with sorted keys "_doc",
// "delegation_timeout_seconds", "schema_version" (1) and "updated_at" (UTC,
// whole seconds, "Z"). Nothing for a timeout JSON cannot hold (NaN, infinity).
std::optional<QByteArray> render(double timeoutSeconds, const QDateTime &updatedAt);

} // namespace BridgeConfig
