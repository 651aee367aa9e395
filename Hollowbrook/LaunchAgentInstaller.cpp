/*
 * Installs, checks and removes a per-user launchd job by writing its property list and driving
 * launchctl. install() clears the legacy job and writes the list, then either restarts a job that
 * already matches or repeats bootout and bootstrap until launchd accepts it. The functions that
 * take a Launchctl work on the caller's thread; install(), isLoaded() and uninstall() without
 * arguments run them as background jobs with the real launchctl.
 */
#include "LaunchAgentInstaller.h"

#include "AtomicWrite.h"
#include "BackgroundWork.h"
#include "ChildProcess.h"
#include "Clock.h"
#include "FileSystem.h"
#include "HomePaths.h"
#include "Preferences.h"
#include "TextTrimming.h"
#include "Utf8.h"
#include "WatcherScriptInstaller.h"

#include <QFileInfo>
#include <mutex>
#include <unistd.h>

namespace LaunchAgentInstaller {
namespace {

using namespace std::chrono_literals;

// renderPlist() fills in __HOME__ and __MODEL__. isPlistCurrent() compares the whole text with the
// installed file, so an edit here, even of a space, makes installed lists out of date and sends
// the next install() through bootout and bootstrap.
const QString kPlistTemplate = QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.hollowbrook.watcher</string>

    <key>ProgramArguments</key>
    <array>
        <string>__HOME__/Library/Application Support/diduri_redovu/Hollowbrook</string>
    </array>

    <key>RunAtLoad</key>
    <true/>

    <key>KeepAlive</key>
    <true/>

    <key>ThrottleInterval</key>
    <integer>10</integer>

    <key>ProcessType</key>
    <string>Background</string>

    <key>EnvironmentVariables</key>
    <dict>
        <key>PATH</key>
        <string>/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin</string>
        <key>HBK_MLX_MODEL</key>
        <string>__MODEL__</string>
        <key>HBK_MLX_TEMPERATURE</key>
        <string>0.0</string>
        <key>HOME</key>
        <string>__HOME__</string>
    </dict>

    <key>WorkingDirectory</key>
    <string>__HOME__</string>

    <key>StandardOutPath</key>
    <string>__HOME__/Library/Logs/HollowbrookAI/watcher.out.log</string>

    <key>StandardErrorPath</key>
    <string>__HOME__/Library/Logs/HollowbrookAI/watcher.err.log</string>
</dict>
</plist>
)");

// At 100 ms between polls this waits about 5 seconds at most.
constexpr int kBootoutPolls = 50;
// Attempts count from 0, so bootstrap is tried up to five times.
constexpr int kLastBootstrapAttempt = 4;

// Installs from the setup wizard and the settings window never interleave.
std::mutex &installMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString xmlEscaped(const QString &value)
{
    // toHtmlEscaped() handles <, >, & and the double quote. The apostrophe has to come after it,
    // or the & of &apos; would be escaped again.
    return value.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&apos;"));
}

// Runs launchctl and ignores every outcome: bootout, enable and kickstart.
void runIgnoringFailure(Launchctl &launchctl, const QStringList &arguments)
{
    // Just a failed launch throws; a nonzero exit code comes back in the result, which is dropped
    // here.
    try {
        launchctl.run(arguments);
    } catch (const ChildProcess::LaunchError &) {
    }
}

bool isLoadedOrFalse(Launchctl &launchctl)
{
    try {
        return isLoaded(launchctl);
    } catch (const ChildProcess::LaunchError &) {
        return false;
    }
}

// The job launchd holds came from the property list just written: `print`
// names its path, its program and the model in its environment.
bool loadedJobMatches(Launchctl &launchctl, const QString &model)
{
    LaunchctlResult printed;
    try {
        printed = launchctl.run({QStringLiteral("print"), serviceTarget()});
    } catch (const ChildProcess::LaunchError &) {
        return false;
    }
    if (printed.exitCode != 0)
        return false;
    const QString &text = printed.standardOutput;
    // The newline that ends each pattern keeps a prefix from matching: when "model-4" is wanted, a
    // loaded "model-4b" is refused.
    return text.contains(QStringLiteral("path = ") + plistPath() + QLatin1Char('\n')) &&
           text.contains(QStringLiteral("program = ") + WatcherScriptInstaller::launcherPath() + QLatin1Char('\n')) &&
           text.contains(QStringLiteral("HBK_MLX_MODEL => ") + model + QLatin1Char('\n'));
}

} // namespace

QString domain()
{
    return QStringLiteral("gui/%1").arg(::getuid());
}

QString serviceTarget()
{
    return domain() + QLatin1Char('/') + label;
}

QString plistPath()
{
    return HomePaths::launchAgents() + QStringLiteral("/com.hollowbrook.watcher.plist");
}

QString logsFolderPath()
{
    return HomePaths::logs();
}

InstallError::InstallError(Kind kind, const QString &description) : AppErrorOf(description), m_kind(kind) {}

