#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// A program running in the background as the real process it is: its own
// process group (so that a child it started goes with it), standard output
// and error appended to a log file.
class BackgroundProcess {
public:
    BackgroundProcess(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                      const QString &logPath);
    // Kills the whole process group.
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    qint64 pid() const { return m_pid; }
    bool running();
    void sendSignal(int number);
    // The exit status, or 128 + the signal's number when a signal ended it;
    // nothing while it is still running after `milliseconds`.
    std::optional<int> waitForExit(int milliseconds);

private:
    QProcess m_process;
    qint64 m_pid = 0;
};

// A shell script of the app's resources, run by bash.
class BackgroundScript : public BackgroundProcess {
public:
    BackgroundScript(const QString &script, const QProcessEnvironment &environment, const QString &logPath)
        : BackgroundProcess(QStringLiteral("/bin/bash"), {script}, environment, logPath)
    {
    }
};

// Polls `condition` every 50 ms until it holds or `milliseconds` pass.
bool eventually(const std::function<bool()> &condition, int milliseconds = 20000);
