/*
 * Copies the hbk-mlx runner and its shader library from the app's resources into the support
 * folder, and fetches models by running the installed copy. Order matters: downloadModel() refuses
 * to start while runtimeNeedsInstall() is true, so installRuntime() has to succeed beforehand. It
 * then looks for the model in both cache folders, has the warm-up prompt written and leaves
 * runProcess() to background work. What is installed or downloaded is kept in no variable here;
 * the files on disk are looked up afresh on each call.
 */
#include "MLXInstaller.h"

#include "AppResources.h"
#include "AtomicWrite.h"
#include "BackgroundWork.h"
#include "ChildProcess.h"
#include "FileSystem.h"
#include "HomePaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace MLXInstaller {
namespace {

const char warmupPrompt[] = "Reply with the single word: ready";

// The user's own folder in the system's temporary folder.
QString privateTemporaryFolder()
{
    // The uid keeps users who share one temporary folder apart: with /tmp and uid 501 this is
    // /tmp/hbk-mlx-501.
    return QDir::tempPath() + QStringLiteral("/hbk-mlx-") + QString::number(::getuid());
}

// Creates `path` with mode 0700 when needed; true when it is then a real
// folder (not a link) owned by the user that nobody else can enter.
bool ensurePrivateFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // A folder left by an earlier call gives EEXIST and passes; the checks below apply to new and
    // existing folders alike.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    // lstat() reports on a link itself, not on its target, so a link to a folder fails S_ISDIR.
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    // 077 selects the group and other bits: mode 0755 leaves 055, so chmod() tightens it, while
    // 0700 leaves 0 and needs no call.
    return (info.st_mode & 077) == 0 || ::chmod(name.constData(), 0700) == 0;
}

QString modelCacheFolderName(const QString &modelId)
{
    // replace() edits in place, hence the copy. "mlx-community/granite" becomes
    // "models--mlx-community--granite".
    return QStringLiteral("models--") + QString(modelId).replace(QLatin1Char('/'), QStringLiteral("--"));
}

} // namespace

InstallError::InstallError(Kind kind, int exitCode, const QString &description)
    : AppErrorOf(description), m_kind(kind), m_exitCode(exitCode)
{
}

InstallError InstallError::commandFailed(int exitCode)
{
    return {Kind::commandFailed, exitCode,
            QStringLiteral("hbk-mlx exited with code %1 while downloading the model.").arg(exitCode)};
}

InstallError InstallError::bundledRuntimeNotFound()
{
    return {Kind::bundledRuntimeNotFound, 0,
            QStringLiteral("hbk-mlx binary or mlx.metallib not found in app bundle or dev tree.")};
}

InstallError InstallError::runtimeNotInstalled()
{
    return {Kind::runtimeNotInstalled, 0,
            QStringLiteral("MLX runtime isn't installed yet \u2014 this shouldn't happen; the wizard installs it "
                           "before downloading a model.")};
}

QString installedBinaryURL()
{
    return HomePaths::supportFolder() + QStringLiteral("/hbk-mlx");
}

bool runtimeNeedsInstall()
{
    const QString runner = installedBinaryURL();
    if (!FileSystem::isExecutableFile(runner))
        return true;
    return !FileSystem::itemExists(QFileInfo(runner).absolutePath() + QStringLiteral("/mlx.metallib"));
}

BundledRuntime bundledRuntime()
{
    const auto runner = AppResources::find(QStringLiteral("hbk-mlx"));
    const auto shaderLibrary = AppResources::find(QStringLiteral("mlx.metallib"));
    if (!runner || !shaderLibrary)
        throw InstallError::bundledRuntimeNotFound();
    return {*runner, *shaderLibrary};
}

void installRuntime()
{
    // Both sources are looked up before anything is removed, so a missing resource throws while an
    // earlier install is still intact.
    const BundledRuntime bundled = bundledRuntime();
    const QString runner = installedBinaryURL();
    const QString folder = QFileInfo(runner).absolutePath();
    if (!FileSystem::itemExists(folder))
        FileSystem::createFolder(folder);

    const QString shaderLibrary = folder + QStringLiteral("/mlx.metallib");
    for (const auto &[source, destination] : {std::pair{bundled.runner, runner}, {bundled.shaderLibrary, shaderLibrary}}) {
        // Between removal and copy the destination is missing; if the copy fails there,
        // runtimeNeedsInstall() keeps reporting true.
        if (FileSystem::itemExists(destination))
            FileSystem::removeItem(destination);
        FileSystem::copyFile(source, destination);
    }
    // runtimeNeedsInstall() accepts only an executable runner, so the mode is set explicitly after
    // the copy.
    FileSystem::setPermissions(runner, 0755);
}

bool isModelDownloaded(const QString &modelId)
{
    const QString name = modelCacheFolderName(modelId);
    return FileSystem::itemExists(HomePaths::primaryModelCache() + QLatin1Char('/') + name) ||
           FileSystem::itemExists(HomePaths::secondaryModelCache() + QLatin1Char('/') + name);
}

QString warmupPromptFile()
{
    const QString folder = privateTemporaryFolder();
    const QString path = folder + QStringLiteral("/hbk-mlx-warmup.txt");
    // A folder someone else owns or can enter gets no prompt from us.
    if (ensurePrivateFolder(folder)) {
        try {
            // QByteArray(const char *) stops at the terminating NUL, which therefore does not
            // reach the file.
            writeFileAtomically(path, QByteArray(warmupPrompt), 0600);
        } catch (const SystemError &) {
            // The runner then finds no prompt and says so; the download fails there.
        }
    }
    return path;
}

QFuture<void> downloadModel(const QString &modelId, LineSink log)
{
    // Checked before the cache, so a missing runtime fails the call even when the model is already
    // there.
    if (runtimeNeedsInstall())
        return QtFuture::makeExceptionalFuture(InstallError::runtimeNotInstalled());
    if (isModelDownloaded(modelId)) {
        log(QStringLiteral("Model already downloaded."));
        return QtFuture::makeReadyFuture();
    }
    log(QStringLiteral("Downloading %1 \u2014 this can take a few minutes on first run\u2026").arg(modelId));

    // The prompt file is written here, on the calling thread, before the background work starts.
    const QStringList arguments{QStringLiteral("--file"), warmupPromptFile()};
    const QHash<QString, QString> environment{{QStringLiteral("HBK_MLX_MODEL"), modelId}};
    // Everything is captured by value because the work outlives this call. `log` is moved only
    // now, after its last use above.
    return BackgroundWork::run([runner = installedBinaryURL(), arguments, environment, log = std::move(log)] {
        runProcess(runner, arguments, environment, log);
    });
}

void runProcess(const QString &executable, const QStringList &arguments, const QHash<QString, QString> &environment,
                const LineSink &onLine)
{
    ChildProcess::Request request;
    request.program = executable;
    request.arguments = arguments;
    for (auto entry = environment.begin(); entry != environment.end(); ++entry)
        request.environment.insert(entry.key(), entry.value());
    // The setup log has no use for blank lines.
    const auto forward = [&onLine](const QString &line) {
        if (!line.isEmpty())
            onLine(line);
    };
    request.onOutputLine = forward;
    request.onErrorLine = forward;

    const ChildProcess::Result result = ChildProcess::run(request);
    // Death by a signal is a failure of its own, whatever number exitStatus holds.
    if (result.exitStatus != 0 || result.endedBySignal)
        throw InstallError::commandFailed(result.exitStatus);
}

} // namespace MLXInstaller
