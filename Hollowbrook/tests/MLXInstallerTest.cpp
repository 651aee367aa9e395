/*
 * Checks how MLXInstaller installs the runner and its shader library, looks for models in the
 * cache and starts the runner to download one. Tests work in a temporary home: the install tests
 * point AppResources at a res folder inside it, while the download tests write a shell script
 * straight to the runner's path. The download() helper waits for the future and turns an AppError
 * into its text, so a test first compares that text and then the lines the callback has gathered
 * under the mutex.
 */
#include "AppResources.h"
#include "ChildProcess.h"
#include "HomePaths.h"
#include "MLXInstaller.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

using MLXInstaller::InstallError;

namespace {

class MLXInstallerTest : public ::testing::Test {
protected:
    // The resources folder is global state that outlives the fixture, so it is cleared here even
    // when a test stops early at a failed assertion.
    void TearDown() override { AppResources::setFolder({}); }

    QString installed(const QString &name) const { return HomePaths::supportFolder() + QLatin1Char('/') + name; }

    // Puts a fake runner (a shell script) and a shader library in place.
    void installFakeRunner(const QByteArray &body)
    {
        // The execute bit is needed: with mode 0644 the runtime would count as not installed, and
        // a download would fail before the script ran.
        writeTestFile(installed("hbk-mlx"), "#!/bin/sh\n" + body, 0755);
        writeTestFile(installed("mlx.metallib"), "stand-in");
    }

    // Runs downloadModel to its end; the lines it logged are in logged().
    // Returns the error's description, or nothing on success.
    std::optional<QString> download(const QString &modelId)
    {
        auto future = MLXInstaller::downloadModel(modelId, [this](const QString &line) {
            // The callback may run on another thread than the test, so both it and logged() take
            // the lock.
            QMutexLocker lock(&mutex);
            lines << line;
        });
        try {
            // Rethrows what the download threw. Only an AppError is turned into text below;
            // another exception type leaves download() and fails the test.
            future.waitForFinished();
        } catch (const AppError &error) {
            return error.description();
        }
        return std::nullopt;
    }

    QStringList logged()
    {
        QMutexLocker lock(&mutex);
        return lines;
    }

    // The support folder and the model cache both lie below this home, so what one test installs
    // is not there for the next.
    TemporaryHome home;
    QMutex mutex;
    QStringList lines;
};

// Holds the model id already filled in, so a test that compares with it has to download
// "ns/model".
const QString downloadingLine =
    QStringLiteral("Downloading ns/model \u2014 this can take a few minutes on first run\u2026");

} // namespace

TEST_F(MLXInstallerTest, ErrorDescriptionsAreExact)
{
    EXPECT_EQ(InstallError::commandFailed(2).description(), "hbk-mlx exited with code 2 while downloading the model.");
    EXPECT_EQ(InstallError::commandFailed(-1).description(), "hbk-mlx exited with code -1 while downloading the model.");
    EXPECT_EQ(InstallError::bundledRuntimeNotFound().description(),
              "hbk-mlx binary or mlx.metallib not found in app bundle or dev tree.");
    EXPECT_EQ(InstallError::runtimeNotInstalled().description(),
              "MLX runtime isn't installed yet \u2014 this shouldn't happen; the wizard installs it before downloading a model.");
}

