/*
 * Starts child processes for tests, follows their state without an event loop, and ends them with
 * the object. The constructor aborts the test program if the start fails, so the other methods can
 * rely on a process id.
 */
#include "ScriptHarness.h"

#include <QDeadlineTimer>
#include <QThread>
#include <signal.h>
#include <unistd.h>

BackgroundProcess::BackgroundProcess(const QString &program, const QStringList &arguments,
                                     const QProcessEnvironment &environment, const QString &logPath)
{
    m_process.setProcessEnvironment(environment);
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.setStandardOutputFile(logPath, QIODevice::Append);
    m_process.setStandardErrorFile(logPath, QIODevice::Append);
    // Runs in the child before the program starts. It makes the child leader of a group numbered
    // like its pid, which the destructor's negative pid needs.
    m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_process.start(program, arguments);
    if (!m_process.waitForStarted())
        qFatal("cannot start %s", qPrintable(program));
    m_pid = m_process.processId();
}

BackgroundProcess::~BackgroundProcess()
{
    ::kill(-pid_t(m_pid), SIGKILL);
    m_process.waitForFinished(10000);
}

bool BackgroundProcess::running()
{
    // Lets QProcess notice an exit; without it state() could stay at Running.
    m_process.waitForFinished(0);
    return m_process.state() != QProcess::NotRunning;
}

void BackgroundProcess::sendSignal(int number)
{
    if (running())
        ::kill(pid_t(m_pid), number);
}

std::optional<int> BackgroundProcess::waitForExit(int milliseconds)
{
    if (!eventually([this] { return !running(); }, milliseconds))
        return std::nullopt;
    // For a crash exitCode() holds the signal, so SIGTERM (15) gives 143.
    if (m_process.exitStatus() == QProcess::CrashExit)
        return 128 + m_process.exitCode();
    return m_process.exitCode();
}

bool eventually(const std::function<bool()> &condition, int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}
