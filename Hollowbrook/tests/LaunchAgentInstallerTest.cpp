/*
 * Checks how LaunchAgentInstaller drives launchctl: which calls it makes, in what order, how long
 * it waits and what it reports on failure. Most tests use a scripted launchctl that records each
 * call and a virtual clock that records each sleep, so polls and retries run at once and can be
 * compared exactly, while the property lists are real files in a temporary home. The last fixture
 * goes through LaunchctlProcess and the system clock instead, and looks at the watcher process
 * that results.
 */
#include "LaunchAgentInstaller.h"

#include "AppResources.h"
#include "ChildProcess.h"
#include "Clock.h"
#include "HomePaths.h"
#include "TestSupport.h"
#include "WatcherScriptInstaller.h"

#include <QFile>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace Agent = LaunchAgentInstaller;

namespace {

// A launchctl that answers from a script and records every call.
class ScriptedLaunchctl final : public Agent::Launchctl {
public:
    // A test must set this before the first call, because calling an empty std::function throws.
    std::function<Agent::LaunchctlResult(const QStringList &)> answer;
    QList<QStringList> calls;

    Agent::LaunchctlResult run(const QStringList &arguments) override
    {
        // The call is recorded before it is answered, so an answer can look at the list and find
        // the current call already in it. Some tests below depend on this order.
        calls.append(arguments);
        return answer(arguments);
    }
};

// The fields are the exit code, standard output and standard error, in that order.
Agent::LaunchctlResult ok(const QString &out = {}) { return {0, out, {}}; }
Agent::LaunchctlResult failed(int code, const QString &err = {}) { return {code, {}, err}; }

class LaunchAgentSequences : public ::testing::Test {
protected:
    QString T() const { return Agent::serviceTarget(); }
    QString D() const { return Agent::domain(); }
    QString legacyTarget() const { return D() + QStringLiteral("/com.hollowmere.watcher"); }

    // What `print` shows for a job loaded from the plist for `model`.
    QString printedJob(const QString &model) const
    {
        // The model is the part that varies between tests: a job printed with another model than
        // the wanted one stands for an outdated definition.
        return T() + QStringLiteral(" = {\n\tpath = ") + Agent::plistPath() + QStringLiteral("\n\tprogram = ") +
               WatcherScriptInstaller::launcherPath() + QStringLiteral("\n\tenvironment = {\n\t\tHBK_MLX_MODEL => ") +
               model + QStringLiteral("\n\t}\n}\n");
    }

    void installPlistFor(const QString &model)
    {
        // Rendering with this test's own home makes the file count as current for the given model
        // and for no other.
        writeTestFile(Agent::plistPath(), Agent::renderPlist(m_home.path(), model).toUtf8());
    }

    // install() starts by booting out the legacy job, so the first call is dropped here.
    // LoadedAndUnchangedOnlyEnablesAndKickstarts checks that call itself.
    QList<QStringList> callsAfterLegacyRemoval() const { return m_launchctl.calls.mid(1); }

