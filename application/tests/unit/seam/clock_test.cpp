/*
 * Tests the two clocks behind the transport seam. A VirtualClock moves time only when the driving
 * thread sleeps or waits, running due actions by time and then by scheduling order, while a thread
 * holding BackgroundWaits neither moves time nor runs actions. A SteadyClock follows real time,
 * optionally scaled, and runs its actions on a separate timer thread.
 */
#include "transport/seam/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace halvorn {
namespace {

using ::testing::ElementsAre;

TEST(VirtualClock, SleepRunsDueActionsInOrderAtTheirTimes) {
  VirtualClock clock;
  std::vector<std::pair<int, long>> fired;
  auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock.Now().count()); }; };
  clock.Schedule(Millis(300), record(3));
  clock.Schedule(Millis(100), record(1));
  // Both fire at 100, after the action scheduled for 100 first, even though 300 was scheduled
  // earlier.
  clock.Schedule(Millis(100), record(2));  // same time: scheduling order
  clock.Schedule(Millis(900), record(4));
  clock.Sleep(Millis(500));
  EXPECT_EQ(clock.Now(), Millis(500));
  EXPECT_THAT(fired, ElementsAre(std::pair{1, 100L}, std::pair{2, 100L}, std::pair{3, 300L}));
  // The action due at 900 is still pending after sleeping to 500.
  EXPECT_EQ(clock.PendingActions(), 1u);
}

TEST(VirtualClock, ActionsMayScheduleFurtherActions) {
  VirtualClock clock;
  int arrivals = 0;
  // The inner action is due at 100 + 50 = 150, so 149 ms fall short by one.
  clock.Schedule(Millis(100), [&] { clock.Schedule(Millis(50), [&] { ++arrivals; }); });
  clock.Sleep(Millis(149));
  EXPECT_EQ(arrivals, 0);
  clock.Sleep(Millis(1));
  EXPECT_EQ(arrivals, 1);
}

TEST(VirtualClock, EventWaitEndsWhenSetOrAtItsTimeOut) {
  VirtualClock clock;
  auto event = clock.CreateEvent();
  clock.Schedule(Millis(999), [&] { event->Set(); });
  // Unset, the wait moves time to its full timeout of 500.
  EXPECT_FALSE(event->Wait(Millis(500)));
  EXPECT_EQ(clock.Now(), Millis(500));
  EXPECT_TRUE(event->Wait(Millis(1000)));
  // The second wait ends at 999, not at 500 + 1000 = 1500.
  EXPECT_EQ(clock.Now(), Millis(999));  // woken at the moment it was set
  EXPECT_TRUE(event->Wait(Millis(1)));  // manual reset: stays set
  event->Reset();
  EXPECT_FALSE(event->Wait(Millis(1)));
}

TEST(VirtualClock, BackgroundWaitsLeaveTimeAndActionsToTheDrivingThread) {
  VirtualClock clock;
  auto event = clock.CreateEvent();
  bool ran = false;
  clock.Schedule(Millis(100), [&] { ran = true; });
  std::thread drain([&] {
    const BackgroundWaits background;
    // The wait returns false at once, with time still at 0 and the action at 100 not run.
    EXPECT_FALSE(event->Wait(Millis(1000)));
    event->Set();
    EXPECT_TRUE(event->Wait(Millis(1000)));
  });
  drain.join();
  EXPECT_EQ(clock.Now(), Millis(0));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(BackgroundWaits::Active());
  event->Reset();
  // Time moves to 1000 here, and the action due at 100 runs on the way.
  EXPECT_FALSE(event->Wait(Millis(1000)));  // the driving thread moves time as before
  EXPECT_EQ(clock.Now(), Millis(1000));
  EXPECT_TRUE(ran);
}

TEST(SteadyClock, EventWakesAWaiterOnAnotherThread) {
  SteadyClock clock;
  auto event = clock.CreateEvent();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    event->Set();
  });
  EXPECT_TRUE(event->Wait(Millis(10'000)));
  setter.join();
  event->Reset();
  EXPECT_FALSE(event->Wait(Millis(1)));
}

TEST(SteadyClock, ScheduledActionsRunOnTheTimerThread) {
  SteadyClock clock(100.0);  // a hundred times faster than real time
  auto done = clock.CreateEvent();
  std::thread::id ran_on;
  clock.Schedule(Millis(200), [&] {
    ran_on = std::this_thread::get_id();
    done->Set();
  });
  ASSERT_TRUE(done->Wait(Millis(60'000)));
  // The action ran on the timer thread, not on the test thread.
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace halvorn
