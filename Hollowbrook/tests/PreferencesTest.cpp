/*
 * Checks how Preferences reads, repairs and stores its settings, when it signals a change, and
 * what it does beyond the settings file. The fixture's launch() builds a new instance over the
 * same INI file, so a test changes values, launches again and sees what was really stored. The
 * StoredValues cases go the other way: they write the file by hand and check both the values read
 * and the keys left over. Timeout writes also reach the bridge config, and a missing output folder
 * leads to the chooser, which a scripted one replaces here.
 */
#include "BridgeConfig.h"
#include "FolderChooser.h"
#include "HomePaths.h"
#include "MLXModelRegistry.h"
#include "Preferences.h"
#include "TestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <functional>
#include <memory>
#include <gtest/gtest.h>

namespace {

// Answers with the queued choices and records what it was asked.
class ScriptedChooser final : public FolderChooser {
public:
    // Gives the same answer on each call and joins the two texts with a bar, so a test can compare
    // a whole request as one string.
    std::optional<QString> chooseFolder(const QString &prompt, const QString &message) override
    {
        asked << prompt + QLatin1Char('|') + message;
        return answer;
    }

    // Unset by default, which plays a user who cancels.
    std::optional<QString> answer;
    QStringList asked;
};

// The default is the second model, so "ns/second" in a result shows that default_model_id was
// followed and not the order of the list.
const MLXModelRegistry registry = *MLXModelRegistry::decode(R"({"default_model_id": "ns/second", "models": [
    {"id": "ns/first", "display_name": "First", "size_gb": 1, "role": "a", "recommended_timeout_seconds": 30},
    {"id": "ns/second", "display_name": "Second", "size_gb": 2, "role": "b", "recommended_timeout_seconds": 60}]})");

class PreferencesTest : public ::testing::Test {
protected:
    // A fresh store and instance over the same settings file, as after a restart.
    Preferences &launch(const MLXModelRegistry &models = registry)
    {
        // The old instance was built on the old store, so it has to go before that store is
        // replaced. A reference from an earlier launch() is dead from here on and must not be used
        // again.
        preferences.reset();
        store = std::make_unique<QSettings>(home.file("settings.ini"), QSettings::IniFormat);
        preferences = std::make_unique<Preferences>(*store, models, chooser);
        return *preferences;
    }

    QStringList storedKeys()
    {
        // QSettings objects on the same file share their data within a process, so this reader
        // sees changes that have not reached the disk yet.
        QSettings reader(home.file("settings.ini"), QSettings::IniFormat);
        return reader.allKeys();
    }

    // Declared first and so destroyed last: the store can still write its pending changes into a
    // folder that exists.
    TemporaryHome home;
    ScriptedChooser chooser;
    std::unique_ptr<QSettings> store;
    std::unique_ptr<Preferences> preferences;
};

} // namespace

TEST_F(PreferencesTest, FirstLaunchTakesTheDefaultsAndStoresOnlyTheModel)
{
    // The bridge folder is created so that the last check means something. Without the folder no
    // config would be written in any case.
    QDir().mkpath(HomePaths::bridgeFolder());
    Preferences &p = launch();
    EXPECT_EQ(p.defaultModel(), "ns/second");
    EXPECT_EQ(p.delegationTimeoutSeconds(), 60);
    EXPECT_FALSE(p.askBeforeUsingCloud());
    EXPECT_EQ(p.menuBarIconStyle(), Preferences::MenuBarIconStyle::colorful);
    EXPECT_TRUE(p.showDockIcon());
    EXPECT_EQ(p.brookOutputFolderPath(), std::nullopt);
    EXPECT_TRUE(p.delegationLogEnabled());
    EXPECT_FALSE(p.usageTelemetryEnabled());
    EXPECT_FALSE(p.feedbackEnabled());
    EXPECT_EQ(p.skillUpdateChannel(), Preferences::SkillUpdateChannel::stable);
    EXPECT_EQ(p.lastSkillUpdateCheck(), std::nullopt);
    EXPECT_EQ(p.skippedSkillVersion(), std::nullopt);

    // Of all the defaults read above only the model is written back. The others stay out of the
    // file until they are set.
    EXPECT_EQ(storedKeys(), QStringList{"hbk.defaultModel"});
    EXPECT_EQ(QSettings(home.file("settings.ini"), QSettings::IniFormat).value("hbk.defaultModel").toString(), "ns/second");
    EXPECT_FALSE(QFileInfo::exists(BridgeConfig::filePath())) << "start-up writes no bridge config";
}

