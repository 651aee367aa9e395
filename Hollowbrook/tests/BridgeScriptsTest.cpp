// The watcher script and bridge_delegate, run as the real processes they are,
// in a temporary home folder with a scripted runner in the runner's place.
#include "ChildProcess.h"
#include "FileSystem.h"
#include "ScriptHarness.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUuid>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <unistd.h>

namespace {

// The scripts are taken from the app's resource folder, so the tests run the text that is in it.
const QString resources = QStringLiteral(HBK_APP_RESOURCES_DIR);

// Answers with the settings it was started with and the prompt it was given,
// and notes its arguments.
const QByteArray echoRunner = R"(#!/bin/bash
printf '%s\n' "$@" > "$HOME/runner.args"
[ "$1" = --file ] && [ $# -eq 2 ] || exit 64
printf 'model=%s temperature=%s\n' "${HBK_MLX_MODEL-}" "${HBK_MLX_TEMPERATURE-}"
cat "$2"
)";

// Two lines on standard error, then exit 3. The watcher is expected to report the second line
// without its "hbk-mlx: " prefix, together with the exit number.
const QByteArray failingRunner = R"(#!/bin/bash
echo "hbk-mlx: loading x …" >&2
echo "hbk-mlx: model files could not be read" >&2
exit 3
)";

// Works until the test creates $HOME/release.
const QByteArray slowRunner = R"(#!/bin/bash
echo $$ > "$HOME/runner.pid"
while [ ! -e "$HOME/release" ]; do sleep 0.1; done
echo "slow answer"
)";

// The first line echoRunner prints, given the values in environment(); the two must be changed
// together.
const QByteArray answerHeader = "model=test-org/tiny-model temperature=0.0\n";

// Gives an upper-case UUID of 36 characters, the form of id the accepted requests here use.
QString freshId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Fractions are kept, so a heartbeat written in whole seconds can look up to one second older than
// it is.
double secondsNow()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// Text that does not parse as a JSON object gives an empty one, so a poll sees no match and tries
// again.
QJsonObject readJson(const QString &path)
{
    return QJsonDocument::fromJson(readTestFile(path)).object();
}

// A lock as the scripts make it: a symbolic link whose text is a process id.
void linkPid(const QString &path, const QString &pid)
{
    // The link's target need not exist, as only its text matters. A failed assertion leaves this
    // helper but not the calling test.
    ASSERT_EQ(::symlink(pid.toUtf8().constData(), QFile::encodeName(path).constData()), 0);
}

QString pidIn(const QString &path)
{
    char text[64] = {};
    // readlink adds no terminating zero, so the text is built from the returned size. A missing
    // path or a plain file gives an empty string.
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), text, sizeof text - 1);
    return size > 0 ? QString::fromUtf8(text, size) : QString();
}

void writeAtomically(const QString &path, const QByteArray &contents)
{
    const QString temporary = path + QStringLiteral(".writing");
    writeTestFile(temporary, contents, 0600);
    // QFile::rename does not overwrite, so the old file goes first. A reader may briefly find no
    // file, but not half of one.
    QFile::remove(path);
    ASSERT_TRUE(QFile::rename(temporary, path));
}