InstallError InstallError::bootstrapFailed(int exitCode, const QString &standardError)
{
    // The error text goes in last, so a %1 inside it is not taken for a placeholder.
    return InstallError(Kind::bootstrapFailed, QStringLiteral("launchctl bootstrap failed (exit %1): %2")
                                                   .arg(exitCode)
                                                   .arg(standardError.trimmed()));
}

InstallError InstallError::unsafeBootoutTarget(const QString &target)
{
    return InstallError(Kind::unsafeBootoutTarget,
                        QStringLiteral("Refusing to proceed: launchctl bootout target '%1' is not service-scoped "
                                       "(gui/<uid>/<label>). Using the bare GUI domain here would log the user out.")
                            .arg(target));
}

InstallError InstallError::loadedJobMismatch(const QString &target)
{
    return InstallError(Kind::loadedJobMismatch,
                        QStringLiteral("launchd reports a job '%1' that does not match the property list just "
                                       "written.")
                            .arg(target));
}

LaunchctlProcess::LaunchctlProcess(QString program) : m_program(std::move(program)) {}

QString LaunchctlProcess::defaultProgram()
{
    return QStringLiteral(HBK_LAUNCHCTL_PROGRAM);
}

LaunchctlResult LaunchctlProcess::run(const QStringList &arguments)
{
    ChildProcess::Request request;
    request.program = m_program;
    request.arguments = arguments;
    // Blocks until launchctl exits. If a signal ended it, the signal's number becomes the exit
    // code and so counts as a failure.
    const ChildProcess::Result result = ChildProcess::run(request);
    return {result.exitStatus, result.standardOutput, result.standardError};
}

QString renderPlist(const QString &home, const QString &model)
{
    // Values are escaped for XML so that a path or model id holding "&" or
    // "<" still yields a well-formed property list.
    QString text = kPlistTemplate;
    text.replace(QStringLiteral("__HOME__"), xmlEscaped(home));
    text.replace(QStringLiteral("__MODEL__"), xmlEscaped(model));
    return text;
}

bool isPlistCurrent(const QString &model)
{
    // Without a readable file the list is not current. A changed model or home folder alters the
    // rendered text and so makes it stale too.
    const auto installed = Utf8::readFile(plistPath());
    return installed && *installed == renderPlist(HomePaths::home(), model);
}

bool isPlistCurrent()
{
    return isPlistCurrent(Preferences::shared().defaultModel());
}

bool isTransientBootstrapError(int exitCode, const QString &standardError)
{
    // Decides whether install() tries bootstrap again. The message is checked as well as the code,
    // ignoring case, so "Already loaded" counts with whatever exit code it comes.
    return exitCode == 5 || standardError.contains(QStringLiteral("Input/output error"), Qt::CaseInsensitive) ||
           standardError.contains(QStringLiteral("already"), Qt::CaseInsensitive);
}

QString verifyBootoutTarget(const QString &target)
{
    // The target must be gui, a non-empty middle piece and the label: "gui/501" has two pieces and
    // is refused, and so is "gui/501/other". The middle piece is not compared with the current
    // user id.
    const QStringList pieces = target.split(QLatin1Char('/'));
    if (target == domain() || pieces.size() != 3 || pieces[0] != QLatin1String("gui") || pieces[1].isEmpty() ||
        pieces[2] != label)
        throw InstallError::unsafeBootoutTarget(target);
    return QStringLiteral("bootout target %1 is service-scoped (safe)").arg(target);
}

bool isLoaded(Launchctl &launchctl)
{
    // print succeeds for a service launchd holds, whether or not its program is running at the
    // moment.
    return launchctl.run({QStringLiteral("print"), serviceTarget()}).exitCode == 0;
}

void bootoutAndWait(Launchctl &launchctl, Clock &clock)
{
    runIgnoringFailure(launchctl, {QStringLiteral("bootout"), serviceTarget()});
    // bootout may return before the job is gone, and a bootstrap in that gap can fail, so print is
    // polled until it fails. If the job outlasts the polls, the code goes on and leaves the
    // outcome to bootstrap.
    for (int poll = 0; poll < kBootoutPolls; ++poll) {
        if (launchctl.run({QStringLiteral("print"), serviceTarget()}).exitCode != 0)
            break;
        clock.sleep(100ms);
    }
    // launchd remembers a disabled mark after the job is gone and refuses to bootstrap such a
    // service, so the mark is cleared here.
    runIgnoringFailure(launchctl, {QStringLiteral("enable"), serviceTarget()});
}