TEST_F(PreferencesTest, EverySettingSurvivesARestart)
{
    // The 123 milliseconds must survive the restart too, since the comparison below is exact.
    const QDateTime checked(QDate(2026, 5, 1), QTime(10, 20, 30, 123), Qt::UTC);
    struct Values {
        QString model;
        double timeout;
        bool ask;
        Preferences::MenuBarIconStyle style;
        bool dock;
        std::optional<QString> folder;
        bool log, telemetry, feedback;
        Preferences::SkillUpdateChannel channel;
        std::optional<QDateTime> lastCheck;
        std::optional<QString> skipped;
    };
    // Each round starts from what the one before it left, so a value that fails to be overwritten
    // or removed shows up. The texts are awkward for an INI file: a path with a comma must not
    // turn into a list, an empty path must not come back as absent, and the version "true" must
    // stay text.
    const std::vector<Values> rounds{
        {"ns/first", 90.5, true, Preferences::MenuBarIconStyle::monochrome, false, home.file("out, with comma"), false, true,
         true, Preferences::SkillUpdateChannel::disabled, checked, "2.1.0"},
        {"ns/second", 0.1, false, Preferences::MenuBarIconStyle::colorful, true, QString(""), true, false, false,
         Preferences::SkillUpdateChannel::beta, std::nullopt, std::nullopt},
        {"ns/first", 300, false, Preferences::MenuBarIconStyle::colorful, true, std::nullopt, true, false, true,
         Preferences::SkillUpdateChannel::stable, checked.addYears(-1), "true"},
    };
    for (const Values &v : rounds) {
        Preferences &p = launch();
        p.setDefaultModel(v.model);
        p.setDelegationTimeoutSeconds(v.timeout);
        p.setAskBeforeUsingCloud(v.ask);
        p.setMenuBarIconStyle(v.style);
        p.setShowDockIcon(v.dock);
        p.setBrookOutputFolderPath(v.folder);
        p.setDelegationLogEnabled(v.log);
        p.setUsageTelemetryEnabled(v.telemetry);
        p.setFeedbackEnabled(v.feedback);
        p.setSkillUpdateChannel(v.channel);
        p.setLastSkillUpdateCheck(v.lastCheck);
        p.setSkippedSkillVersion(v.skipped);

        // This destroys the instance behind p, so the comparisons use the new one and the plain
        // values in v.
        Preferences &again = launch();
        EXPECT_EQ(again.defaultModel(), v.model);
        EXPECT_EQ(again.delegationTimeoutSeconds(), v.timeout);
        EXPECT_EQ(again.askBeforeUsingCloud(), v.ask);
        EXPECT_EQ(again.menuBarIconStyle(), v.style);
        EXPECT_EQ(again.showDockIcon(), v.dock);
        EXPECT_EQ(again.brookOutputFolderPath(), v.folder);
        EXPECT_EQ(again.delegationLogEnabled(), v.log);
        EXPECT_EQ(again.usageTelemetryEnabled(), v.telemetry);
        EXPECT_EQ(again.feedbackEnabled(), v.feedback);
        EXPECT_EQ(again.skillUpdateChannel(), v.channel);
        EXPECT_EQ(again.lastSkillUpdateCheck(), v.lastCheck);
        EXPECT_EQ(again.skippedSkillVersion(), v.skipped);
    }
}

struct StoredCase {
    const char *name;
    QByteArray ini; // the settings file as another program left it
    std::function<void(const Preferences &)> check;
    // In alphabetical order, because the test sorts the keys it finds before comparing.
    QStringList keysAfterLaunch;
};

// Test names, not bytes, in the output.
[[maybe_unused]] void PrintTo(const StoredCase &c, std::ostream *os)
{
    *os << c.name;
}


