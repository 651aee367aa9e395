#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// A script of the app's resources running in the background as the real
// process it is: its own process group (so that a child it started goes with
// it), standard output and error appended to a log file.
class BackgroundScript {
public:
    BackgroundScript(const QString &script, const QProcessEnvironment &environment, const QString &logPath);
    // Kills the whole process group of a script still running.
    ~BackgroundScript();
    BackgroundScript(const BackgroundScript &) = delete;
    BackgroundScript &operator=(const BackgroundScript &) = delete;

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

// Polls `condition` every 50 ms until it holds or `milliseconds` pass.
bool eventually(const std::function<bool()> &condition, int milliseconds = 20000);
