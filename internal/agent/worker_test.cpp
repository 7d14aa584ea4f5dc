#include "internal/agent/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace vintrel::agent {
namespace {

using namespace std::chrono_literals;

// The point of the worker: report after report, the task runs beside the caller on one
// thread that is kept, not on a new one.
TEST(Worker, RunsEveryTaskOnOneKeptThread) {
  Worker w;
  std::set<std::thread::id> ran;
  for (int i = 0; i < 5; ++i) {
    std::thread::id id;
    auto t = w.start([&] { id = std::this_thread::get_id(); });
    ASSERT_TRUE(t);
    w.wait(*t);
    ran.insert(id);
  }
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_NE(*ran.begin(), std::this_thread::get_id());
}

// It runs beside the caller, and one task at a time: a second start while the first
// is in hand is refused, so the caller can run that one some other way.
TEST(Worker, RefusesWhileBusy) {
  Worker w;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first = false, second = false;
  auto t = w.start([&] {
    released.wait();
    first = true;
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(w.start([&] { second = true; }));
  release.set_value();
  w.wait(*t);
  EXPECT_TRUE(first);
  auto again = w.start([&] { second = true; });
  ASSERT_TRUE(again);
  w.wait(*again);
  EXPECT_TRUE(second);
}

// Waiting for a ticket that has finished returns at once, even after later tasks.
TEST(Worker, WaitForAFinishedTicket) {
  Worker w;
  auto t1 = w.start([] {});
  ASSERT_TRUE(t1);
  w.wait(*t1);
  auto t2 = w.start([] {});
  ASSERT_TRUE(t2);
  w.wait(*t2);
  w.wait(*t1);
}

// A worker destroyed with a task in hand lets it finish first: what the task touches
// outlives it.
TEST(Worker, DestroyedWhileBusyFinishesTheTask) {
  std::atomic<bool> done = false;
  {
    Worker w;
    ASSERT_TRUE(w.start([&] {
      std::this_thread::sleep_for(50ms);
      done = true;
    }));
  }
  EXPECT_TRUE(done);
}

// One never used makes no thread and ends at once.
TEST(Worker, UnusedEndsAtOnce) { Worker w; }

}  // namespace
}  // namespace vintrel::agent