TEST_F(MLXInstallerTest, RuntimeCountsAsInstalledOnlyWithAnExecutableRunnerAndItsLibrary)
{
    EXPECT_EQ(MLXInstaller::installedBinaryURL(), home.file("Library/Application Support/diduri_redovu/hbk-mlx"));
    EXPECT_TRUE(MLXInstaller::runtimeNeedsInstall());

    // Both files exist now, which leaves the missing execute bit as the only reason for the
    // runtime to need an install.
    writeTestFile(installed("hbk-mlx"), "#!/bin/sh\n", 0644);
    writeTestFile(installed("mlx.metallib"), "");
    EXPECT_TRUE(MLXInstaller::runtimeNeedsInstall()) << "runner not executable";

    ::chmod(QFile::encodeName(installed("hbk-mlx")).constData(), 0755);
    EXPECT_FALSE(MLXInstaller::runtimeNeedsInstall());

    QFile::remove(installed("mlx.metallib"));
    EXPECT_TRUE(MLXInstaller::runtimeNeedsInstall()) << "library missing";
    // Puts a folder where the library file belongs: the check asks only whether the name exists,
    // while the runner is held to a stricter rule further down.
    QDir().mkpath(installed("mlx.metallib"));
    EXPECT_FALSE(MLXInstaller::runtimeNeedsInstall()) << "any item named mlx.metallib counts";

    QDir(installed("mlx.metallib")).removeRecursively();
    QDir().mkpath(installed("hbk-mlx.d"));
    QFile::remove(installed("hbk-mlx"));
    // Moves a folder to the runner's path. Folders normally carry the execute bit too, so a check
    // of that bit alone would take it for a runner.
    QDir().rename(installed("hbk-mlx.d"), installed("hbk-mlx"));
    writeTestFile(installed("mlx.metallib"), "");
    EXPECT_TRUE(MLXInstaller::runtimeNeedsInstall()) << "a folder is no runner";
}

TEST_F(MLXInstallerTest, InstallNeedsBothResources)
{
    AppResources::setFolder(home.file("res"));
    writeTestFile(home.file("res/hbk-mlx"), "runner", 0755);
    try {
        MLXInstaller::installRuntime();
        FAIL() << "installed without mlx.metallib";
    } catch (const InstallError &error) {
        EXPECT_EQ(error.kind(), InstallError::Kind::bundledRuntimeNotFound);
    }
    // The runner was there to copy, yet nothing was copied: both resources have to be found before
    // the first file is written.
    EXPECT_FALSE(QFileInfo::exists(installed("hbk-mlx")));

    AppResources::setFolder(home.file("no-resources"));
    EXPECT_THROW(MLXInstaller::bundledRuntime(), InstallError);
}

TEST_F(MLXInstallerTest, InstallReplacesBothFilesEveryTime)
{
    AppResources::setFolder(home.file("res"));
    // The two modes are treated differently. The runner goes in as 0644 and must come out as 0755,
    // while the library keeps its own 0640.
    writeTestFile(home.file("res/hbk-mlx"), "runner one", 0644);
    writeTestFile(home.file("res/mlx.metallib"), "library one", 0640);
    MLXInstaller::installRuntime();
    EXPECT_EQ(readTestFile(installed("hbk-mlx")), "runner one");
    EXPECT_EQ(permissionsOf(installed("hbk-mlx")), 0755);
    EXPECT_EQ(permissionsOf(installed("mlx.metallib")), 0640);
    EXPECT_FALSE(MLXInstaller::runtimeNeedsInstall());

    // The second round starts from a 0600 resource and an installed runner at 0500, which its
    // owner may not write to. The install must replace that file all the same and end at 0755
    // again.
    writeTestFile(home.file("res/hbk-mlx"), "runner two", 0600);
    writeTestFile(home.file("res/mlx.metallib"), "library two");
    ::chmod(QFile::encodeName(installed("hbk-mlx")).constData(), 0500);
    MLXInstaller::installRuntime();
    EXPECT_EQ(readTestFile(installed("hbk-mlx")), "runner two");
    EXPECT_EQ(readTestFile(installed("mlx.metallib")), "library two");
    EXPECT_EQ(permissionsOf(installed("hbk-mlx")), 0755);
}

TEST_F(MLXInstallerTest, InstallFailureIsTheSystemsError)
{
    AppResources::setFolder(home.file("res"));
    writeTestFile(home.file("res/hbk-mlx"), "runner", 0755);
    writeTestFile(home.file("res/mlx.metallib"), "library");
    // A plain file in the place of the parent folder keeps the support folder from being created,
    // so the failure comes from the file system and not from a missing resource.
    writeTestFile(home.file("Library/Application Support"), "a file where a folder belongs");
    EXPECT_THROW(MLXInstaller::installRuntime(), SystemError);
}

