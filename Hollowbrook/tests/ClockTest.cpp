/*
 * Checks that VirtualClock turns sleeps into instant jumps of both its times, and that the system
 * clock advances and reports UTC.
 */
#include "Clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(VirtualClock, SleepPassesVirtualTimeAtOnce)
{
    VirtualClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    const auto start = clock.now();
    clock.sleep(500ms);
    clock.sleep(10s);
    clock.advance(1s);

    EXPECT_EQ(clock.now() - start, 11500ms);
    EXPECT_EQ(clock.currentDateTime(), QDateTime(QDate(2026, 3, 1), QTime(12, 0, 11, 500), Qt::UTC));
    // advance() moves the time but is not recorded as a sleep: 0.5 + 10 + 1 gives the 11.5 seconds
    // above.
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{500ms, 10s}));
}

TEST(SystemClock, MovesForward)
{
    Clock &clock = Clock::system();
    const auto before = clock.now();
    clock.sleep(1ms);
    EXPECT_GE(clock.now() - before, 1ms);
    EXPECT_EQ(clock.currentDateTime().timeSpec(), Qt::UTC);
}
