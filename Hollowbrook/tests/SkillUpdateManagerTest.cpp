/*
 * Runs the update check against a local HTTP server and compares the availability it reports. A
 * test sets the server's answer, the installed version and the preferences, then starts a check
 * and pumps the event loop until its future finishes. A virtual clock stands in for real time, so
 * the daily limit can be tested to the second and stored times compared exactly. The last tests
 * cover version splitting, version comparison and manifest coding without a server.
 */
#include "SkillUpdateManager.h"

#include "Clock.h"
#include "FolderChooser.h"
#include "MLXModelRegistry.h"
#include "Preferences.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QSettings>
#include <atomic>
#include <httplib.h>
#include <memory>
#include <thread>
#include <gtest/gtest.h>

using Availability = SkillUpdateManager::UpdateAvailability;
using Channel = Preferences::SkillUpdateChannel;

namespace {

// Preferences needs a chooser; this one answers each request with no folder, so no dialog can hold
// up a test.
class NoChooser final : public FolderChooser {
public:
    std::optional<QString> chooseFolder(const QString &, const QString &) override { return std::nullopt; }
};

// The maker's web site on 127.0.0.1: serves whatever the test sets.
class ManifestServer {
public:
    ManifestServer()
    {
        // The handler runs on a thread of the server, not on the test's. The counter is atomic for
        // that reason; the other fields are plain and are set before a check starts.
        m_server.Get("/menrith-site/skill/manifest.json", [this](const httplib::Request &, httplib::Response &res) {
            ++requests;
            if (delaySeconds > 0)
                std::this_thread::sleep_for(std::chrono::seconds(delaySeconds));
            res.status = status;
            res.set_content(body, "application/json");
        });
        // Binding comes before the thread starts, so the port is known as soon as the constructor
        // returns and baseURL() can be used at once.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~ManifestServer()
    {
        // The listening call returns only after stop(); joining first would wait forever.
        m_server.stop();
        m_thread.join();
    }
    QUrl baseURL() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port)); }

    std::string body;
    int status = 200;
    int delaySeconds = 0;
    std::atomic<int> requests = 0;

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

// Processes this thread's events while it waits, since a blocking wait would keep queued work for
// this thread from running. It has no time limit of its own and relies on the check to finish,
// with an error if need be.
void waitFor(const QFuture<void> &future)
{
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class SkillUpdateCheck : public ::testing::Test {
protected:
    SkillUpdateCheck()
        : m_store(m_home.file("settings.ini"), QSettings::IniFormat),
          m_preferences(m_store, MLXModelRegistry(), m_chooser),
          m_manager(m_server.baseURL(), m_preferences, m_clock)
    {
    }

    // Writes only the VERSION file, which is enough for the manager to find an installed version.
    void installSkill(const char *version)
    {
        writeTestFile(m_home.file(".claude/skills/tandem-relay/VERSION"), version);
    }

    // Runs one check to its end and returns the outcome. With `force` false it behaves as the
    // launch check, which the once-a-day limit can hold back.
    Availability checkNow(bool force = true)
    {
        waitFor(m_manager.check(m_preferences, force));
        EXPECT_FALSE(m_manager.isChecking());
        return m_manager.availability();
    }

    // The order of these members matters: the settings file lies in the home, the preferences use
    // the store and the chooser, and the manager takes the server's URL, whose port exists only
    // once the server is built. Destruction runs in reverse, so the manager goes before the server
    // it talks to.
    TemporaryHome m_home;
    NoChooser m_chooser;
    QSettings m_store;
    Preferences m_preferences;
    VirtualClock m_clock;
    ManifestServer m_server;
    SkillUpdateManager m_manager;
};

TEST_F(SkillUpdateCheck, NewerPaidVersionIsAnnouncedWithItsStorePageAndNotes)
{
    installSkill("1.9\n");
    // 1.10 is newer than 1.9 because pieces compare as numbers, 10 against 9. The unknown key
    // "extra" must not upset the decoding.
    m_server.body = R"({"version": "1.0", "pro_version": "1.10", "pro_store_url": "https://store.example/tr",
                        "pro_notes": "Faster.", "extra": 5})";
    EXPECT_EQ(checkNow(), Availability::proAvailable("1.9", "1.10", QUrl("https://store.example/tr"), QStringLiteral("Faster.")));
    EXPECT_EQ(m_manager.storeURL(), QUrl("https://store.example/tr"));
    EXPECT_EQ(m_preferences.lastSkillUpdateCheck(), m_clock.currentDateTime());
}

struct EvaluationCase {
    const char *name;
    // Without a value no skill is written, and the manager reports the installed version as 0.0.0.
    std::optional<const char *> installed;
    const char *manifest;
    // The version text the user chose to skip, if there is one.
    std::optional<const char *> skipped;
    Availability expected;
};

class Evaluation : public SkillUpdateCheck, public ::testing::WithParamInterface<EvaluationCase> {};

