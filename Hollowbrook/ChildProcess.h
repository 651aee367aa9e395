#pragma once

#include "AppError.h"

#include <QByteArray>
#include <QFuture>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Running a program to its end with both output pipes read completely.
//
// Output is decoded as UTF-8 (a sequence split across reads arrives whole)
// and split into lines at LF, a CR before the LF removed, empty lines kept.
// The line callbacks run on the thread that waits for the process, as the
// output arrives; the last line is delivered even without a final LF, and
// output written just before the exit is never lost.
namespace ChildProcess {

struct Request {
    QString program;
    QStringList arguments;
    // The child's whole environment; by default the app's own.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Empty: the app's working folder.
    QString workingFolder;
    // Written to the child's standard input, which is then closed; without
    // it, standard input is the null device.
    std::optional<QByteArray> standardInput;
    std::function<void(const QString &line)> onOutputLine;
    std::function<void(const QString &line)> onErrorLine;
};

struct Result {
    // The exit code, or the signal's number when a signal ended the process.
    int exitStatus = 0;
    bool endedBySignal = false;
    QString standardOutput;
    QString standardError;
};

// The program could not be started; the description is the system's reason.
class LaunchError : public AppErrorOf<LaunchError> {
public:
    using AppErrorOf::AppErrorOf;
};

// Starts the program and blocks until it has exited and its output is read.
// Throws LaunchError when it cannot be started.
Result run(const Request &request);

// run() as background work of utility priority.
QFuture<Result> start(Request request);

} // namespace ChildProcess
