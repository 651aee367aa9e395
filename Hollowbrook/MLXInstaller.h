#pragma once

#include "AppError.h"

#include <QFuture>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>

// Puts the local model runner in place and fetches a model through it.
//
// The runner hbk-mlx and its shader library mlx.metallib are copied from the
// app's resources into ~/Library/Application Support/diduri_redovu/. A model
// is downloaded by running the installed runner once with a short warm-up
// prompt: its hub client fetches the model into the cache and the answer
// proves that the model loads.
namespace MLXInstaller {

class InstallError : public AppErrorOf<InstallError> {
public:
    enum class Kind { commandFailed, bundledRuntimeNotFound, runtimeNotInstalled };

    static InstallError commandFailed(int exitCode);
    static InstallError bundledRuntimeNotFound();
    static InstallError runtimeNotInstalled();

    Kind kind() const { return m_kind; }
    // The runner's exit status (commandFailed only).
    int exitCode() const { return m_exitCode; }

private:
    InstallError(Kind kind, int exitCode, const QString &description);

    Kind m_kind;
    int m_exitCode;
};

// Receives one output line; may be called from any thread.
using LineSink = std::function<void(const QString &line)>;

struct BundledRuntime {
    QString runner;        // "hbk-mlx" among the resources
    QString shaderLibrary; // "mlx.metallib" among the resources
};

// ~/Library/Application Support/diduri_redovu/hbk-mlx (a local path).
QString installedBinaryURL();

// True unless the installed runner is an executable file and something named
// mlx.metallib lies beside it. Presence only: an older runner counts.
bool runtimeNeedsInstall();

// The runner and shader library among the app's resources.
// Throws InstallError (bundledRuntimeNotFound).
BundledRuntime bundledRuntime();

// Copies both files over any earlier copies; the runner gets mode 0755.
// Throws InstallError (bundledRuntimeNotFound) or SystemError; steps already
// done stay done.
void installRuntime();

// True when "models--<id with each / as -->" exists in ~/.cache/huggingface/hub
// or in ~/Documents/huggingface/hub (anything by that name counts).
bool isModelDownloaded(const QString &modelId);

// Writes the warm-up prompt "Reply with the single word: ready" to
// hbk-mlx-warmup.txt in the user's private temporary folder (mode 0700) and
// returns the file's path; a failed write is ignored.
QString warmupPromptFile();

// Main thread. Fails with runtimeNotInstalled when the runtime is missing;
// says "Model already downloaded." when the cache has the model; otherwise
// runs the installed runner once with --file <warm-up file> and
// HBK_MLX_MODEL=<id> in background work, every non-empty output line (both
// streams) going to `log` as it comes. The future fails with commandFailed on
// a non-zero exit, or with ChildProcess::LaunchError. Nothing cancels it.
QFuture<void> downloadModel(const QString &modelId, LineSink log);

// Runs `executable` with the app's environment plus `environment` (which
// replaces variables of the same names) and blocks until it exits, handing
// every non-empty line of its standard output and error to `onLine`.
// Throws InstallError (commandFailed, with the exit status or the signal's
// number) or ChildProcess::LaunchError.
void runProcess(const QString &executable, const QStringList &arguments, const QHash<QString, QString> &environment,
                const LineSink &onLine);

} // namespace MLXInstaller