    TemporaryHome m_home;
    ScriptedLaunchctl m_launchctl;
    VirtualClock m_clock;
};

TEST_F(LaunchAgentSequences, LoadedAndUnchangedOnlyEnablesAndKickstarts)
{
    installPlistFor("org/model");
    m_launchctl.answer = [&](const QStringList &args) {
        // Every command but print fails here, the legacy bootout included, and install() must
        // still return normally.
        if (args[0] == "print")
            return ok(printedJob("org/model"));
        return failed(1, "whatever");  // enable and kickstart failures don't matter
    };

    Agent::install("org/model", m_launchctl, m_clock);

    EXPECT_EQ(m_launchctl.calls.first(), (QStringList{"bootout", legacyTarget()}));
    // The current job is neither booted out nor bootstrapped; kickstart with -k kills the running
    // program and starts it again within the loaded job.
    EXPECT_EQ(callsAfterLegacyRemoval(), (QList<QStringList>{{"print", T()},
                                                             {"print", T()},
                                                             {"enable", T()},
                                                             {"kickstart", "-k", T()}}));
    EXPECT_TRUE(Agent::isPlistCurrent("org/model"));
    EXPECT_TRUE(m_clock.sleeps().empty());
}

TEST_F(LaunchAgentSequences, ModelChangeBootsOutWaitsAndBootstraps)
{
    // The file on disk is for another model, so install() has to replace both the file and the
    // loaded job.
    installPlistFor("org/old");
    bool bootedOut = false;
    int printsAfterBootout = 0;
    m_launchctl.answer = [&](const QStringList &args) {
        // The legacy bootout comes through here too, so the target is checked before the job
        // counts as booted out.
        if (args[0] == "bootout" && args[1] == T())
            bootedOut = true;
        if (args[0] == "bootstrap") {
            bootedOut = false;
            return ok();
        }
        if (args[0] == "print") {
            // As long as it is loaded, the job shows whichever model the property list on disk
            // holds at that moment.
            if (!bootedOut)
                return ok(printedJob(Agent::isPlistCurrent("org/new") ? "org/new" : "org/old"));
            // The job lingers for two polls before launchd lets it go.
            return ++printsAfterBootout <= 2 ? ok(printedJob("org/old")) : failed(113);
        }
        return ok();
    };

    Agent::install("org/new", m_launchctl, m_clock);

    // After the bootout three polls follow, and the new bootstrap waits for them. enable comes
    // before bootstrap because launchd does not load a disabled service, and the closing print
    // looks at the job that was just loaded.
    EXPECT_EQ(callsAfterLegacyRemoval(), (QList<QStringList>{{"print", T()},
                                                             {"bootout", T()},
                                                             {"print", T()},
                                                             {"print", T()},
                                                             {"print", T()},
                                                             {"enable", T()},
                                                             {"bootstrap", D(), Agent::plistPath()},
                                                             {"print", T()}}));
    // The first two polls still find the job and are each followed by a pause; the third gets 113
    // and ends the wait without one.
    EXPECT_EQ(m_clock.sleeps(), (std::vector<Clock::Duration>{100ms, 100ms}));
    EXPECT_TRUE(Agent::isPlistCurrent("org/new"));
}

TEST_F(LaunchAgentSequences, NotLoadedBootstrapsWithoutKickstart)
{
    bool loaded = false;
    m_launchctl.answer = [&](const QStringList &args) {
        if (args[0] == "bootstrap") {
            loaded = true;
            return ok();
        }
        if (args[0] == "print")
            return loaded ? ok(printedJob("m/x")) : failed(113);
        // Booting out a job that is not there fails with 3, which must not stop the installation.
        if (args[0] == "bootout")
            return failed(3, "Boot-out failed: 3: No such process");
        return ok();
    };

    Agent::install("m/x", m_launchctl, m_clock);

    // The bootout is sent although print has just failed. A single poll then shows that nothing is
    // left, and bootstrap is not followed by a kickstart.
    EXPECT_EQ(callsAfterLegacyRemoval(), (QList<QStringList>{{"print", T()},
                                                             {"bootout", T()},
                                                             {"print", T()},
                                                             {"enable", T()},
                                                             {"bootstrap", D(), Agent::plistPath()},
                                                             {"print", T()}}));
    // Nothing in this test makes the logs folder, so install() must have done it.
    EXPECT_TRUE(QFile::exists(Agent::logsFolderPath()));
}

TEST_F(LaunchAgentSequences, PersistentTransientFailureRetriesFiveTimesThenReportsDiagnostics)
{
    // Exit code 5 counts as transient, and as it comes back each time the retries run out.
    m_launchctl.answer = [&](const QStringList &args) {
        if (args[0] == "bootstrap")
            return failed(5, "Bootstrap failed: 5: Input/output error\n");
        if (args[0] == "print-disabled")
            return ok("\tdisabled services = {\n\t\t\"com.hollowbrook.watcher\" => disabled\n\t}\n");
        if (args[0] == "print")
            return failed(113);
        return ok();
    };

    try {
        Agent::install("m/x", m_launchctl, m_clock);
        // FAIL() leaves the test by returning, not by throwing, so the handler below does not see
        // it.
        FAIL() << "expected bootstrapFailed";
    } catch (const Agent::InstallError &error) {
        EXPECT_EQ(error.kind(), Agent::InstallError::Kind::bootstrapFailed);
        // The error text keeps its own newline and two more set it apart from the diagnostics,
        // hence three in a row. The disable state is the matching line of print-disabled without
        // its indent, and the launcher is reported as false because this home has none.
        EXPECT_EQ(error.description(),
                  "launchctl bootstrap failed (exit 5): Bootstrap failed: 5: Input/output error\n\n\n"
                  "--- launchd diagnostics ---\n"
                  "service loaded now: false\n"
                  "disable state: \"com.hollowbrook.watcher\" => disabled\n"
                  "launcher present + executable: false (" +
                      WatcherScriptInstaller::launcherPath() +
                      ")\n"
                      "plist: " +
                      Agent::plistPath());
    }
    EXPECT_EQ(std::count_if(m_launchctl.calls.begin(), m_launchctl.calls.end(),
                            [](const QStringList &c) { return c[0] == "bootstrap"; }),
              5);
    // Attempt n is followed by a pause of n times 300 ms, the fifth included, which makes 4.5
    // seconds in all.
    EXPECT_EQ(m_clock.sleeps(), (std::vector<Clock::Duration>{300ms, 600ms, 900ms, 1200ms, 1500ms}));
}

TEST_F(LaunchAgentSequences, AlreadyLoadedWithThisPlistCountsAsSuccess)
{
    m_launchctl.answer = [&](const QStringList &args) {
        // bootstrap reports a failure, yet print then shows a job made from this very property
        // list, so install() must return normally.
        if (args[0] == "bootstrap")
            return failed(17, "service ALREADY bootstrapped");
        if (args[0] == "print") {
            // The state is read from the recorded calls: once a bootstrap is among them, the job
            // counts as loaded.
            const bool afterBootstrap = std::any_of(m_launchctl.calls.begin(), m_launchctl.calls.end(),
                                                    [](const QStringList &c) { return c[0] == "bootstrap"; });
            return afterBootstrap ? ok(printedJob("m/x")) : failed(113);
        }
        return ok();
    };

    Agent::install("m/x", m_launchctl, m_clock);
    // Ending on a print, with no pause taken, shows that the job was looked at and bootstrap was
    // not tried again.
    EXPECT_EQ(m_launchctl.calls.last(), (QStringList{"print", T()}));
    EXPECT_TRUE(m_clock.sleeps().empty());
}

TEST_F(LaunchAgentSequences, PermanentFailureStopsAtOnceAndEmptyStandardErrorLeadsToTheDiagnostics)
{
    // Code 1 with no text is not transient, so there must be no second attempt. print-disabled
    // falls through to the empty success at the end.
    m_launchctl.answer = [&](const QStringList &args) {
        if (args[0] == "bootstrap")
            return failed(1, "");
        if (args[0] == "print")
            return failed(113);
        return ok();
    };
    // With an executable launcher in place the diagnostics must say true, where the retry test
    // above gets false.
    writeTestFile(WatcherScriptInstaller::launcherPath(), "#!/bin/bash\n", 0755);

    try {
        Agent::install("m/x", m_launchctl, m_clock);
        FAIL() << "expected bootstrapFailed";
    } catch (const Agent::InstallError &error) {
        // Without error text the diagnostics follow the colon directly, with no blank lines
        // between.
        EXPECT_TRUE(error.description().startsWith("launchctl bootstrap failed (exit 1): --- launchd diagnostics ---\n"))
            << error.description().toStdString();
        // The empty answer to print-disabled does not name the service.
        EXPECT_TRUE(error.description().contains("disable state: not listed as disabled\n"));
        EXPECT_TRUE(error.description().contains("launcher present + executable: true ("));
    }
    EXPECT_TRUE(m_clock.sleeps().empty());
    // The property list stays written.
    EXPECT_TRUE(Agent::isPlistCurrent("m/x"));
}

TEST_F(LaunchAgentSequences, AJobThatNeverGoesStopsThePollsAfterFifty)
{
    m_launchctl.answer = [&](const QStringList &args) {
        // print succeeds every time, so the job seems to stay loaded for good.
        if (args[0] == "print")
            return ok(printedJob("m/old"));
        return ok();
    };
    Agent::bootoutAndWait(m_launchctl, m_clock);
    // At the 100 ms per pause seen in the model change test, this limits the wait to five seconds.
    EXPECT_EQ(m_clock.sleeps().size(), 50u);
    // One bootout, 50 polls and a closing enable make 52 calls. The enable is sent even though the
    // job did not go away.
    EXPECT_EQ(m_launchctl.calls.size(), 1 + 50 + 1);
    EXPECT_EQ(m_launchctl.calls.last(), (QStringList{"enable", T()}));
}

TEST_F(LaunchAgentSequences, ALoadedJobFromAnotherPlistIsNotTakenForDone)
{
    // The plist on disk is current, but launchd still runs an older definition.
    installPlistFor("m/x");
    bool bootstrapped = false;
    m_launchctl.answer = [&](const QStringList &args) {
        if (args[0] == "bootstrap") {
            bootstrapped = true;
            return ok();
        }
        if (args[0] == "bootout")
            return ok();
        if (args[0] == "print") {
            // The current call is already counted. The legacy bootout is call 1, so looks at the
            // job up to call 3 show the stale model, and from call 4 on the job is gone until
            // bootstrap has run.
            const bool gone = m_launchctl.calls.size() > 3 && !bootstrapped;
            if (gone)
                return failed(113);
            return ok(printedJob(bootstrapped ? "m/x" : "m/stale"));
        }
        return ok();
    };

    Agent::install("m/x", m_launchctl, m_clock);
    EXPECT_TRUE(bootstrapped);
    // A kickstart would only restart the program under the old definition; a new one takes effect
    // through bootout and bootstrap.
    EXPECT_FALSE(m_launchctl.calls.contains(QStringList{"kickstart", "-k", T()}));
}

TEST_F(LaunchAgentSequences, UninstallBootsOutOnlyALoadedJobAndDeletesThePlist)
{
    installPlistFor("m/x");
    // A failing print means that no job is loaded, so no bootout may follow, but the file has to
    // go all the same.
    m_launchctl.answer = [&](const QStringList &) { return failed(113); };
    Agent::uninstall(m_launchctl);
    EXPECT_EQ(m_launchctl.calls, (QList<QStringList>{{"print", T()}}));
    EXPECT_FALSE(QFile::exists(Agent::plistPath()));

    Agent::uninstall(m_launchctl);  // nothing left: still fine

    // The list is emptied so that the comparison below covers the last uninstall alone.
    m_launchctl.calls.clear();
    // A print that succeeds is enough for the job to count as loaded, even without any text. The
    // bootout then fails, and uninstall() must not throw.
    m_launchctl.answer = [&](const QStringList &args) { return args[0] == "print" ? ok() : failed(1); };
    Agent::uninstall(m_launchctl);
    EXPECT_EQ(m_launchctl.calls, (QList<QStringList>{{"print", T()}, {"bootout", T()}}));
}

TEST_F(LaunchAgentSequences, LegacyJobAndFilesAreRemoved)
{
    writeTestFile(HomePaths::launchAgents() + "/com.hollowmere.watcher.plist", "old");
    writeTestFile(HomePaths::supportFolder() + "/Hollowmere", "old");
    // The bootout fails, as it does when there is no such job, and both old files must still be
    // removed.
    m_launchctl.answer = [&](const QStringList &) { return failed(3); };
    Agent::removeLegacyJob(m_launchctl);
    EXPECT_EQ(m_launchctl.calls, (QList<QStringList>{{"bootout", legacyTarget()}}));
    EXPECT_FALSE(QFile::exists(HomePaths::launchAgents() + "/com.hollowmere.watcher.plist"));
    EXPECT_FALSE(QFile::exists(HomePaths::supportFolder() + "/Hollowmere"));
}

TEST(LaunchAgentPlist, RendersTheTemplateForThisHomeAndModel)
{
    // The home is passed in, so the text can be checked for a folder that need not exist on this
    // machine.
    const QString text = Agent::renderPlist("/Users/ana", "mlx-community/m-8bit");
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"));
    EXPECT_TRUE(text.contains("    <key>ProgramArguments</key>\n    <array>\n"
                              "        <string>/Users/ana/Library/Application Support/diduri_redovu/Hollowbrook</string>\n"
                              "    </array>\n\n"));
    EXPECT_TRUE(text.contains("        <key>HBK_MLX_MODEL</key>\n        <string>mlx-community/m-8bit</string>\n"
                              "        <key>HBK_MLX_TEMPERATURE</key>\n        <string>0.0</string>\n"));
    EXPECT_TRUE(text.contains("<string>/Users/ana/Library/Logs/HollowbrookAI/watcher.err.log</string>\n</dict>\n</plist>\n"));
    // Neither argument has a double underscore, so one in the result could only come from the
    // template itself.
    EXPECT_FALSE(text.contains("__"));
    // Characters with a meaning in XML cannot break the document.
    EXPECT_TRUE(Agent::renderPlist("/home/a&b", "x/<y>").contains("<string>x/&lt;y&gt;</string>"));
}

TEST(LaunchAgentPlist, IsCurrentOnlyForTheSameHomeAndModel)
{
    TemporaryHome home;
    EXPECT_FALSE(Agent::isPlistCurrent("m/x"));  // missing
    writeTestFile(Agent::plistPath(), Agent::renderPlist(home.path(), "m/x").toUtf8());
    EXPECT_TRUE(Agent::isPlistCurrent("m/x"));
    EXPECT_FALSE(Agent::isPlistCurrent("m/y"));
    // The model is right but the paths inside belong to another home, and that alone makes the
    // file outdated.
    writeTestFile(Agent::plistPath(), Agent::renderPlist("/elsewhere", "m/x").toUtf8());
    EXPECT_FALSE(Agent::isPlistCurrent("m/x"));
    // The bytes FF and FE cannot occur in UTF-8. A file that cannot be decoded counts as not
    // current and raises no error.
    writeTestFile(Agent::plistPath(), "\xff\xfe not text");
    EXPECT_FALSE(Agent::isPlistCurrent("m/x"));
}

TEST(LaunchAgentErrors, TransientBootstrapErrors)
{
    // Code 5 is enough without any text. With code 1 the text decides, in whatever letter case: an
    // input/output error is transient, a refused permission is not. Code 0 is a success and so
    // nothing to retry.
    EXPECT_TRUE(Agent::isTransientBootstrapError(5, ""));
    EXPECT_TRUE(Agent::isTransientBootstrapError(1, "bootstrap: input/output ERROR"));
    EXPECT_TRUE(Agent::isTransientBootstrapError(37, "Already loaded"));
    EXPECT_FALSE(Agent::isTransientBootstrapError(1, "Operation not permitted"));
    EXPECT_FALSE(Agent::isTransientBootstrapError(0, ""));
}

TEST(LaunchAgentErrors, OnlyTheServiceTargetMayBeBootedOut)
{
    // The domain has the form gui/<uid>, so skipping the four characters of "gui/" leaves the user
    // id.
    const QString uid = Agent::domain().mid(4);
    EXPECT_EQ(Agent::verifyBootoutTarget(), "bootout target gui/" + uid + "/com.hollowbrook.watcher is service-scoped (safe)");
    EXPECT_EQ(Agent::verifyBootoutTarget("gui/501/com.hollowbrook.watcher"),
              "bootout target gui/501/com.hollowbrook.watcher is service-scoped (safe)");
    // Each target breaks the form in one way: the first two have no label, then come an empty user
    // id, another kind of domain, another label and one component too many.
    for (const QString &target : {Agent::domain(), QStringLiteral("gui/501"), QStringLiteral("gui//com.hollowbrook.watcher"),
                                 QStringLiteral("user/501/com.hollowbrook.watcher"), QStringLiteral("gui/501/other"),
                                 QStringLiteral("gui/501/com.hollowbrook.watcher/x")}) {
        try {
            Agent::verifyBootoutTarget(target);
            // ADD_FAILURE() records the failure and goes on, so the remaining targets are still
            // checked.
            ADD_FAILURE() << target.toStdString();
        } catch (const Agent::InstallError &error) {
            EXPECT_EQ(error.description(),
                      "Refusing to proceed: launchctl bootout target '" + target +
                          "' is not service-scoped (gui/<uid>/<label>). Using the bare GUI domain here would log the user out.");
        }
    }
}

} // namespace