struct CacheCase {
    const char *name;
    const char *existing; // relative to the home folder, or nothing
    const char *modelId;
    bool downloaded;
};

// Test names, not bytes, in the output.
[[maybe_unused]] void PrintTo(const CacheCase &c, std::ostream *os)
{
    *os << c.name;
}


class ModelCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(ModelCache, AnyItemOfTheModelsNameCounts)
{
    TemporaryHome home;
    // Creates an empty folder, so a case that expects true shows that the name alone counts,
    // whatever the folder holds.
    if (const char *existing = GetParam().existing)
        QDir().mkpath(home.file(existing));
    EXPECT_EQ(MLXInstaller::isModelDownloaded(GetParam().modelId), GetParam().downloaded);
}

// The folder name is "models--" plus the id with its slashes turned into "--": "a/b/c" gives
// "models--a--b--c". The whole name must match, so "models--mlx-community--other" does not stand
// for "mlx-community/granite", and two cache folders are searched.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelCache,
    ::testing::Values(
        CacheCase{"emptyCache", nullptr, "mlx-community/granite-3.3-8b-instruct-8bit", false},
        CacheCase{"emptyFolderInFirstCache", ".cache/huggingface/hub/models--mlx-community--granite-3.3-8b-instruct-8bit",
                  "mlx-community/granite-3.3-8b-instruct-8bit", true},
        CacheCase{"onlyInSecondCache", "Documents/huggingface/hub/models--mlx-community--granite-3.3-8b-instruct-8bit",
                  "mlx-community/granite-3.3-8b-instruct-8bit", true},
        CacheCase{"otherModel", ".cache/huggingface/hub/models--mlx-community--other", "mlx-community/granite", false},
        CacheCase{"everySlashReplaced", ".cache/huggingface/hub/models--a--b--c", "a/b/c", true},
        CacheCase{"caseMatters", ".cache/huggingface/hub/models--NS--Model", "ns/model", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MLXInstallerTest, AFileInTheCacheCountsToo)
{
    writeTestFile(home.file(".cache/huggingface/hub/models--ns--model"), "");
    EXPECT_TRUE(MLXInstaller::isModelDownloaded("ns/model"));
}

TEST_F(MLXInstallerTest, WarmupPromptLivesInAPrivateFolder)
{
    const QString path = MLXInstaller::warmupPromptFile();
    EXPECT_EQ(QFileInfo(path).fileName(), "hbk-mlx-warmup.txt");
    EXPECT_EQ(readTestFile(path), "Reply with the single word: ready");

    const QString folder = QFileInfo(path).absolutePath();
    struct stat info {};
    // lstat does not follow links, so a link to a folder would fail the S_ISDIR check below.
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::getuid());
    // The mask drops the file type bits from st_mode, leaving only the permissions to compare with
    // 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder others could enter is closed again before the prompt is written.
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    MLXInstaller::warmupPromptFile();
    EXPECT_EQ(permissionsOf(folder), 0700);

    // A link planted at the file's place is replaced, not written through.
    QFile::remove(path);
    writeTestFile(home.file("elsewhere"), "untouched");
    ASSERT_TRUE(QFile::link(home.file("elsewhere"), path));
    EXPECT_EQ(MLXInstaller::warmupPromptFile(), path);
    // Had the prompt been written through the link, this file would now hold the prompt text.
    EXPECT_EQ(readTestFile(home.file("elsewhere")), "untouched");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
}

TEST_F(MLXInstallerTest, DownloadWithoutRuntimeFails)
{
    // The runner is in place but the library is not. The empty log shows that the check comes
    // before the "Downloading" line.
    writeTestFile(installed("hbk-mlx"), "#!/bin/sh\n", 0755);
    EXPECT_EQ(download("ns/model"), InstallError::runtimeNotInstalled().description());
    EXPECT_EQ(logged(), QStringList{});
}

