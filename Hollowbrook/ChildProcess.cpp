/*
 * Runs a child process to its end on the calling thread and collects what it prints. run() gives
 * each output pipe a Channel, starts the program, feeds its standard input and spins a local event
 * loop until the process finishes. A Channel hands its bytes to a line splitter for the callback
 * and keeps them for the result.
 */
#include "ChildProcess.h"

#include "BackgroundWork.h"
#include "LineSplitter.h"

#include <QEventLoop>
#include <QProcess>

namespace ChildProcess {
namespace {

// One output channel: its lines go to the caller's callback and its text is
// collected for the result.
class Channel {
public:
    // The callback is copied into the splitter; an empty one is allowed and leaves just the
    // collected text.
    explicit Channel(const std::function<void(const QString &)> &onLine)
        : m_splitter([this, onLine](const QString &line) {
              if (onLine)
                  onLine(line);
          })
    {
    }

    void feed(const QByteArray &bytes)
    {
        // The raw bytes are decoded once, in finish(), so a UTF-8 sequence cut between two reads
        // stays whole.
        m_raw += bytes;
        m_splitter.feed(bytes);
    }

    QString finish()
    {
        m_splitter.finish();
        return QString::fromUtf8(m_raw);
    }

private:
    QByteArray m_raw;
    LineSplitter m_splitter;
};

} // namespace

Result run(const Request &request)
{
    QProcess process;
    process.setProgram(request.program);
    process.setArguments(request.arguments);
    process.setProcessEnvironment(request.environment);
    if (!request.workingFolder.isEmpty())
        process.setWorkingDirectory(request.workingFolder);
    if (!request.standardInput)
        process.setStandardInputFile(QProcess::nullDevice());

    Channel output(request.onOutputLine);
    Channel errors(request.onErrorLine);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop,
                     [&] { output.feed(process.readAllStandardOutput()); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop,
                     [&] { errors.feed(process.readAllStandardError()); });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);

    process.start();
    if (!process.waitForStarted(-1))
        throw LaunchError(process.errorString());
    if (request.standardInput) {
        process.write(*request.standardInput);
        process.closeWriteChannel();
    }
    // finished may already have been emitted, and a quit() before exec() has no effect, so
    // entering the loop then would hang.
    if (process.state() != QProcess::NotRunning)
        loop.exec();

    // Whatever the pipes still held when the exit was noticed.
    output.feed(process.readAllStandardOutput());
    errors.feed(process.readAllStandardError());

    Result result;
    result.endedBySignal = process.exitStatus() == QProcess::CrashExit;
    result.exitStatus = process.exitCode();
    result.standardOutput = output.finish();
    result.standardError = errors.finish();
    return result;
}

QFuture<Result> start(Request request)
{
    // The job owns its request, so the caller's data may go away at once.
    return BackgroundWork::run([request = std::move(request)] { return run(request); });
}

} // namespace ChildProcess