// Gives each test a home folder with an empty bridge, a work folder for temporary files and
// echoRunner installed. Tests then play the requester through the files, or run bridge_delegate
// against a watcher.
class BridgeScripts : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(bridge);
        QDir().mkpath(home.file("tmp"));
        installRunner(echoRunner);
    }

    void TearDown() override
    {
        if (watcher) {
            // Stops the watcher while the home folder still exists. The exit status is left
            // unchecked here; the termination test looks at it.
            watcher->sendSignal(SIGTERM);
            watcher->waitForExit(10000);
            watcher.reset();
        }
    }

    // Replaces whatever runner is there, so a test can swap it before starting a watcher.
    void installRunner(const QByteArray &script)
    {
        writeTestFile(home.file("Library/Application Support/diduri_redovu/hbk-mlx"), script, 0755);
    }

    QProcessEnvironment environment() const
    {
        // Built from nothing rather than from the test's own environment, so settings on the
        // developer's machine do not reach the scripts.
        QProcessEnvironment environment;
        environment.insert("HOME", home.path());
        environment.insert("PATH", "/usr/bin:/bin");
        environment.insert("TMPDIR", home.file("tmp"));
        environment.insert("HBK_MLX_MODEL", "test-org/tiny-model");
        environment.insert("HBK_MLX_TEMPERATURE", "0.0");
        return environment;
    }

    // Does not wait for readiness, which suits the tests whose watcher is expected to exit at
    // once.
    std::unique_ptr<BackgroundScript> launchWatcher() const
    {
        return std::make_unique<BackgroundScript>(resources + "/watch_mlx_v2.sh", environment(),
                                                  home.file("watcher.log"));
    }

    void startWatcher()
    {
        watcher = launchWatcher();
        // Requests are sent only after the watcher reports "ready". On a restart the wait works
        // because the stopped watcher left "stopped" in the file, not an old "ready".
        ASSERT_TRUE(eventually([&] { return status()["status"] == "ready"; })) << watcherLog();
    }

    std::string watcherLog() const { return readTestFile(home.file("watcher.log")).toStdString(); }

    void installDelegate() const
    {
        // bridge_delegate belongs beside the bridge folder, not in it.
        FileSystem::copyFile(resources + "/skill/bridge_delegate", parent + "/bridge_delegate");
    }

    // Runs the script through bash, so the copy needs no execute permission. The tests expect exit
    // 0 for an answer, 1 for an error answer, 2 for a call refused at once and 3 when the wait
    // runs out.
    ChildProcess::Result delegate(const QStringList &arguments, const QByteArray &input = {}) const
    {
        ChildProcess::Request request;
        request.program = "/bin/bash";
        request.arguments = QStringList{parent + "/bridge_delegate"} + arguments;
        request.environment = environment();
        request.standardInput = input;
        return ChildProcess::run(request);
    }

    QString writeRequest(const QByteArray &prompt) const
    {
        const QString id = freshId();
        // The first line carries the id and the rest is the prompt. The newline added here is why
        // expected answers end in one: "first task" comes back as "first task\n" after the header.
        writeAtomically(bridge + "/request.txt", "# id: " + id.toUtf8() + "\n" + prompt + "\n");
        return id;
    }

    // The answer once a response with `id` is there, else nothing.
    std::optional<QByteArray> awaitResponse(const QString &id) const
    {
        // A response under another id does not end the wait, so an older answer still lying there
        // is not taken for this one. The id line, 6 + 36 + 1 = 43 bytes for an id from freshId, is
        // cut off before the rest is returned.
        const QByteArray idLine = "# id: " + id.toUtf8() + "\n";
        QByteArray text;
        if (!eventually([&] {
                text = readTestFile(bridge + "/response.txt");
                return text.startsWith(idLine);
            }))
            return std::nullopt;
        return text.mid(idLine.size());
    }

    // Plays the requester's last step, after which the watcher may remove the response and its
    // lock.
    void acknowledge() const { writeAtomically(bridge + "/consumed.txt", "done"); }

    bool present(const QString &name) const { return FileSystem::itemExists(home.file(name)); }
    bool inBridge(const QString &name) const { return FileSystem::itemExists(bridge + "/" + name); }

    bool handshakeCleared() const
    {
        // Also true when no exchange took place, so it proves something only after an answer was
        // seen. It polls because the watcher clears up some time after the acknowledgement.
        return eventually([&] {
            return !inBridge("response.txt") && !inBridge("consumed.txt") && !inBridge("processing.lock");
        });
    }

    QJsonObject status() const { return readJson(bridge + "/status.json"); }

    // The home folder comes first because both paths below are derived from it, and because it
    // must outlive the watcher, which is destroyed first.
    TemporaryHome home;
    const QString parent = home.file("diduri_redovu");
    const QString bridge = home.file("diduri_redovu/_bridge");
    std::unique_ptr<BackgroundScript> watcher;
};

