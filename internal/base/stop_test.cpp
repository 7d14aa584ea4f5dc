#include "internal/base/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vintrel::base {
namespace {

using namespace std::chrono_literals;

// Runs `scenario` on a thread of its own and ends the process if it has not returned in
// time. The faults it guards against deadlock the process-wide lock, so every later test
// would hang on it too; ending here names the case instead.
void finishesOrAbort(const std::string& name, const std::function<void()>& scenario) {
  std::promise<void> finished;
  auto f = finished.get_future();
  std::thread t([&] {
    scenario();
    finished.set_value();
  });
  if (f.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "hung: %s\n", name.c_str());
    std::fflush(stderr);
    std::abort();
  }
  t.join();
}

// Polls `cond` until it holds; the watchdog around the test covers it never holding.
void eventually(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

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

// The timer sleeps until the earliest deadline it knows and is woken only for a sooner
// one; a deadline it is not woken for must still be kept.
TEST(StopSignal, TimerKeepsEveryDeadlineWhateverTheOrder) {
  struct Made {
    StopSignal::Clock::duration after;  // from the start of the case
    bool kept;                          // or dropped at once
  };
  struct Case {
    const char* name;
    std::vector<Made> made;  // in this order, the timer given time to sleep after the first
  };
  const Case cases[] = {
      {"a sooner deadline than the one slept for", {{1h, true}, {40ms, true}}},
      {"a later deadline than the one slept for", {{40ms, true}, {80ms, true}}},
      {"the one slept for dropped", {{40ms, false}, {80ms, true}}},
      {"the same deadline twice", {{40ms, true}, {40ms, true}}},
      {"each sooner than the last", {{1h, true}, {120ms, true}, {80ms, true}, {40ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = StopSignal::Clock::now();
    std::vector<std::pair<StopSignal, StopSignal::Clock::duration>> kept;
    for (const auto& m : c.made) {
      StopSignal s = StopSignal().withDeadline(start + m.after);
      if (m.kept) kept.emplace_back(s, m.after);
      if (&m == &c.made.front()) std::this_thread::sleep_for(10ms);
    }
    for (auto& [s, after] : kept) {
      if (after >= 1h) continue;
      EXPECT_TRUE(s.waitFor(20s));
      EXPECT_GE(StopSignal::Clock::now(), start + after);
      ASSERT_TRUE(s.err().has_value());
      EXPECT_TRUE(s.err()->is(errDeadlineExceeded));
    }
    for (auto& [s, after] : kept) {
      if (after >= 1h) {
        EXPECT_FALSE(s.done());
      }
    }
  }
}

// A callback's captures can hold the last reference to an object that, going away,
// reads or ends a signal or drops a subscription: its own, as an object that owns its
// subscription and is kept alive by its callback does, or another. Destroying the
// callback must not run that under the signals' lock, whichever way it goes.
TEST(StopSignal, CallbackCapturesMayUseSignalsWhenDestroyed) {
  struct LastReference {
    std::function<void()> onDestroy;
    StopSignal::Subscription own;  // dropped right after onDestroy runs
    ~LastReference() { onDestroy(); }
  };
  struct World {
    StopSignal s, other;
    StopSignal::Subscription pending;  // a second subscription on `s`, made after ours
  };
  struct Case {
    const char* name;
    std::function<void(World&)> onDestroy;
    bool ownsItsSubscription;
  };
  const Case cases[] = {
      {"reads the signal", [](World& w) { (void)w.s.done(), (void)w.s.err(); }, false},
      {"cancels its own signal", [](World& w) { w.s.cancel(); }, false},
      {"cancels another signal", [](World& w) { w.other.cancel(); }, false},
      {"drops another subscription", [](World& w) { w.pending.reset(); }, false},
      {"drops its own subscription", [](World&) {}, true},
  };
  enum class Way { kCancelled, kDeadline, kResetFirst };
  const std::pair<Way, const char*> ways[] = {{Way::kCancelled, "when the signal is cancelled"},
                                              {Way::kDeadline, "when the deadline passes"},
                                              {Way::kResetFirst, "when reset before the end"}};
  for (const auto& c : cases) {
    for (const auto& [way, wayName] : ways) {
      if (c.ownsItsSubscription && way == Way::kResetFirst) continue;  // nobody else holds it
      const std::string name = std::string(c.name) + ", " + wayName;
      SCOPED_TRACE(name);
      finishesOrAbort(name, [&] {
        World w;
        if (way == Way::kDeadline) w.s = StopSignal().withTimeout(20ms);
        std::atomic<bool> called{false}, gone{false};
        auto ref = std::make_shared<LastReference>();
        ref->onDestroy = [&] {
          c.onDestroy(w);
          gone = true;
        };
        auto sub = w.s.onDone([ref, &called] { called = true; });
        w.pending = w.s.onDone([] {});
        if (c.ownsItsSubscription) ref->own = std::move(sub);
        ref.reset();
        switch (way) {
          case Way::kCancelled:
            w.s.cancel();
            break;
          case Way::kDeadline:
            break;
          case Way::kResetFirst:
            sub.reset();
            EXPECT_TRUE(gone);
            w.s.cancel();
            break;
        }
        eventually([&] { return gone.load(); });
        EXPECT_EQ(called, way != Way::kResetFirst);
        EXPECT_TRUE(w.s.done());
      });
    }
  }
}

// A reset on another thread than the one calling the callback returns only once the
// callback and its captures are gone: the caller may then free what they point at.
TEST(StopSignal, ResetWaitsForTheRunningCallbackAndItsCaptures) {
  finishesOrAbort("reset while the callback runs", [] {
    struct SlowToGo {
      std::atomic<bool>* gone;
      ~SlowToGo() {
        std::this_thread::sleep_for(50ms);
        *gone = true;
      }
    };
    StopSignal s;
    std::atomic<bool> entered{false}, gone{false};
    auto sub = s.onDone([slow = std::make_shared<SlowToGo>(&gone), &entered] { entered = true; });
    std::thread ender([&] { s.cancel(); });
    eventually([&] { return entered.load(); });
    sub.reset();
    EXPECT_TRUE(gone);
    ender.join();
  });
}

// A callback that throws leaves its signal, the other callbacks and later resets as
// they would be had it returned; the thread that ended the signal gets the exception.
TEST(StopSignal, ThrowingCallbackLeavesNothingBehind) {
  finishesOrAbort("cancelled", [] {
    StopSignal s;
    StopSignal child = s.child();
    std::atomic<int> others{0};
    auto throws = s.onDone([] { throw std::runtime_error("callback failed"); });
    auto after = s.onDone([&] { ++others; });
    auto inChild = child.onDone([&] { ++others; });
    EXPECT_THROW(s.cancel(), std::runtime_error);
    EXPECT_TRUE(child.done());
    EXPECT_EQ(others, 2);
    // From another thread, a reset waits for a call still running: none is.
    std::thread([&] { throws.reset(); }).join();
  });
  finishesOrAbort("on the deadline timer", [] {
    StopSignal first = StopSignal().withTimeout(10ms);
    auto throws = first.onDone([] { throw std::runtime_error("callback failed"); });
    ASSERT_TRUE(first.waitFor(20s));
    std::thread([&] { throws.reset(); }).join();
    // The timer carries on with later deadlines.
    StopSignal second = StopSignal().withTimeout(10ms);
    EXPECT_TRUE(second.waitFor(20s));
  });
}

}  // namespace
}  // namespace vintrel::base
