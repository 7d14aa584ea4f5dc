#include "internal/base/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vintrel::base {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, CancelReachesChildrenNotParents) {
  StopSignal root;
  StopSignal a = root.child();
  StopSignal b = a.child();
  StopSignal sibling = root.child();
  a.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  ASSERT_TRUE(b.done());
  EXPECT_TRUE(b.err()->is(errCancelled));
  root.cancel();
  EXPECT_TRUE(sibling.done());
  // A child made after its parent ended starts ended, with the parent's reason.
  StopSignal late = root.child();
  ASSERT_TRUE(late.done());
  EXPECT_TRUE(late.err()->is(errCancelled));
}

TEST(StopSignal, DeadlineEndsSignalAndItsChildren) {
  StopSignal root;
  StopSignal timed = root.withTimeout(50ms);
  StopSignal inner = timed.child();
  EXPECT_TRUE(timed.deadline().has_value());
  EXPECT_EQ(inner.deadline(), timed.deadline());
  EXPECT_TRUE(inner.waitFor(30s));
  ASSERT_TRUE(timed.err().has_value());
  EXPECT_TRUE(timed.err()->is(errDeadlineExceeded));
  EXPECT_TRUE(inner.err()->is(errDeadlineExceeded));
  EXPECT_FALSE(root.done());
}

TEST(StopSignal, EarlierParentDeadlineWins) {
  StopSignal root;
  StopSignal parent = root.withTimeout(1h);
  StopSignal later = parent.withTimeout(2h);
  EXPECT_EQ(later.deadline(), parent.deadline());
  StopSignal sooner = parent.withTimeout(1min);
  EXPECT_LT(*sooner.deadline(), *parent.deadline());
  StopSignal past = root.withDeadline(StopSignal::Clock::now() - 1s);
  ASSERT_TRUE(past.done());
  EXPECT_TRUE(past.err()->is(errDeadlineExceeded));
  EXPECT_EQ(*past.remaining(), StopSignal::Clock::duration::zero());
  EXPECT_FALSE(root.remaining().has_value());
}

TEST(StopSignal, DetachedOutlivesItsCaller) {
  StopSignal root = StopSignal().withTimeout(1h);
  StopSignal last = root.detached();
  root.cancel();
  EXPECT_FALSE(last.done());
  EXPECT_FALSE(last.deadline().has_value());
  StopSignal limited = last.withTimeout(1h);
  EXPECT_FALSE(limited.done());
  last.cancel();
  EXPECT_TRUE(limited.done());
}

TEST(StopSignal, OnDoneRunsOnceAndCanBeWithdrawn) {
  StopSignal s;
  std::atomic<int> calls{0}, withdrawn{0};
  auto sub = s.onDone([&] { ++calls; });
  {
    auto gone = s.onDone([&] { ++withdrawn; });
  }
  s.cancel();
  s.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(withdrawn, 0);
  // Registering on an ended signal calls at once.
  auto now = s.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(StopSignal, WakesBlockedWaiterFromAnotherThread) {
  StopSignal s;
  EXPECT_FALSE(s.waitFor(10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.cancel();
  });
  EXPECT_TRUE(s.waitFor(60s));
  t.join();
}

TEST(StopSignal, DroppedSignalsWithDeadlinesAreSweptWhileTheTimerWaits) {
  // The timer waits for the earliest deadline; signals dropped before their deadline
  // are swept away by later ones, the earliest among them. The timer must keep working
  // (and, under AddressSanitizer, must not read the entry it waited on).
  { StopSignal().withTimeout(30s); }
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 300; ++i) StopSignal().withTimeout(1h + i * 1s);
  StopSignal soon = StopSignal().withTimeout(20ms);
  EXPECT_TRUE(soon.waitFor(60s));
  EXPECT_TRUE(soon.err()->is(errDeadlineExceeded));
}

}  // namespace
}  // namespace vintrel::base
