/*
 * Implements real time on the system clocks and virtual time on one elapsed counter. The virtual
 * now() and currentDateTime() both derive from that counter, so sleep() and advance() move them
 * together. A mutex guards the counter and the recorded sleeps.
 */
#include "Clock.h"

#include <thread>

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

Clock::Instant SystemClock::now() const
{
    return std::chrono::steady_clock::now();
}

QDateTime SystemClock::currentDateTime() const
{
    return QDateTime::currentDateTimeUtc();
}

void SystemClock::sleep(Duration duration)
{
    std::this_thread::sleep_for(duration);
}

VirtualClock::VirtualClock(QDateTime start) : m_start(std::move(start)) {}

Clock::Instant VirtualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return Instant{} + m_elapsed;
}

QDateTime VirtualClock::currentDateTime() const
{
    std::lock_guard lock(m_mutex);
    // The date moves in whole milliseconds: after 1.9 ms of virtual time it is 1 ms on, while
    // now() shows the full 1.9.
    return m_start.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(m_elapsed).count());
}

void VirtualClock::sleep(Duration duration)
{
    std::lock_guard lock(m_mutex);
    m_sleeps.push_back(duration);
    m_elapsed += duration;
}

void VirtualClock::advance(Duration duration)
{
    std::lock_guard lock(m_mutex);
    m_elapsed += duration;
}

std::vector<Clock::Duration> VirtualClock::sleeps() const
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

Clock::Duration VirtualClock::elapsed() const
{
    std::lock_guard lock(m_mutex);
    return m_elapsed;
}
