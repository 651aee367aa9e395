/*
 * Runs real shell scripts through ChildProcess and checks what comes back: the exit status, both
 * output streams, the line callbacks and failures to launch. The fixture writes a script into a
 * temporary home and returns a request whose two callbacks append to one shared list, each line
 * tagged with its stream. A test adjusts that request where it needs to, hands it to run() or
 * start(), then compares the result and the collected lines.
 */
#include "ChildProcess.h"
#include "TestSupport.h"

#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QThread>
#include <gtest/gtest.h>

namespace {

class ChildProcessTest : public ::testing::Test {
protected:
    // A shell script in the temporary home, run with the collected lines.
    ChildProcess::Request script(const QByteArray &body)
    {
        const QString path = home.file("script.sh");
        writeTestFile(path, "#!/bin/sh\n" + body, 0755);
        ChildProcess::Request request;
        request.program = path;
        // Both callbacks capture the fixture, so a request must not outlive the test that made it.
        request.onOutputLine = [this](const QString &line) { collect(QStringLiteral("out: ") + line); };
        request.onErrorLine = [this](const QString &line) { collect(QStringLiteral("err: ") + line); };
        return request;
    }

    void collect(const QString &line)
    {
        // The lock keeps the list whole whichever thread a callback comes from.
        QMutexLocker lock(&mutex);
        lines << line;
    }

    QStringList collected()
    {
        // The caller gets a copy made under the lock and can examine it without holding the mutex.
        QMutexLocker lock(&mutex);
        return lines;
    }

    TemporaryHome home;
    QMutex mutex;
    QStringList lines;
};

} // namespace

TEST_F(ChildProcessTest, LastLinesWrittenJustBeforeExitAreNotLost)
{
    // The last line on each stream has no newline, so only the end of the stream can show that it
    // is complete.
    const auto result = ChildProcess::run(script("printf 'loading\\n'\n"
                                                 "printf 'answer without feed'\n"
                                                 "printf 'fatal: broken' >&2\n"
                                                 "exit 3\n"));
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_FALSE(result.endedBySignal);
    EXPECT_EQ(result.standardOutput, "loading\nanswer without feed");
    EXPECT_EQ(result.standardError, "fatal: broken");
    const QStringList got = collected();
    // The streams are compared separately because the order of lines between two pipes is not
    // fixed; only the order within one stream is.
    EXPECT_EQ(got.filter("out: "), (QStringList{"out: loading", "out: answer without feed"}));
    EXPECT_EQ(got.filter("err: "), QStringList{"err: fatal: broken"});
}

TEST_F(ChildProcessTest, CharacterSplitAcrossReadsArrivesWhole)
{
    // The pause makes the two halves of the dash arrive in separate reads.
    const auto result = ChildProcess::run(script("printf 'wait \\342\\200'\n"
                                                 "sleep 0.2\n"
                                                 "printf '\\224 done\\r\\n\\n'\n"));
    EXPECT_EQ(result.exitStatus, 0);
    // Octal 342 200 224 are the bytes E2 80 94, the UTF-8 form of U+2014. The carriage return
    // before the newline is dropped, and the empty line after it still counts as a line.
    EXPECT_EQ(collected(), (QStringList{"out: wait \u2014 done", "out: "}));
}

TEST_F(ChildProcessTest, LinesReachTheCallbackWhileTheProcessRuns)
{
    // The script goes on only after the callback has seen its first line;
    // were lines held back until the exit, it would give up instead.
    const QString marker = home.file("first-line-seen");
    // The loop allows 300 pauses of 0.1 seconds, about 30 seconds, so a failure ends the test and
    // does not hang it.
    auto request = script("printf 'first\\n'\n"
                          "i=0\n"
                          "while [ ! -e \"$MARKER\" ]; do\n"
                          "  i=$((i+1)); [ $i -gt 300 ] && { echo 'gave up'; exit 1; }\n"
                          "  sleep 0.1\n"
                          "done\n"
                          "echo second\n");
    request.environment.insert("MARKER", marker);
    // This replaces the callback set by script(), so the lines arrive without the "out: " tag.
    request.onOutputLine = [&](const QString &line) {
        collect(line);
        if (line == "first")
            writeTestFile(marker, "");
    };
    const auto result = ChildProcess::run(request);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(collected(), (QStringList{"first", "second"}));
}

TEST_F(ChildProcessTest, StandardInputIsTheNullDeviceUnlessGiven)
{
    auto request = script("cat\n");
    // cat stops only at the end of its input, which the null device gives at once; an inherited
    // terminal would leave it waiting.
    EXPECT_EQ(ChildProcess::run(request).standardOutput, "");

    request.standardInput = QByteArray("fed\nlines\n");
    EXPECT_EQ(ChildProcess::run(request).standardOutput, "fed\nlines\n");
}

TEST_F(ChildProcessTest, RunsWithTheGivenEnvironmentAndFolder)
{
    auto request = script("printf '%s|%s' \"$HBK_MLX_MODEL\" \"$(pwd)\"\n");
    request.environment.insert("HBK_MLX_MODEL", "ns/model");
    request.workingFolder = home.path();
    EXPECT_EQ(ChildProcess::run(request).standardOutput, "ns/model|" + home.path());
}

TEST_F(ChildProcessTest, SignalGivesItsNumberAsTheStatus)
{
    // The shell kills itself with SIGTERM, number 15. The status is that bare number, not the 143
    // (128 + 15) a shell would report.
    const auto result = ChildProcess::run(script("kill -TERM $$\n"));
    EXPECT_TRUE(result.endedBySignal);
    EXPECT_EQ(result.exitStatus, 15);
}

TEST_F(ChildProcessTest, MissingProgramIsALaunchError)
{
    ChildProcess::Request request;
    request.program = home.file("no-such-program");
    EXPECT_THROW(ChildProcess::run(request), ChildProcess::LaunchError);

    // This file exists but mode 0644 lacks the execute bit, so it fails for another reason than
    // the missing one.
    writeTestFile(home.file("not-executable"), "#!/bin/sh\n", 0644);
    request.program = home.file("not-executable");
    EXPECT_THROW(ChildProcess::run(request), ChildProcess::LaunchError);
}

TEST_F(ChildProcessTest, BackgroundRunHandsItsResultToTheMainThread)
{
    QObject receiver;
    QEventLoop loop;
    QThread *deliveredOn = nullptr;
    // A script cannot exit with -1, so the 4 below proves that the continuation ran.
    int status = -1;
    // With receiver as its context the continuation belongs to the receiver's thread, which is
    // this one, and a result from another thread gets here only while the event loop runs.
    ChildProcess::start(script("exit 4\n")).then(&receiver, [&](const ChildProcess::Result &result) {
        deliveredOn = QThread::currentThread();
        status = result.exitStatus;
        loop.quit();
    });
    loop.exec();
    EXPECT_EQ(deliveredOn, QThread::currentThread());
    EXPECT_EQ(status, 4);
}

TEST_F(ChildProcessTest, BackgroundLaunchFailureReachesTheCaller)
{
    ChildProcess::Request request;
    request.program = home.file("no-such-program");
    auto future = ChildProcess::start(request);
    // The error travels inside the future: start() returns normally and waiting rethrows it.
    EXPECT_THROW(future.waitForFinished(), ChildProcess::LaunchError);
}