QString bootstrapDiagnostics(Launchctl &launchctl)
{
    // A launch failure in these queries is swallowed, so that the bootstrap error being reported
    // isn't replaced by another one.
    const bool loaded = isLoadedOrFalse(launchctl);
    QString disabledOutput;
    try {
        disabledOutput = launchctl.run({QStringLiteral("print-disabled"), domain()}).standardOutput;
    } catch (const ChildProcess::LaunchError &) {
    }
    QString disableState = QStringLiteral("not listed as disabled");
    // The first line naming the label is quoted as it stands, whichever state it gives; with no
    // such line the default text remains.
    for (const QString &line : disabledOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.contains(label)) {
            disableState = trimBlanksAndTabs(line);
            break;
        }
    }
    const QString launcher = WatcherScriptInstaller::launcherPath();
    const auto yesNo = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("\n\n") + QStringList{
        QStringLiteral("--- launchd diagnostics ---"),
        QStringLiteral("service loaded now: ") + yesNo(loaded),
        QStringLiteral("disable state: ") + disableState,
        QStringLiteral("launcher present + executable: ") + yesNo(FileSystem::isExecutableFile(launcher)) +
            QStringLiteral(" (") + launcher + QLatin1Char(')'),
        QStringLiteral("plist: ") + plistPath(),
    }.join(QLatin1Char('\n'));
}

void removeLegacyJob(Launchctl &launchctl)
{
    runIgnoringFailure(launchctl, {QStringLiteral("bootout"), domain() + QLatin1Char('/') + legacyLabel});
    for (const QString &path : {HomePaths::launchAgents() + QStringLiteral("/com.hollowmere.watcher.plist"),
                                HomePaths::supportFolder() + QStringLiteral("/Hollowmere")}) {
        // Each item has its own try, so one that can't be removed stops neither the next removal
        // nor the install.
        try {
            if (FileSystem::itemExists(path))
                FileSystem::removeItem(path);
        } catch (const SystemError &) {
        }
    }
}

void install(const QString &model, Launchctl &launchctl, Clock &clock)
{
    // Held through all the waits below, so a second install blocks until this one returns or
    // throws.
    std::lock_guard serialised(installMutex());
    removeLegacyJob(launchctl);
    const QString rendered = renderPlist(HomePaths::home(), model);
    FileSystem::createFolder(logsFolderPath());
    FileSystem::createFolder(QFileInfo(plistPath()).absolutePath());
    const bool wasLoaded = isLoadedOrFalse(launchctl);
    // Both states must be read before the write below, after which the file would match the
    // rendered text in any case.
    const bool wasCurrent = isPlistCurrent(model);
    writeFileAtomically(plistPath(), rendered.toUtf8());

    // Fast path: launchd already runs this very property list.
    if (wasLoaded && wasCurrent && loadedJobMatches(launchctl, model)) {
        runIgnoringFailure(launchctl, {QStringLiteral("enable"), serviceTarget()});
        // -k ends the running instance first, so the job restarts even though its property list is
        // unchanged.
        runIgnoringFailure(launchctl, {QStringLiteral("kickstart"), QStringLiteral("-k"), serviceTarget()});
        return;
    }

    LaunchctlResult lastFailure;
    for (int attempt = 0;; ++attempt) {
        bootoutAndWait(launchctl, clock);
        const LaunchctlResult result = launchctl.run({QStringLiteral("bootstrap"), domain(), plistPath()});
        if (result.exitCode == 0) {
            // Exit code 0 is not enough: the loaded job must show this path, launcher and model. A
            // mismatch ends the install without another try.
            if (!loadedJobMatches(launchctl, model))
                throw InstallError::loadedJobMismatch(serviceTarget());
            return;
        }
        lastFailure = result;
        if (!isTransientBootstrapError(result.exitCode, result.standardError))
            break;
        // "Already loaded" may mean the job came up with this plist after all.
        if (isLoadedOrFalse(launchctl) && isPlistCurrent(model) && loadedJobMatches(launchctl, model))
            return;
        // The waits grow with each transient failure: 300, 600, 900, 1200 and 1500 ms, the last
        // one just before the error is reported.
        clock.sleep(std::chrono::milliseconds(300) * (attempt + 1));
        if (attempt == kLastBootstrapAttempt)
            break;
    }
    throw InstallError::bootstrapFailed(lastFailure.exitCode,
                                        lastFailure.standardError + bootstrapDiagnostics(launchctl));
}

void uninstall(Launchctl &launchctl)
{
    // Unlike in install(), a launchctl that can't be started throws here, before the property list
    // is touched.
    if (isLoaded(launchctl))
        runIgnoringFailure(launchctl, {QStringLiteral("bootout"), serviceTarget()});
    if (FileSystem::itemExists(plistPath()))
        FileSystem::removeItem(plistPath());
}

QFuture<void> install()
{
    // Read on the caller's thread, so the job installs the model that was set when the call was
    // made.
    const QString model = Preferences::shared().defaultModel();
    return BackgroundWork::run([model] {
        LaunchctlProcess launchctl;
        install(model, launchctl, Clock::system());
    });
}

QFuture<bool> isLoaded()
{
    return BackgroundWork::run([] {
        LaunchctlProcess launchctl;
        return isLoaded(launchctl);
    });
}

QFuture<void> uninstall()
{
    return BackgroundWork::run([] {
        LaunchctlProcess launchctl;
        uninstall(launchctl);
    });
}

} // namespace LaunchAgentInstaller