TEST_F(MLXInstallerTest, CachedModelIsNotDownloadedAgain)
{
    // The script leaves a file in the home folder when it runs, so the absence of that file proves
    // that the runner was not started.
    installFakeRunner("touch \"$HOME/runner-started\"\n");
    QDir().mkpath(home.file(".cache/huggingface/hub/models--ns--model"));
    EXPECT_EQ(download("ns/model"), std::nullopt);
    EXPECT_EQ(logged(), QStringList{"Model already downloaded."});
    EXPECT_FALSE(QFileInfo::exists(home.file("runner-started")));
}

TEST_F(MLXInstallerTest, DownloadRunsTheRunnerOnTheWarmupPrompt)
{
    // Gives the app's own environment a different model. The script echoes the value it receives,
    // so "loading ns/model" in the log shows that downloadModel overrides the inherited one.
    qputenv("HBK_MLX_MODEL", "app/environment-model");
    // The script checks the call from the runner's side: a first argument other than --file ends
    // it with status 9, and the second must be the path of the prompt file, which it prints.
    installFakeRunner("echo \"hbk-mlx: loading $HBK_MLX_MODEL \xE2\x80\xA6\" >&2\n"
                      "[ \"$1\" = --file ] || exit 9\n"
                      "printf '\\n'\n"
                      "cat \"$2\"\n"
                      "printf '\\n\\n'\n"
                      "echo 'hbk-mlx: done (5 chars) in 0.1s' >&2\n");
    EXPECT_EQ(download("ns/model"), std::nullopt);
    // Cleared before the first ASSERT, which could leave the test early and pass the variable on
    // to later ones.
    qunsetenv("HBK_MLX_MODEL");

    const QStringList got = logged();
    ASSERT_FALSE(got.isEmpty());
    EXPECT_EQ(got.first(), downloadingLine);
    // Both of these lines come from standard error, so their order is fixed. The prompt comes from
    // standard output, and its place among them is left open.
    EXPECT_EQ(got.filter("hbk-mlx: "), (QStringList{"hbk-mlx: loading ns/model \u2026", "hbk-mlx: done (5 chars) in 0.1s"}));
    EXPECT_TRUE(got.contains("Reply with the single word: ready"));
    EXPECT_FALSE(got.contains("")) << "empty lines are not logged";
}

TEST_F(MLXInstallerTest, FailedRunKeepsItsLastWordsAndStatus)
{
    // The three bytes of the ellipsis are cut after the second, and the pause lets the last one
    // arrive in a later read. The error text has no line feed and must still be logged before the
    // failure is reported.
    installFakeRunner("printf 'hbk-mlx: loading \\342\\200'\n"
                      "sleep 0.2\n"
                      "printf '\\246\\n'\n"
                      "printf 'hbk-mlx: error: no such repository' >&2\n"
                      "exit 2\n");
    EXPECT_EQ(download("ns/model"), "hbk-mlx exited with code 2 while downloading the model.");
    EXPECT_EQ(logged(), (QStringList{downloadingLine, "hbk-mlx: loading \u2026", "hbk-mlx: error: no such repository"}));
}

TEST_F(MLXInstallerTest, RunnerKilledBySignalFailsWithTheSignalsNumber)
{
    // $$ is the shell's own process id. SIGKILL is signal 9, and the code reported is that plain
    // number, not the 137 (128 + 9) a shell would show.
    installFakeRunner("kill -KILL $$\n");
    EXPECT_EQ(download("ns/model"), "hbk-mlx exited with code 9 while downloading the model.");
}

TEST_F(MLXInstallerTest, RunnerThatCannotStartFailsWithTheLaunchError)
{
    // The file is executable, so the runtime counts as installed, but its interpreter does not
    // exist and the system refuses to start it.
    writeTestFile(installed("hbk-mlx"), "#!/nonexistent/interpreter\n", 0755);
    writeTestFile(installed("mlx.metallib"), "");
    // Waits on the future directly, because download() would turn an AppError into text and the
    // exception's type is what matters here.
    auto future = MLXInstaller::downloadModel("ns/model", [](const QString &) {});
    EXPECT_THROW(future.waitForFinished(), ChildProcess::LaunchError);
}
