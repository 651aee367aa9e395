#include "BackgroundWork.h"

namespace BackgroundWork {

QThreadPool &pool()
{
    static QThreadPool *const shared = [] {
        auto *threads = new QThreadPool;
        threads->setThreadPriority(QThread::LowPriority);
        // A download or a launchctl wait may block a thread for minutes;
        // keep room for the short jobs beside them.
        threads->setMaxThreadCount(qMax(4, QThread::idealThreadCount()));
        return threads;
    }();
    return *shared;
}

} // namespace BackgroundWork