TEST_P(Evaluation, ComparesThePaidVersion)
{
    const EvaluationCase &c = GetParam();
    if (c.installed)
        installSkill(*c.installed);
    if (c.skipped)
        m_preferences.setSkippedSkillVersion(QString::fromUtf8(*c.skipped));
    m_server.body = c.manifest;
    Availability expected = c.expected;
    // The table is built before a manager exists, so a row cannot name the product page. An empty
    // store URL in a row stands for that page and is filled in here.
    if (expected.kind == Availability::Kind::proAvailable && expected.storeURL.isEmpty())
        expected.storeURL = m_manager.productPageURL();
    EXPECT_EQ(checkNow(), expected);
}

// An update is offered only for a newer pro_version; "version" alone never triggers one. A skip
// matches by text, not by value: skipping 1.3 hides 1.3 but still announces 1.3.0, although the
// two compare as equal. An empty, plain http or javascript store URL gives way to the product
// page. Empty notes stay an empty string, while absent ones are no value. The javascript row needs
// the json delimiter because its text contains the characters that would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Table, Evaluation,
    ::testing::Values(
        EvaluationCase{"OnlyVersion", "2.0", R"({"version": "2.0"})", {}, Availability::upToDate("2.0")},
        EvaluationCase{"EqualByComponents", "1.2.0", R"({"version": "1", "pro_version": "1.2"})", {},
                       Availability::upToDate("1.2.0")},
        EvaluationCase{"NoSkillInstalled", {}, R"({"version": "1", "pro_version": "1.0"})", {},
                       Availability::proAvailable("0.0.0", "1.0", {}, std::nullopt)},
        EvaluationCase{"SkippedExactText", "1.0", R"({"version": "1", "pro_version": "1.3"})", "1.3",
                       Availability::upToDate("1.0")},
        EvaluationCase{"SkipComparesText", "1.0", R"({"version": "1", "pro_version": "1.3.0"})", "1.3",
                       Availability::proAvailable("1.0", "1.3.0", {}, std::nullopt)},
        EvaluationCase{"EmptyStoreUrl", "1.0", R"({"version": "1", "pro_version": "2", "pro_store_url": "", "pro_notes": ""})",
                       {}, Availability::proAvailable("1.0", "2", {}, QString())},
        EvaluationCase{"PlainHttpStoreUrlIsNotOpened", "1.0",
                       R"({"version": "1", "pro_version": "2", "pro_store_url": "http://store.example/x"})", {},
                       Availability::proAvailable("1.0", "2", {}, std::nullopt)},
        EvaluationCase{"ScriptStoreUrlIsNotOpened", "1.0",
                       R"json({"version": "1", "pro_version": "2", "pro_store_url": "javascript:alert(1)"})json", {},
                       Availability::proAvailable("1.0", "2", {}, std::nullopt)},
        EvaluationCase{"NullOptionalFields", "1.0", R"({"version": "1", "pro_version": null, "pro_notes": null})", {},
                       Availability::upToDate("1.0")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SkillUpdateCheck, RefusedResponsesAndBadManifestsAreErrors)
{
    m_server.status = 404;
    EXPECT_EQ(checkNow(), Availability::error("Manifest fetch failed (HTTP 404)"));

    m_server.status = 200;
    // In turn: text that is no JSON, a manifest without the required version, a pro_version of the
    // wrong type, and an array in place of an object.
    for (const char *body : {"not json", R"({"pro_version": "2"})", R"({"version": "1", "pro_version": 2})", "[1]"}) {
        m_server.body = body;
        const Availability result = checkNow();
        EXPECT_EQ(result.kind, Availability::Kind::error) << body;
        EXPECT_TRUE(result.message.startsWith("Update check failed: ")) << result.message.toStdString();
    }

    // Leading blanks are legal JSON and the manifest after them is valid, so only the size, a
    // little over 2 MiB, can cause this error.
    m_server.body = std::string(2 << 20, ' ') + R"({"version": "1"})";
    const Availability oversized = checkNow();
    EXPECT_EQ(oversized.kind, Availability::Kind::error);
    EXPECT_TRUE(oversized.message.startsWith("Update check failed: "));
    // Every check that passed the gate stored its time, failures included.
    EXPECT_EQ(m_preferences.lastSkillUpdateCheck(), m_clock.currentDateTime());
}

TEST_F(SkillUpdateCheck, ANetworkFailureIsAnError)
{
    // Nothing is expected to listen on port 1, so the connection fails without any HTTP status.
    SkillUpdateManager unreachable(QUrl("http://127.0.0.1:1"), m_preferences, m_clock);
    waitFor(unreachable.check(m_preferences, true));
    EXPECT_EQ(unreachable.availability().kind, Availability::Kind::error);
    EXPECT_TRUE(unreachable.availability().message.startsWith("Update check failed: "));
}

TEST_F(SkillUpdateCheck, ASilentServerTimesOutAfterTenSeconds)
{
    // One second longer than the manager waits. The body is a valid manifest, so the delay alone
    // must cause the error.
    m_server.delaySeconds = 11;
    m_server.body = R"({"version": "1"})";
    const Availability result = checkNow();
    EXPECT_EQ(result.kind, Availability::Kind::error);
    EXPECT_TRUE(result.message.startsWith("Update check failed: "));
}

TEST_F(SkillUpdateCheck, TheLaunchCheckRunsAtMostOnceADay)
{
    m_server.body = R"({"version": "1"})";
    // One second short of a day (86,400 s), so the check is held back: availability keeps its
    // default and no request is sent. Advancing the clock by one second reaches the full day, and
    // the check runs.
    m_preferences.setLastSkillUpdateCheck(m_clock.currentDateTime().addSecs(-86'399));
    EXPECT_EQ(checkNow(false), Availability());
    EXPECT_EQ(m_server.requests, 0);

    m_clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(checkNow(false).kind, Availability::Kind::upToDate);
    EXPECT_EQ(m_server.requests, 1);
    EXPECT_EQ(m_preferences.lastSkillUpdateCheck(), m_clock.currentDateTime());

    // A date in the future holds the launch check back, not a forced one.
    m_preferences.setLastSkillUpdateCheck(m_clock.currentDateTime().addSecs(3600));
    checkNow(false);
    EXPECT_EQ(m_server.requests, 1);
    checkNow(true);
    EXPECT_EQ(m_server.requests, 2);
}

TEST_F(SkillUpdateCheck, BetaAndDisabledChannelsFetchNothing)
{
    m_server.body = R"({"version": "1", "pro_version": "9"})";
    // Both channels leave availability at its default without a request, but beta still stores the
    // time of the check while disabled does not.
    m_preferences.setSkillUpdateChannel(Channel::beta);
    EXPECT_EQ(checkNow(false), Availability());
    EXPECT_EQ(m_preferences.lastSkillUpdateCheck(), m_clock.currentDateTime());

    // Cleared so that the time stored by the beta check cannot be taken for one stored by the
    // disabled channel.
    m_preferences.setLastSkillUpdateCheck(std::nullopt);
    m_preferences.setSkillUpdateChannel(Channel::disabled);
    EXPECT_EQ(checkNow(false), Availability());
    EXPECT_EQ(m_preferences.lastSkillUpdateCheck(), std::nullopt);
    EXPECT_EQ(m_server.requests, 0);
}

TEST_F(SkillUpdateCheck, FetchAfterASkipDoesNotStoreTheTime)
{
    installSkill("1.0");
    m_server.body = R"({"version": "1", "pro_version": "1.5"})";
    m_preferences.setSkippedSkillVersion(QStringLiteral("1.5"));
    // Calls fetch() directly, past the gate in check() that stores the time. The skip still
    // applies, so 1.5 is not announced over the installed 1.0.
    waitFor(m_manager.fetch(Channel::stable));
    EXPECT_EQ(m_manager.availability(), Availability::upToDate("1.0"));
    EXPECT_EQ(m_preferences.lastSkillUpdateCheck(), std::nullopt);
}

struct ComponentCase {
    const char *version;
    QList<qint64> components;
};

class VersionComponents : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(VersionComponents, TakeTheLeadingNumericRunOfEachPiece)
{
    EXPECT_EQ(SkillUpdateManager::versionComponents(QString::fromUtf8(GetParam().version)), GetParam().components);
}

// Digits count up to the first other character, so 10rc2 gives 10. A piece that does not start
// with an ASCII digit gives 0, which includes "+3" and the Arabic-Indic digit. Empty pieces are
// dropped and a number too large for qint64 becomes 0.
INSTANTIATE_TEST_SUITE_P(Table, VersionComponents,
                         ::testing::Values(ComponentCase{"1.2.3", {1, 2, 3}}, ComponentCase{"2.1-beta", {2, 1}},
                                           ComponentCase{"1.10rc2", {1, 10}}, ComponentCase{"x1.4", {0, 4}},
                                           ComponentCase{"+3", {0}}, ComponentCase{"1..2", {1, 2}},
                                           ComponentCase{"", {}}, ComponentCase{"99999999999999999999", {0}},
                                           ComponentCase{"\xd9\xa3.1", {0, 1}}));  // Arabic-Indic three

TEST(SkillUpdateVersions, CompareByComponents)
{
    EXPECT_EQ(SkillUpdateManager::compareVersions("1.2", "1.2.0"), 0);
    EXPECT_EQ(SkillUpdateManager::compareVersions("1.10", "1.9"), 1);
    EXPECT_EQ(SkillUpdateManager::compareVersions("1.2rc", "1.2"), 0);
    EXPECT_EQ(SkillUpdateManager::compareVersions("0.9", "1"), -1);
}

TEST(SkillManifestCoding, EncodesOnlyPresentKeysAndDecodesThemBack)
{
    SkillUpdateManager::SkillManifest manifest;
    manifest.version = "1.0";
    manifest.proVersion = "2.0";
    // Compares exact bytes: compact JSON with its keys in alphabetical order, and no entry for
    // fields that were not set. Decoding turns a missing key back into no value.
    EXPECT_EQ(manifest.encode(), QByteArray(R"({"pro_version":"2.0","version":"1.0"})"));
    const auto decoded = SkillUpdateManager::SkillManifest::decode(manifest.encode());
    EXPECT_EQ(decoded.proVersion, manifest.proVersion);
    EXPECT_EQ(decoded.proNotes, std::nullopt);
}

} // namespace
