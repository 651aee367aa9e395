#pragma once

#include <QString>

// Every location the app uses under the user's home folder. The macOS layout
// is kept literally under $HOME on every platform, so that the watcher, the
// skill and the runner find the same files wherever the app runs.
//
// Each path is derived from QDir::homePath() on every call (no caching), so a
// process that changes HOME (a test) sees the new folder at once.
namespace HomePaths {

QString home();

// ~/Library/Application Support/diduri_redovu — the installed runner, the
// shader library, the watcher script, its launcher and the registry copy.
QString supportFolder();

// ~/Library/Application Support
QString applicationSupport();

// ~/Library/LaunchAgents
QString launchAgents();

// ~/Library/Logs/HollowbrookAI
QString logs();

// ~/diduri_redovu — the bridge folder's parent (savings.json, bridge_delegate).
QString bridgeParent();

// ~/diduri_redovu/_bridge — fixed; never moved by the environment.
QString bridgeFolder();

// The two model caches probed for downloaded models, in probing order:
// ~/.cache/huggingface/hub and ~/Documents/huggingface/hub.
QString primaryModelCache();
QString secondaryModelCache();

// `relative` appended to the home folder ("Library/…" gives "~/Library/…").
QString resolve(const QString &relative);

} // namespace HomePaths
