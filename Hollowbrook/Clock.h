#pragma once

#include <QDateTime>
#include <chrono>
#include <mutex>
#include <vector>

// Time for waits and polls. Code that waits takes a Clock& so that tests run
// long waits in virtual time; the app passes Clock::system().
class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    // A monotonic instant, for measuring waits.
    virtual Instant now() const = 0;
    // The wall-clock time, for time stamps.
    virtual QDateTime currentDateTime() const = 0;
    // Blocks the calling thread for `duration` (or, in virtual time, lets it pass).
    virtual void sleep(Duration duration) = 0;

    // The real clock; lives for the whole process.
    static Clock &system();
};

// The real clock: steady_clock, QDateTime::currentDateTimeUtc() and a real sleep.
class SystemClock final : public Clock {
public:
    Instant now() const override;
    QDateTime currentDateTime() const override;
    void sleep(Duration duration) override;
};

// Virtual time: sleep() returns at once after moving both clocks forward by
// the duration, and records it. Safe to use from several threads.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC));

    Instant now() const override;
    QDateTime currentDateTime() const override;
    void sleep(Duration duration) override;

    // Moves time forward without a recorded sleep.
    void advance(Duration duration);
    // Every sleep() so far, in order.
    std::vector<Duration> sleeps() const;
    // The virtual time passed since construction.
    Duration elapsed() const;

private:
    mutable std::mutex m_mutex;
    QDateTime m_start;
    Duration m_elapsed{};
    std::vector<Duration> m_sleeps;
};