namespace {

// The whole road on this machine: the app's installers against the real
// launchctl stand-in, whose job really runs the launcher and the watcher.
class LaunchAgentWithStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The members exist before SetUp() runs, so the watcher's files land in the temporary
        // home. They must be in place before a test installs the job, because the job runs the
        // launcher.
        AppResources::setFolder(QStringLiteral(HBK_APP_RESOURCES_DIR));
        WatcherScriptInstaller::install();
    }

    void TearDown() override
    {
        // Leave no job behind, whatever the test did.
        Agent::LaunchctlProcess launchctl;
        // The result is ignored, since a test may have removed the job already. The temporary home
        // still exists at this point, as members are destroyed after TearDown().
        launchctl.run({"bootout", Agent::serviceTarget()});
        AppResources::setFolder({});
    }

    // The pid of the watcher that runs for this test's home, or 0.
    pid_t watcherPid()
    {
        ChildProcess::Request request;
        request.program = QStringLiteral("pgrep");
        // With -f pgrep matches the whole command line, and the script's path in this temporary
        // home keeps watchers of other homes out.
        request.arguments = {QStringLiteral("-f"), WatcherScriptInstaller::scriptPath()};
        const QString out = ChildProcess::run(request).standardOutput;
        // pgrep prints one pid per line and the first is taken. Without a match there is no
        // output, value(0) gives an empty string and toInt() turns it into 0.
        return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0).toInt();
    }

    QByteArray environmentOf(pid_t pid)
    {
        // Linux shows a process's environment here as entries that each end in a zero byte. If the
        // process has gone, the empty result makes the check in the test fail.
        QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    template <typename F>
    bool eventually(F condition)
    {
        // 250 pauses of 20 ms give the condition about five seconds, plus the time it takes
        // itself. The check after the loop covers the last pause.
        for (int i = 0; i < 250; ++i) {
            if (condition())
                return true;
            QThread::msleep(20);
        }
        return condition();
    }

    TemporaryHome m_home;
    Agent::LaunchctlProcess m_launchctl;
};