TEST_F(BridgeScripts, AnswersARequestUnderItsIdAndClearsUpAfterTheAcknowledgement)
{
    startWatcher();
    EXPECT_EQ(status()["model"], "test-org/tiny-model");
    EXPECT_TRUE(status()["last_heartbeat"].isDouble());

    const QString id = writeRequest("Reply with the single word: OK");
    const auto answer = awaitResponse(id);
    ASSERT_TRUE(answer) << watcherLog();
    // echoRunner prints its settings and then the prompt file, so this one comparison covers the
    // environment, the prompt and the removal of the id line.
    EXPECT_EQ(*answer, answerHeader + "Reply with the single word: OK\n");
    EXPECT_TRUE(inBridge("processing.lock")) << "the lock stays until the acknowledgement";
    EXPECT_FALSE(inBridge("request.txt"));

    acknowledge();
    EXPECT_TRUE(handshakeCleared());
    EXPECT_EQ(status()["status"], "ready");

    const QJsonObject savings = readJson(parent + "/savings.json");
    EXPECT_GT(savings["total_output_tokens"].toDouble(), 0);
    // The 30 s margin allows for a slow machine and still rules out a stamp in another unit, such
    // as milliseconds.
    EXPECT_NEAR(savings["last_updated"].toDouble(), secondsNow(), 30);
}

TEST_F(BridgeScripts, ServesTwoRequestsBackToBackAndCountsBoth)
{
    startWatcher();
    for (const QByteArray prompt : {"first task", "second task"}) {
        const auto answer = awaitResponse(writeRequest(prompt));
        ASSERT_TRUE(answer) << watcherLog();
        EXPECT_EQ(*answer, answerHeader + prompt + "\n");
        // The next request is written without waiting for the clean-up, so the watcher must not
        // lose it while clearing the previous exchange.
        acknowledge();
    }
    EXPECT_TRUE(handshakeCleared());
    EXPECT_EQ(readJson(parent + "/savings.json")["delegations"], 2);
}

TEST_F(BridgeScripts, ANewRequestSupersedesAnAnswerNobodyAcknowledged)
{
    startWatcher();
    // No acknowledgement follows, so response.txt and the lock are still in place when the next
    // request arrives.
    ASSERT_TRUE(awaitResponse(writeRequest("nobody waits for this"))) << watcherLog();

    const auto answer = awaitResponse(writeRequest("the next task"));
    ASSERT_TRUE(answer) << watcherLog();
    EXPECT_EQ(*answer, answerHeader + "the next task\n");
}

TEST_F(BridgeScripts, AFailingRunnerIsAnsweredWithAnErrorLine)
{
    installRunner(failingRunner);
    startWatcher();
    const auto answer = awaitResponse(writeRequest("anything"));
    ASSERT_TRUE(answer) << watcherLog();
    // Only the last line of the runner's error output appears; the loading message before it does
    // not.
    EXPECT_EQ(*answer, "ERROR: the local model failed (hbk-mlx exit 3): model files could not be read\n");
    EXPECT_FALSE(present("diduri_redovu/savings.json")) << "a failure saves the cloud nothing";
}

TEST_F(BridgeScripts, AMissingRunnerIsAnsweredWithAnErrorLine)
{
    // SetUp installed a runner, so it has to be removed again for this case.
    QFile::remove(home.file("Library/Application Support/diduri_redovu/hbk-mlx"));
    startWatcher();
    const auto answer = awaitResponse(writeRequest("anything"));
    ASSERT_TRUE(answer) << watcherLog();
    EXPECT_TRUE(answer->startsWith("ERROR: the local model runner is not installed")) << answer->constData();
}

