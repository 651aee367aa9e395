#pragma once

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <utility>

// Background work of utility priority: blocking waits for child processes and
// other slow jobs run here; results go back to the main thread with
// QFuture::then(context, …).
namespace BackgroundWork {

// The shared pool, its threads at low priority.
QThreadPool &pool();

template <typename Function>
auto run(Function &&function)
{
    return QtConcurrent::run(&pool(), std::forward<Function>(function));
}

} // namespace BackgroundWork
