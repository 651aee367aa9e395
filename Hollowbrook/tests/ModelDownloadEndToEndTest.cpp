#include "AppResources.h"
#include "ChildProcess.h"
#include "MLXInstaller.h"
#include "TestSupport.h"

#include "hub/testing/fake_hub.h"

#include <QMutex>
#include <gtest/gtest.h>

// The whole road of the setup wizard's model step: the built runner is
// installed from the build's resources and downloads a tiny model from a hub
// on 127.0.0.1 into the cache under HOME.
TEST(ModelDownloadEndToEnd, InstalledRunnerFetchesTheModelIntoTheCache)
{
    TemporaryHome home;
    const QString modelFolder = home.file("tiny-model");
    ChildProcess::Request generate;
    generate.program = QStringLiteral(HBK_MAKE_TINY_MODEL);
    generate.arguments = {modelFolder, "--arch", "granite", "--dtype", "q8"};
    ASSERT_EQ(ChildProcess::run(generate).exitStatus, 0);

    hub::testing::FakeHub hub;
    const QString modelId = QStringLiteral("hollowbrook/tiny-granite-8bit");
    hub.addRepository(modelId.toStdString(), hub::testing::FakeRepository::fromFolder(modelFolder.toStdString()));
    // The runner inherits the app's environment: the hub's address, and the
    // default cache under the temporary HOME.
    qputenv("HF_ENDPOINT", QByteArray::fromStdString(hub.endpoint()));
    for (const char *variable : {"HF_HOME", "HF_HUB_CACHE", "HF_HUB_OFFLINE", "HF_TOKEN", "HBK_MLX_MODEL"})
        qunsetenv(variable);

    AppResources::setFolder(QStringLiteral(HBK_APP_RESOURCES_DIR));
    ASSERT_TRUE(MLXInstaller::runtimeNeedsInstall());
    MLXInstaller::installRuntime();
    ASSERT_FALSE(MLXInstaller::runtimeNeedsInstall());
    ASSERT_FALSE(MLXInstaller::isModelDownloaded(modelId));

    QMutex mutex;
    QStringList lines;
    auto download = MLXInstaller::downloadModel(modelId, [&](const QString &line) {
        QMutexLocker lock(&mutex);
        lines << line;
    });
    try {
        download.waitForFinished();
    } catch (const AppError &error) {
        ADD_FAILURE() << error.description().toStdString() << "\n" << lines.join('\n').toStdString();
    }
    qunsetenv("HF_ENDPOINT");
    AppResources::setFolder({});

    EXPECT_TRUE(MLXInstaller::isModelDownloaded(modelId));
    EXPECT_EQ(lines.value(0), "Downloading hollowbrook/tiny-granite-8bit \u2014 this can take a few minutes on first run\u2026");
    EXPECT_FALSE(lines.filter("hbk-mlx: done (").isEmpty()) << lines.join('\n').toStdString();

    // A second download finds the model and leaves the runner alone.
    lines.clear();
    MLXInstaller::downloadModel(modelId, [&](const QString &line) { lines << line; }).waitForFinished();
    EXPECT_EQ(lines, QStringList{"Model already downloaded."});
}