TEST_F(BridgeScripts, APromptFullOfShellSyntaxReachesTheRunnerUnchangedAndRunsNothing)
{
    // The file this names would appear if a shell evaluated any of the touch commands in the
    // prompt.
    const QByteArray marker = home.file("pwned").toUtf8();
    const QByteArray prompt = "$(touch " + marker + ") `touch " + marker + "` \"double\" 'single' ; touch " + marker
                              + " | $HOME \\n ${PATH} *";
    startWatcher();
    const auto answer = awaitResponse(writeRequest(prompt));
    ASSERT_TRUE(answer) << watcherLog();
    // The exact comparison also catches an expanded $HOME, ${PATH} or *, and a backslash sequence
    // turned into a line break.
    EXPECT_EQ(*answer, answerHeader + prompt + "\n");
    EXPECT_FALSE(present("pwned"));

    // The prompt travels in a private file, never on a command line.
    const QList<QByteArray> arguments = readTestFile(home.file("runner.args")).split('\n');
    // The runner got two arguments and wrote each with a newline, so the split gives "--file", the
    // path and an empty last piece.
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_EQ(arguments[0], "--file");
    const QString promptFile = QString::fromUtf8(arguments[1]);
    EXPECT_TRUE(promptFile.startsWith(home.file("tmp/hbk-watch."))) << qPrintable(promptFile);
}

TEST_F(BridgeScripts, TheLogCarriesNeitherPromptNorAnswer)
{
    startWatcher();
    ASSERT_TRUE(awaitResponse(writeRequest("confidential-prompt-text")));
    acknowledge();
    ASSERT_TRUE(handshakeCleared());
    // The runner echoes the prompt, so the same words stand in the request and in the answer, and
    // one search covers both.
    EXPECT_EQ(watcherLog().find("confidential-prompt-text"), std::string::npos) << watcherLog();
}

