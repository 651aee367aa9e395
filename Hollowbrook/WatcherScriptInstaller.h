#pragma once

#include "AppError.h"

#include <QString>
#include <optional>

// Puts the local side of the bridge in place: the watcher script and the
// launcher the launchd job runs, the copy of the model registry, the bridge
// folder, and bridge_delegate beside the bridge folder. The runner, the skill
// and the launchd job have installers of their own.
namespace WatcherScriptInstaller {

class InstallError : public AppErrorOf<InstallError> {
public:
    enum class Kind { bundledScriptNotFound, bundledModelsConfigNotFound, bridgeFolderBlocked };
    // `path` names the item in the way (bridgeFolderBlocked only).
    explicit InstallError(Kind kind, const QString &path = {});
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// ~/diduri_redovu/_bridge, never moved by the environment.
QString bridgeFolderPath();
// ~/Library/Application Support/diduri_redovu/watch_mlx_v2.sh
QString scriptPath();
// ~/Library/Application Support/diduri_redovu/Hollowbrook: the name under
// which the system lists the background service.
QString launcherPath();
// ~/Library/Application Support/diduri_redovu/mlx_models.json
QString modelsConfigPath();
// ~/diduri_redovu/bridge_delegate
QString installedBridgeDelegatePath();

// The app's own copies. The first two throw InstallError.
QString bundledScriptPath();
QString bundledModelsConfigPath();
// "bridge_delegate" in the resource folder, else "skill/bridge_delegate".
std::optional<QString> bundledBridgeDelegatePath();

// The launcher: a comment that says why it exists, then one line that hands
// over to the installed watcher script with all of its own arguments.
QString launcherText();

// Installs everything, replacing the script, the launcher and the registry
// copy every time. Throws InstallError or SystemError; what earlier steps
// wrote stays.
void install();
// Writes the launcher with mode 0755. Throws SystemError.
void installLauncher();
// Copies bridge_delegate with mode 0555 unless the installed copy is current.
// Never fails: bridge_delegate is optional.
void installBridgeDelegate();

// The installed watcher script has the app's text.
bool isScriptCurrent();
// The installed bridge_delegate has the app's text and the user may run it.
bool isBridgeDelegateCurrent();

} // namespace WatcherScriptInstaller