class StoredValues : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredValues, ReadWithTheirDefaults)
{
    TemporaryHome home;
    // QSettings keeps keys without a group under [General] in an INI file and returns them without
    // that prefix, so "hbk.defaultModel" is the whole key.
    writeTestFile(home.file("settings.ini"), "[General]\n" + GetParam().ini);
    QSettings store(home.file("settings.ini"), QSettings::IniFormat);
    ScriptedChooser chooser;
    // The instance is const, so a key that appears or disappears is the work of the constructor.
    const Preferences p(store, registry, chooser);
    GetParam().check(p);
    // "hbk.defaultModel" is in each expected list, because a missing or unknown model is replaced
    // by the registry's default and stored.
    QStringList keys = QSettings(home.file("settings.ini"), QSettings::IniFormat).allKeys();
    keys.sort();
    EXPECT_EQ(keys, GetParam().keysAfterLaunch);
}

using Style = Preferences::MenuBarIconStyle;
using Channel = Preferences::SkillUpdateChannel;

// Unusable values are handled in two ways. An unknown style or channel reads as the default, but
// its key stays in the file; an optional value of the wrong kind reads as absent and its key is
// removed. Names are matched with case, so "Monochrome" is unknown. A timeout that is not a number
// reads as 0, not as the 60 of a missing key, and neither 0 nor 5000 is forced into a range.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredValues,
    ::testing::Values(
        StoredCase{"knownModelKept", "hbk.defaultModel=ns/first\n",
                   [](const Preferences &p) { EXPECT_EQ(p.defaultModel(), "ns/first"); }, {"hbk.defaultModel"}},
        StoredCase{"unknownModelReplaced", "hbk.defaultModel=typed/elsewhere\n",
                   [](const Preferences &p) { EXPECT_EQ(p.defaultModel(), "ns/second"); }, {"hbk.defaultModel"}},
        StoredCase{"iconStyleOtherCase", "hbk.menuBarIconStyle=Monochrome\n",
                   [](const Preferences &p) { EXPECT_EQ(p.menuBarIconStyle(), Style::colorful); },
                   {"hbk.defaultModel", "hbk.menuBarIconStyle"}},
        StoredCase{"iconStyleMonochrome", "hbk.menuBarIconStyle=monochrome\n",
                   [](const Preferences &p) { EXPECT_EQ(p.menuBarIconStyle(), Style::monochrome); },
                   {"hbk.defaultModel", "hbk.menuBarIconStyle"}},
        StoredCase{"channelUnknown", "hbk.skillUpdateChannel=nightly\n",
                   [](const Preferences &p) { EXPECT_EQ(p.skillUpdateChannel(), Channel::stable); },
                   {"hbk.defaultModel", "hbk.skillUpdateChannel"}},
        StoredCase{"channelBeta", "hbk.skillUpdateChannel=beta\n",
                   [](const Preferences &p) { EXPECT_EQ(p.skillUpdateChannel(), Channel::beta); },
                   {"hbk.defaultModel", "hbk.skillUpdateChannel"}},
        StoredCase{"dockHidden", "hbk.showDockIcon=false\nhbk.delegationLogEnabled=false\n",
                   [](const Preferences &p) {
                       // Both settings are true when their keys are missing, so false can only
                       // have come from the file.
                       EXPECT_FALSE(p.showDockIcon());
                       EXPECT_FALSE(p.delegationLogEnabled());
                   },
                   {"hbk.defaultModel", "hbk.delegationLogEnabled", "hbk.showDockIcon"}},
        StoredCase{"booleansAsNumbersAndWords", "hbk.askBeforeUsingCloud=1\nhbk.feedbackEnabled=YES\nhbk.usageTelemetryEnabled=maybe\n",
                   [](const Preferences &p) {
                       // The number 1 and the word YES count as true, while "maybe" ends up false.
                       EXPECT_TRUE(p.askBeforeUsingCloud());
                       EXPECT_TRUE(p.feedbackEnabled());
                       EXPECT_FALSE(p.usageTelemetryEnabled());
                   },
                   {"hbk.askBeforeUsingCloud", "hbk.defaultModel", "hbk.feedbackEnabled", "hbk.usageTelemetryEnabled"}},
        StoredCase{"timeoutZero", "hbk.delegationTimeoutSeconds=0\n",
                   [](const Preferences &p) { EXPECT_EQ(p.delegationTimeoutSeconds(), 0); },
                   {"hbk.defaultModel", "hbk.delegationTimeoutSeconds"}},
        StoredCase{"timeoutLarge", "hbk.delegationTimeoutSeconds=5000\n",
                   [](const Preferences &p) { EXPECT_EQ(p.delegationTimeoutSeconds(), 5000); },
                   {"hbk.defaultModel", "hbk.delegationTimeoutSeconds"}},
        StoredCase{"timeoutNotANumber", "hbk.delegationTimeoutSeconds=soon\n",
                   [](const Preferences &p) { EXPECT_EQ(p.delegationTimeoutSeconds(), 0); },
                   {"hbk.defaultModel", "hbk.delegationTimeoutSeconds"}},
        StoredCase{"dateAsTextDropped", "hbk.lastSkillUpdateCheck=2026-01-01\n",
                   [](const Preferences &p) { EXPECT_EQ(p.lastSkillUpdateCheck(), std::nullopt); }, {"hbk.defaultModel"}},
        StoredCase{"listInsteadOfTextDropped", "hbk.skippedSkillVersion=1, 2\nhbk.brookOutputFolderPath=/a, /b\n",
                   [](const Preferences &p) {
                       // QSettings reads an unquoted value with a comma as a list, so "1, 2"
                       // arrives as two strings and not as one text.
                       EXPECT_EQ(p.skippedSkillVersion(), std::nullopt);
                       EXPECT_EQ(p.brookOutputFolderPath(), std::nullopt);
                   },
                   {"hbk.defaultModel"}},
        StoredCase{"optionalTextsKept", "hbk.skippedSkillVersion=1.2\nhbk.brookOutputFolderPath=/tmp/out\n",
                   [](const Preferences &p) {
                       EXPECT_EQ(p.skippedSkillVersion(), "1.2");
                       EXPECT_EQ(p.brookOutputFolderPath(), "/tmp/out");
                   },
                   {"hbk.brookOutputFolderPath", "hbk.defaultModel", "hbk.skippedSkillVersion"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PreferencesTest, WithoutARegistryEveryModelBecomesTheBuiltInDefault)
{
    writeTestFile(home.file("settings.ini"), "[General]\nhbk.defaultModel=ns/first\n");
    EXPECT_EQ(launch(MLXModelRegistry()).defaultModel(), "mlx-community/granite-3.3-8b-instruct-8bit");
    // The launch before this one put the built-in id in place of "ns/first". That id is unknown to
    // this registry, so the result is its default and the user's first choice does not come back.
    EXPECT_EQ(launch(registry).defaultModel(), "ns/second") << "the replacement was stored";
    EXPECT_EQ(launch(MLXModelRegistry()).defaultModel(), "mlx-community/granite-3.3-8b-instruct-8bit");
}

TEST_F(PreferencesTest, EveryTimeoutWriteRewritesTheBridgeConfig)
{
    Preferences &p = launch();
    // The bridge folder does not exist yet. The setter must cope with that and must not create the
    // folder itself.
    p.setDelegationTimeoutSeconds(90.5);
    EXPECT_FALSE(QFileInfo::exists(home.file("diduri_redovu"))) << "no bridge folder is created";

    QDir().mkpath(HomePaths::bridgeFolder());
    p.setDelegationTimeoutSeconds(90.5);
    EXPECT_EQ(QJsonDocument::fromJson(readTestFile(BridgeConfig::filePath())).object().value("delegation_timeout_seconds"),
              90.5);

    // Deleting the file and setting 90.5 once more shows that the config is written on each call,
    // unlike the change signal, which needs a new value.
    QFile::remove(BridgeConfig::filePath());
    p.setDelegationTimeoutSeconds(90.5);
    EXPECT_TRUE(QFileInfo::exists(BridgeConfig::filePath())) << "the same value writes the file again";
}

TEST_F(PreferencesTest, AbsentOptionalValuesRemoveTheirKeys)
{
    Preferences &p = launch();
    p.setSkippedSkillVersion("1.0");
    p.setBrookOutputFolderPath(home.path());
    p.setLastSkillUpdateCheck(QDateTime::currentDateTimeUtc());
    // Three optional values and the model that the launch stored make four keys.
    EXPECT_EQ(storedKeys().size(), 4);
    p.setSkippedSkillVersion(std::nullopt);
    p.setBrookOutputFolderPath(std::nullopt);
    p.setLastSkillUpdateCheck(std::nullopt);
    // Setting nothing removes the key itself. An empty value left behind would still be listed
    // here.
    EXPECT_EQ(storedKeys(), QStringList{"hbk.defaultModel"});
}

TEST_F(PreferencesTest, ChangeSignalsFollowTheValue)
{
    Preferences &p = launch();
    int timeoutChanges = 0;
    int styleChanges = 0;
    QObject::connect(&p, &Preferences::delegationTimeoutSecondsChanged, [&] { ++timeoutChanges; });
    QObject::connect(&p, &Preferences::menuBarIconStyleChanged, [&] { ++styleChanges; });
    // 60 is already the value after a first launch, so this call must stay silent and only the
    // change to 120 is counted.
    p.setDelegationTimeoutSeconds(60);
    p.setDelegationTimeoutSeconds(120);
    p.setMenuBarIconStyle(Preferences::MenuBarIconStyle::monochrome);
    // Repeats the style just set, so the count stays at 1.
    p.setMenuBarIconStyle(Preferences::MenuBarIconStyle::monochrome);
    EXPECT_EQ(timeoutChanges, 1);
    EXPECT_EQ(styleChanges, 1);
    EXPECT_EQ(p.property("menuBarIconStyle").value<Preferences::MenuBarIconStyle>(), Preferences::MenuBarIconStyle::monochrome);
    // An absent optional value comes through the property system as an invalid QVariant, not as an
    // empty string.
    EXPECT_FALSE(p.property("skippedSkillVersion").isValid());
}

TEST_F(PreferencesTest, CaseNamesAreExact)
{
    EXPECT_EQ(Preferences::allMenuBarIconStyles(),
              (QList<Style>{Style::colorful, Style::monochrome}));
    EXPECT_EQ(Preferences::allSkillUpdateChannels(), (QList<Channel>{Channel::stable, Channel::beta, Channel::disabled}));
    // Turns each case into its name and back, so a case added to the list without a matching name
    // would fail here.
    for (Style style : Preferences::allMenuBarIconStyles())
        EXPECT_EQ(Preferences::menuBarIconStyleNamed(Preferences::caseName(style)), style);
    for (Channel channel : Preferences::allSkillUpdateChannels())
        EXPECT_EQ(Preferences::skillUpdateChannelNamed(Preferences::caseName(channel)), channel);
    EXPECT_EQ(Preferences::caseName(Channel::disabled), "disabled");
    // The lookup respects case and returns nothing for an unknown name; it does not fall back to a
    // default itself.
    EXPECT_EQ(Preferences::skillUpdateChannelNamed("Stable"), std::nullopt);
}

TEST_F(PreferencesTest, ExistingOutputFolderIsUsedWithoutAsking)
{
    Preferences &p = launch();
    p.setBrookOutputFolderPath(home.path());
    EXPECT_EQ(p.resolvedBrookOutputFolder(), home.path());
    // The stored path is an existing folder, so it is returned without a word to the user.
    EXPECT_TRUE(chooser.asked.isEmpty());
}

TEST_F(PreferencesTest, MissingOutputFolderAsksAndCancelKeepsTheStalePath)
{
    Preferences &p = launch();
    p.setBrookOutputFolderPath(home.file("deleted"));
    // The chooser has no answer set, so the user cancels and there is no folder to return.
    EXPECT_EQ(p.resolvedBrookOutputFolder(), std::nullopt);
    EXPECT_EQ(chooser.asked, QStringList{"Choose Output Folder|Pick a folder Brook-chat can save to and read from."});
    // Read through a new launch to show that the old path is still in the settings file after the
    // cancel, not just in memory.
    EXPECT_EQ(launch().brookOutputFolderPath(), home.file("deleted"));
}

TEST_F(PreferencesTest, AFileIsNoOutputFolder)
{
    Preferences &p = launch();
    writeTestFile(home.file("notes.txt"), "");
    QDir().mkpath(home.file("chosen"));
    // The path exists but names a file, so a check for mere existence would accept it and the
    // chooser would not be asked.
    p.setBrookOutputFolderPath(home.file("notes.txt"));
    chooser.answer = home.file("chosen");
    EXPECT_EQ(p.resolvedBrookOutputFolder(), home.file("chosen"));
    EXPECT_EQ(chooser.asked.size(), 1);
    // The chosen folder was not only returned but also stored, in place of the path to the file.
    EXPECT_EQ(launch().brookOutputFolderPath(), home.file("chosen"));
}