// One way to put an unacceptable request in place. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores.
struct RefusedRequest {
    const char *name;
    std::function<void(const TemporaryHome &home, const QString &request)> place;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusedRequest; failures then show the case's name instead of raw bytes.
void PrintTo(const RefusedRequest &request, std::ostream *out)
{
    *out << request.name;
}

class RefusedRequests : public BridgeScripts, public ::testing::WithParamInterface<RefusedRequest> {};

TEST_P(RefusedRequests, AreNeverRunAndLeaveTheWatcherServing)
{
    startWatcher();
    // The request is placed while the watcher is already serving, so the normal loop has to refuse
    // it, not some step at start.
    GetParam().place(home, bridge + "/request.txt");
    EXPECT_TRUE(eventually([&] { return !inBridge("request.txt") && !inBridge("processing.lock"); }))
        << watcherLog();
    // echoRunner writes runner.args as its first act, so the missing file shows that it was not
    // started.
    EXPECT_FALSE(present("runner.args")) << "the runner was started";
    EXPECT_FALSE(inBridge("response.txt"));

    // A watcher that had quit or hung over the bad request would fail here.
    ASSERT_TRUE(awaitResponse(writeRequest("a proper request"))) << watcherLog();
}

// Each case becomes a test of its own, for example
// BridgeScripts/RefusedRequests.AreNeverRunAndLeaveTheWatcherServing/SymbolicLink.
INSTANTIATE_TEST_SUITE_P(
    BridgeScripts, RefusedRequests,
    ::testing::Values(
        RefusedRequest{"SymbolicLink",
                       [](const TemporaryHome &home, const QString &request) {
                           // The target holds a well-formed request, so the link itself is the
                           // only ground for refusing it.
                           writeTestFile(home.file("elsewhere.txt"), "# id: " + freshId().toUtf8() + "\nsecret\n");
                           QFile::link(home.file("elsewhere.txt"), request);
                       }},
        RefusedRequest{"NoIdLine",
                       [](const TemporaryHome &, const QString &request) {
                           writeAtomically(request, "just a prompt\n");
                       }},
        RefusedRequest{"MalformedId",
                       [](const TemporaryHome &, const QString &request) {
                           // An id of this form would lead out of the folder if it were ever used
                           // in a path.
                           writeAtomically(request, "# id: ../../etc/passwd\nprompt\n");
                       }},
        RefusedRequest{"CarriageReturnAfterId",
                       [](const TemporaryHome &, const QString &request) {
                           // The id is valid; only the carriage return before the line break makes
                           // the line wrong.
                           writeAtomically(request, "# id: " + freshId().toUtf8() + "\r\nprompt\n");
                       }},
        RefusedRequest{"Empty", [](const TemporaryHome &, const QString &request) { writeAtomically(request, ""); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BridgeScripts, ASymbolicLinkIsRemovedButItsTargetIsLeftAlone)
{
    const QByteArray text = "# id: " + freshId().toUtf8() + "\nsecret\n";
    writeTestFile(home.file("elsewhere.txt"), text);
    // Here the link is in place before the watcher starts, unlike in the case above.
    QFile::link(home.file("elsewhere.txt"), bridge + "/request.txt");
    startWatcher();
    EXPECT_TRUE(eventually([&] { return !inBridge("request.txt"); }));
    // Comparing the whole text shows that the target was neither deleted, emptied nor rewritten.
    EXPECT_EQ(readTestFile(home.file("elsewhere.txt")), text);
}

TEST_F(BridgeScripts, TheHeartbeatStaysFreshWhileASlowRunnerWorks)
{
    installRunner(slowRunner);
    startWatcher();
    const QString id = writeRequest("take your time");
    // slowRunner writes its process id first, so from here on the watcher is known to be waiting
    // for it.
    ASSERT_TRUE(eventually([&] { return present("runner.pid"); })) << watcherLog();

    // Watch for seven seconds. The heartbeat is written about every two
    // seconds, in whole seconds; the margin absorbs a loaded machine, while a
    // heartbeat that stopped with the runner would be seven seconds old.
    const QDeadlineTimer watching(7000);
    double oldest = 0;
    while (!watching.hasExpired()) {
        const QJsonObject current = status();
        if (current.contains("last_heartbeat")) {
            EXPECT_EQ(current["status"], "processing");
            // Keeps the greatest age seen. Two seconds between beats plus up to one lost to whole
            // seconds makes about three, which leaves two below the limit of 5.0.
            oldest = std::max(oldest, secondsNow() - current["last_heartbeat"].toDouble());
        }
        QThread::msleep(200);
    }
    EXPECT_LE(oldest, 5.0);
    EXPECT_TRUE(inBridge("processing.lock"));

    // Ends the loop in slowRunner; the answer must then still arrive under the id of the request.
    writeTestFile(home.file("release"), "");
    EXPECT_EQ(awaitResponse(id), QByteArray("slow answer\n"));
}

TEST_F(BridgeScripts, TerminationStopsTheRunnerAndLeavesNoLockBehind)
{
    installRunner(slowRunner);
    startWatcher();
    const QString id = writeRequest("interrupted task");
    ASSERT_TRUE(eventually([&] { return present("runner.pid"); })) << watcherLog();
    // echo ended the number with a newline, which is trimmed before the conversion.
    const pid_t runnerPid = readTestFile(home.file("runner.pid")).trimmed().toInt();

    watcher->sendSignal(SIGTERM);
    EXPECT_EQ(watcher->waitForExit(10000), 0);
    EXPECT_FALSE(inBridge("processing.lock"));
    EXPECT_FALSE(inBridge(".watcher.pid"));
    EXPECT_EQ(status()["status"], "stopped");
    // Signal 0 delivers nothing and only asks whether the process can be signalled. It is polled
    // because the process may take a moment to disappear.
    EXPECT_TRUE(eventually([&] { return ::kill(runnerPid, 0) != 0; })) << "the runner was stopped too";
    EXPECT_TRUE(QDir(home.file("tmp")).isEmpty()) << "the private work folder is removed";
    // The request goes back for the next watcher, which serves it.
    EXPECT_TRUE(readTestFile(bridge + "/request.txt").startsWith("# id: " + id.toUtf8() + "\n"));

    // The second watcher gets the quick runner and no new request, so an answer under the old id
    // can only come from the request put back.
    installRunner(echoRunner);
    startWatcher();
    const auto answer = awaitResponse(id);
    ASSERT_TRUE(answer) << watcherLog();
    EXPECT_EQ(*answer, answerHeader + "interrupted task\n");
}

TEST_F(BridgeScripts, OnlyOneWatcherServesTheBridge)
{
    startWatcher();
    auto second = launchWatcher();
    // The second watcher must give up by itself with exit status 1. Both write to the same log
    // path, where its message is looked for.
    EXPECT_EQ(second->waitForExit(10000), 1);
    EXPECT_NE(watcherLog().find("already serves"), std::string::npos);
    EXPECT_TRUE(watcher->running());
}

TEST_F(BridgeScripts, LocksLeftByADeadWatcherAreRemovedAtStart)
{
    // The number is higher than any process id the system hands out, so no live process can own
    // this lock.
    linkPid(bridge + "/.watcher.pid", "999999999");
    writeTestFile(bridge + "/processing.lock", "");
    startWatcher();
    EXPECT_FALSE(inBridge("processing.lock"));
    // The leftover link must be replaced by one that names the new watcher, not merely removed.
    EXPECT_EQ(pidIn(bridge + "/.watcher.pid"), QString::number(watcher->pid()));
}

TEST_F(BridgeScripts, AFileWhereTheBridgeFolderBelongsStopsTheWatcher)
{
    // SetUp created the folder, so it has to make way for the file.
    QDir(bridge).removeRecursively();
    writeTestFile(bridge, "not a folder");
    EXPECT_EQ(launchWatcher()->waitForExit(10000), 1);
    EXPECT_EQ(readTestFile(bridge), "not a folder");
}

TEST_F(BridgeScripts, AMissingBridgeFolderIsCreatedPrivate)
{
    // The parent goes too, so the watcher has to create both levels, and each must be open to its
    // owner alone.
    QDir(parent).removeRecursively();
    startWatcher();
    EXPECT_EQ(permissionsOf(bridge), 0700);
    EXPECT_EQ(permissionsOf(parent), 0700);
}

// bridge_delegate, the requester's side.

TEST_F(BridgeScripts, BridgeDelegatePrintsTheAnswerAndAcknowledgesIt)
{
    installDelegate();
    startWatcher();
    // Quotes, a backtick pair, a variable and a second line must all survive the way from standard
    // input to the runner and back.
    const QByteArray task = "Rename $x to `y` in \"this\" and 'that'\nsecond line\n";
    const auto result = delegate({}, task);
    EXPECT_EQ(result.exitStatus, 0) << qPrintable(result.standardError) << watcherLog();
    // The task already ends in a newline and the expected output has just that one, so none may be
    // added on the way.
    EXPECT_EQ(result.standardOutput, answerHeader + task);
    EXPECT_TRUE(handshakeCleared()) << "the acknowledgement reached the watcher";
    EXPECT_FALSE(inBridge(".requester.pid"));
}

TEST_F(BridgeScripts, BridgeDelegateTakesTasksFromItsArgumentsOneAfterAnother)
{
    installDelegate();
    startWatcher();
    for (const QString task : {"one", "the $files"}) {
        const auto result = delegate({"list", task});
        EXPECT_EQ(result.exitStatus, 0) << qPrintable(result.standardError);
        // Arguments are joined with one blank: "list" and "one" become "list one". The text $files
        // must come through unexpanded.
        EXPECT_EQ(result.standardOutput, answerHeader + "list " + task + "\n");
    }
}

TEST_F(BridgeScripts, BridgeDelegateFailsOnAnErrorAnswer)
{
    installDelegate();
    installRunner(failingRunner);
    startWatcher();
    const auto result = delegate({"anything"});
    EXPECT_EQ(result.exitStatus, 1);
    // Standard output stays empty, so a caller that captures it cannot mistake the error for an
    // answer.
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(result.standardError.startsWith("ERROR: the local model failed")) << qPrintable(result.standardError);
}

TEST_F(BridgeScripts, BridgeDelegateGivesUpAfterTheConfiguredTimeoutAndWithdrawsItsRequest)
{
    installDelegate();
    // Rounded up to one whole second.
    writeTestFile(bridge + "/bridge_config.json", R"({"delegation_timeout_seconds" : 0.4, "schema_version" : 1})");
    // No watcher runs, so the wait must run out: 0.4 s becomes the 1 s named in the message. The
    // blank before the colon in the settings file must not hide the value.
    const auto result = delegate({"nobody answers"});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_TRUE(result.standardError.contains("no answer from the local model within 1 s"))
        << qPrintable(result.standardError);
    // A request left behind would be served by a later watcher although nobody waits for it any
    // more.
    EXPECT_FALSE(inBridge("request.txt"));
    EXPECT_FALSE(inBridge(".requester.pid"));
}

TEST_F(BridgeScripts, BridgeDelegateIgnoresAResponseForAnotherRequest)
{
    installDelegate();
    writeTestFile(bridge + "/bridge_config.json", R"({"delegation_timeout_seconds": 2})");
    // The file is there from the start with a foreign id, so taking any response that exists would
    // end the wait too early.
    writeTestFile(bridge + "/response.txt", "# id: " + freshId().toUtf8() + "\nsomeone else's answer\n");
    const auto result = delegate({"mine"});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.standardOutput, "");
    // Acknowledging would tell the watcher that the answer had been read, though its real
    // requester may still be waiting.
    EXPECT_FALSE(inBridge("consumed.txt"));
}

TEST_F(BridgeScripts, BridgeDelegateWaitsWhileAnotherDelegationRuns)
{
    installDelegate();
    writeTestFile(bridge + "/bridge_config.json", R"({"delegation_timeout_seconds": 1})");
    // A live owner: this test's own process.
    const QString owner = QString::number(::getpid());
    linkPid(bridge + "/.requester.pid", owner);
    const auto result = delegate({"queued"});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_TRUE(result.standardError.contains("busy")) << qPrintable(result.standardError);
    // The request file is shared, so it must not be written before the lock is obtained.
    EXPECT_FALSE(inBridge("request.txt"));
    // The lock of a live owner must survive the failed attempt, including its clean-up.
    EXPECT_EQ(pidIn(bridge + "/.requester.pid"), owner);
}

TEST_F(BridgeScripts, BridgeDelegateTakesOverTheLockOfARequesterThatIsGone)
{
    installDelegate();
    linkPid(bridge + "/.requester.pid", "999999999");
    startWatcher();
    // Success needs the stale lock replaced within the normal wait; the dead owner will never
    // remove it.
    const auto result = delegate({"after a crash"});
    EXPECT_EQ(result.exitStatus, 0) << qPrintable(result.standardError);
}

TEST_F(BridgeScripts, BridgeDelegateRefusesAnEmptyTaskOrAMissingBridge)
{
    installDelegate();
    // Blanks, a tab and line breaks count as no task, and the call ends before a request is
    // written.
    EXPECT_EQ(delegate({}, " \n\t\n").exitStatus, 2);
    EXPECT_FALSE(inBridge("request.txt"));

    // The script itself stays installed in the parent folder, so only the bridge is missing for
    // this second case.
    QDir(bridge).removeRecursively();
    const auto result = delegate({"task"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.standardError.contains("no bridge folder")) << qPrintable(result.standardError);
}

} // namespace
