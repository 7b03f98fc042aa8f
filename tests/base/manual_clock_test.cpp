// The manual clock: waits take no real time, threads wake in deadline order,
// and nothing runs past what the test allowed.
#include "lineest/base/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lineest {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, ThreadsWakeInDeadlineOrderAndStopAtTheAllowance) {
  ManualClock clock;
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<int> joined{0};
  auto sleeper = [&](const char* name, double period_s) {
    clock.attach_thread();  // runs on the clock from here on
    ++joined;
    for (int i = 0; i < 3; ++i) {
      clock.sleep_for(period_s);
      std::lock_guard g(m);
      order.push_back(std::string(name) + "@" + std::to_string(static_cast<int>(clock.elapsed_s() * 10)));
    }
  };
  std::thread a(sleeper, "a", 0.3);
  std::thread b(sleeper, "b", 0.5);
  while (joined.load() < 2) std::this_thread::yield();
  ASSERT_TRUE(clock.run_for(1.0));
  {
    std::lock_guard g(m);
    // a at 0.3, 0.6, 0.9; b at 0.5, 1.0 (exactly at the allowance); b's third
    // sleep (to 1.5) waits beyond it.
    EXPECT_EQ(order, (std::vector<std::string>{"a@3", "b@5", "a@6", "a@9", "b@10"}));
  }
  EXPECT_DOUBLE_EQ(clock.elapsed_s(), 1.0);
  ASSERT_TRUE(clock.run_for(1.0));
  a.join();
  b.join();
  EXPECT_EQ(order.back(), "b@15");
}

TEST(ManualClock, StopConditionEndsAWaitThatTimeWouldNot) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool stopped = false;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    stopped = clock.wait_for(lock, cv, 3600.0, [&] { return stop; });
  });
  ASSERT_TRUE(clock.run_for(1.0));  // the waiter is parked beyond the allowance
  {
    std::lock_guard g(m);
    stop = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(stopped);
  EXPECT_DOUBLE_EQ(clock.elapsed_s(), 1.0);
}

TEST(ManualClock, RunUntilHoldsTheClockWhereTheConditionCameTrue) {
  ManualClock clock;
  std::atomic<int> ticks{0};
  std::atomic<bool> quit{false};
  std::atomic<bool> joined{false};
  std::thread ticker([&] {
    clock.attach_thread();
    joined = true;
    while (!quit) {
      clock.sleep_for(0.1);
      ++ticks;
    }
  });
  while (!joined.load()) std::this_thread::yield();
  EXPECT_TRUE(clock.run_until([&] { return ticks.load() >= 5; }, 10.0));
  const double held = clock.elapsed_s();
  EXPECT_GE(held, 0.5 - 1e-9);
  EXPECT_LT(held, 10.0);
  std::this_thread::sleep_for(20ms);  // real time passes; the clock does not
  EXPECT_EQ(clock.elapsed_s(), held);
  // Too little time for the condition: false once the allowance is spent.
  EXPECT_FALSE(clock.run_until([] { return false; }, 0.35));
  quit = true;
  clock.run_for(0.2);
  ticker.join();
}

TEST(ManualClock, RunUntilReturnsOnlyWhenNoWaiterStillAsksItsCondition) {
  // A waiter asks run_until's condition before time moves for it. The condition
  // may use the caller's locals, so no call of it may outlive run_until.
  ManualClock clock;
  std::atomic<bool> quit{false};
  std::atomic<bool> joined{false};
  std::thread ticker([&] {
    clock.attach_thread();
    joined = true;
    while (!quit) clock.sleep_for(0.01);
  });
  while (!joined.load()) std::this_thread::yield();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto late_calls = std::make_shared<std::atomic<int>>(0);
  const auto main_id = std::this_thread::get_id();
  for (int round = 0; round < 20; ++round) {
    int asked = 0;  // grows only on the driving thread
    clock.run_until(
        [&asked, returned, late_calls, main_id] {
          if (std::this_thread::get_id() == main_id) return ++asked >= 3;
          std::this_thread::sleep_for(2ms);  // a waiter slow inside the condition
          if (returned->load()) ++*late_calls;
          return false;
        },
        1.0);
    returned->store(true);
    std::this_thread::sleep_for(5ms);
    returned->store(false);
  }
  quit = true;
  clock.run_for(0.1);
  ticker.join();
  EXPECT_EQ(late_calls->load(), 0);
}

}  // namespace
}  // namespace lineest
