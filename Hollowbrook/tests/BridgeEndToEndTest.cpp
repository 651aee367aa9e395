// The delegation road as it runs for real: the installed watcher serves
// bridge_delegate with the installed hbk-mlx, which fetches a tiny model from a
// model hub on 127.0.0.1.
#include "AppResources.h"
#include "ChildProcess.h"
#include "FileSystem.h"
#include "MLXInstaller.h"
#include "ScriptHarness.h"
#include "TestSupport.h"
#include "WatcherScriptInstaller.h"

#include "hub/testing/fake_hub.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>

namespace {

// The name must match the repository registered in SetUp and the cache folder checked after the
// first test.
const QString kModel = QStringLiteral("test-org/tiny-model");

// Builds a tiny model, offers it on the fake hub, installs the scripts and the runner into a
// temporary home, and lets each test start the watcher with a model of its choice.
class BridgeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ChildProcess::Request make;
        make.program = QStringLiteral(HBK_MAKE_TINY_MODEL);
        make.arguments = {home.file("tiny-model"), "--arch", "granite", "--dtype", "q8"};
        // Without the model folder the hub would have nothing to serve, so set-up ends here on
        // failure.
        ASSERT_EQ(ChildProcess::run(make).exitStatus, 0);
        hub.addRepository(kModel.toStdString(),
                          hub::testing::FakeRepository::fromFolder(home.file("tiny-model").toStdString()));

        // Installed as the setup wizard installs them.
        AppResources::setFolder(QStringLiteral(HBK_APP_RESOURCES_DIR));
        // The installers run between the two setFolder calls, so the folder override covers them
        // and does not last into the tests.
        MLXInstaller::installRuntime();
        WatcherScriptInstaller::install();
        AppResources::setFolder({});

        // What the launchd job gives the launcher, and the hub's address.
        environment.insert("HOME", home.path());
        environment.insert("PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
        environment.insert("TMPDIR", home.path());
        environment.insert("HF_ENDPOINT", QString::fromStdString(hub.endpoint()));
        environment.insert("HBK_MLX_TEMPERATURE", "0.0");
    }

    void TearDown() override
    {
        if (watcher) {
            // The watcher must answer SIGTERM with exit status 0 within ten seconds, which makes a
            // clean stop part of each test that started one.
            watcher->sendSignal(SIGTERM);
            EXPECT_EQ(watcher->waitForExit(10000), 0);
        }
    }

    // The launcher, as the launchd job starts it.
    void startWatcher(const QString &model)
    {
        // The model stays in the shared environment, so delegate passes it on as well.
        environment.insert("HBK_MLX_MODEL", model);
        watcher = std::make_unique<BackgroundScript>(WatcherScriptInstaller::launcherPath(), environment,
                                                     home.file("watcher.log"));
    }

    ChildProcess::Result delegate(const QByteArray &task) const
    {
        // The script is started directly, without naming a shell, so its installed mode must let
        // the user run it.
        ChildProcess::Request request;
        request.program = WatcherScriptInstaller::installedBridgeDelegatePath();
        request.environment = environment;
        request.standardInput = task;
        return ChildProcess::run(request);
    }

    std::string logs() const { return readTestFile(home.file("watcher.log")).toStdString(); }

    // Members are destroyed in reverse order: the watcher goes before the hub it talks to and the
    // home folder it works in.
    TemporaryHome home;
    hub::testing::FakeHub hub;
    QProcessEnvironment environment;
    std::unique_ptr<BackgroundScript> watcher;
};

TEST_F(BridgeEndToEnd, TwoDelegationsBackToBackAreAnsweredByTheLocalModel)
{
    startWatcher(kModel);
    // The second task carries shell syntax through the whole chain. The answers are checked for
    // being no error, not for their wording.
    for (const QByteArray task : {"Reply with the single word: OK\n", "Now say $(it) `again` with \"quotes\".\n"}) {
        const auto result = delegate(task);
        EXPECT_EQ(result.exitStatus, 0) << qPrintable(result.standardError) << logs();
        EXPECT_FALSE(result.standardOutput.startsWith("ERROR")) << qPrintable(result.standardOutput);
    }
    // The cache folder shows that the model came through the hub: "test-org/tiny-model" becomes
    // models--test-org--tiny-model.
    EXPECT_TRUE(FileSystem::isFolder(home.file(".cache/huggingface/hub/models--test-org--tiny-model"))) << logs();
    // The watcher clears up in its own time, possibly after bridge_delegate has returned, so this
    // polls.
    EXPECT_TRUE(eventually([&] {
        return !FileSystem::itemExists(WatcherScriptInstaller::bridgeFolderPath() + "/response.txt")
               && !FileSystem::itemExists(WatcherScriptInstaller::bridgeFolderPath() + "/processing.lock");
    }));
    const QJsonObject savings =
        QJsonDocument::fromJson(readTestFile(home.file("diduri_redovu/savings.json"))).object();
    EXPECT_EQ(savings["delegations"], 2);
}

TEST_F(BridgeEndToEnd, AModelTheHubLacksComesBackAsAnError)
{
    startWatcher(QStringLiteral("test-org/no-such-model"));
    const auto result = delegate("Reply with the single word: OK\n");
    // The failure must reach the caller as exit status 1 and an error line; the runner's own exit
    // number is left open.
    EXPECT_EQ(result.exitStatus, 1) << logs();
    EXPECT_TRUE(result.standardError.startsWith("ERROR: the local model failed (hbk-mlx exit "))
        << qPrintable(result.standardError);
}

} // namespace
