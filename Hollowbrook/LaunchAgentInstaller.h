#pragma once

#include "AppError.h"

#include <QFuture>
#include <QString>
#include <QStringList>

class Clock;

// Registers, restarts and removes the per-user launchd job that keeps the
// watcher running, talking to launchd only through launchctl in the user's
// "gui/<uid>" domain.
//
// The sequences are plain blocking functions over a Launchctl and a Clock, so
// that tests run them against a scripted launchctl in virtual time; the app
// calls the asynchronous forms, which run them as background work.
namespace LaunchAgentInstaller {

inline const QString label = QStringLiteral("com.hollowbrook.watcher");
inline const QString legacyLabel = QStringLiteral("com.hollowmere.watcher");

// "gui/<uid>"
QString domain();
// "gui/<uid>/com.hollowbrook.watcher"
QString serviceTarget();
// ~/Library/LaunchAgents/com.hollowbrook.watcher.plist
QString plistPath();
// ~/Library/Logs/HollowbrookAI
QString logsFolderPath();

class InstallError : public AppErrorOf<InstallError> {
public:
    enum class Kind { bootstrapFailed, unsafeBootoutTarget, loadedJobMismatch };

    static InstallError bootstrapFailed(int exitCode, const QString &standardError);
    static InstallError unsafeBootoutTarget(const QString &target);
    static InstallError loadedJobMismatch(const QString &target);

    Kind kind() const { return m_kind; }

private:
    InstallError(Kind kind, const QString &description);
    Kind m_kind;
};

struct LaunchctlResult {
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

// How launchctl is reached. run() throws ChildProcess::LaunchError when the
// program cannot be started; the exit status is never judged here.
class Launchctl {
public:
    virtual ~Launchctl() = default;
    virtual LaunchctlResult run(const QStringList &arguments) = 0;
};

// The real launchctl: the program chosen at build time (/bin/launchctl on
// macOS, the hbk-launchctl stand-in elsewhere), with the app's environment.
class LaunchctlProcess final : public Launchctl {
public:
    explicit LaunchctlProcess(QString program = defaultProgram());
    LaunchctlResult run(const QStringList &arguments) override;
    static QString defaultProgram();

private:
    QString m_program;
};

// The job's property list for this home folder and model.
QString renderPlist(const QString &home, const QString &model);
// The installed property list equals the one rendered for `model` now.
bool isPlistCurrent(const QString &model);
// The same for Preferences' default model (main thread).
bool isPlistCurrent();

bool isTransientBootstrapError(int exitCode, const QString &standardError);
// Throws InstallError(unsafeBootoutTarget) unless `target` names this job in
// the user's GUI domain; returns the note for the self-test's transcript.
QString verifyBootoutTarget(const QString &target = serviceTarget());

// The blocking sequences.
bool isLoaded(Launchctl &launchctl);
void install(const QString &model, Launchctl &launchctl, Clock &clock);
void uninstall(Launchctl &launchctl);
void bootoutAndWait(Launchctl &launchctl, Clock &clock);
QString bootstrapDiagnostics(Launchctl &launchctl);
void removeLegacyJob(Launchctl &launchctl);

// The app's forms: Preferences' default model is read on the calling (main)
// thread, the sequence runs as background work. Installs run one at a time.
QFuture<void> install();
QFuture<bool> isLoaded();
QFuture<void> uninstall();

} // namespace LaunchAgentInstaller