TEST_F(LaunchAgentWithStandIn, InstallRunsTheWatcherAndAModelChangeRestartsIt)
{
    ASSERT_NO_THROW(Agent::install("org/first-model", m_launchctl, Clock::system()));
    // install() returns without waiting for the watcher, which starts in its own time, so its pid
    // has to be polled for.
    ASSERT_TRUE(eventually([&] { return watcherPid() > 0; })) << "the job runs the launcher, which runs the watcher";
    const pid_t first = watcherPid();
    // The zero byte that ends the entry is part of the search, so a longer model name with the
    // same beginning does not match.
    EXPECT_TRUE(environmentOf(first).contains(QByteArray("HBK_MLX_MODEL=org/first-model") + '\0'));

    ASSERT_NO_THROW(Agent::install("org/second-model", m_launchctl, Clock::system()));
    // The pid is read once per poll, so both comparisons concern the same process. Being different
    // from the first one tells the new watcher from an old one that is still stopping.
    ASSERT_TRUE(eventually([&] { const pid_t now = watcherPid(); return now > 0 && now != first; }));
    EXPECT_TRUE(environmentOf(watcherPid()).contains(QByteArray("HBK_MLX_MODEL=org/second-model") + '\0'));

    // An unchanged reinstall keeps the loaded job and restarts its program.
    const pid_t second = watcherPid();
    ASSERT_NO_THROW(Agent::install("org/second-model", m_launchctl, Clock::system()));
    // Nothing in the definition changed, so a new pid is the only sign of the restart.
    EXPECT_TRUE(eventually([&] { const pid_t now = watcherPid(); return now > 0 && now != second; }));

    ASSERT_NO_THROW(Agent::uninstall(m_launchctl));
    // The watcher may take a moment to end after the bootout, so its absence is polled for as
    // well.
    EXPECT_TRUE(eventually([&] { return watcherPid() == 0; }));
    EXPECT_FALSE(Agent::isLoaded(m_launchctl));
    EXPECT_FALSE(QFile::exists(Agent::plistPath()));
}

} // namespace
