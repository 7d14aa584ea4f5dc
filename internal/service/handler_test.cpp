#include "internal/service/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/fake_clock_test.h"

namespace vintrel::service {
namespace {

using namespace std::chrono_literals;
using agent::Event;

// Records what Execute reports. The lock is needed because Execute reports from its own thread
// while the test polls got().
class Statuses {
 public:
  StatusSink sink() {
    return [this](const Status& s) {
      std::lock_guard lock(mu_);
      got_.push_back(s);
    };
  }
  std::vector<Status> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Status> got_;
};

const Status kStarting{.state = kStartPending};
// 0x45 is kAcceptStop 0x1, kAcceptShutdown 0x4 and kAcceptPowerEvent 0x40 together.
const Status kRunningStatus{.state = kRunning, .accepts = 0x45};

// Lets a test's loop and handler end whatever the test got to: every limit passes and
// the loop returns. Declared after them, so it runs first.
struct Unblock {
  agent::test::FakeClock& clock;
  base::StopSignal release;
  // An ASSERT that fails leaves the test early, and the future's destructor then waits for
  // Execute. An hour is past both the 5 s and the 2 s limit, and the release lets the handler's
  // destructor join the loop.
  ~Unblock() {
    clock.advance(std::chrono::hours(1));
    release.cancel();
  }
};

// A reporting loop for the handler to run, whose behaviour each test picks: it takes
// events (or leaves them waiting), and returns when told to, when it has taken Stop, or
// when its stop signal ends.
class Loop {
 public:
  bool takesEvents = true;          // else it takes none until startTaking ends
  bool returnsOnStop = true;        // after taking Stop
  bool returnsWhenStopEnds = true;  // when its stop signal ends

  handler::RunFn fn() {
    return [this](const base::StopSignal& stop, agent::Events& events) {
      {
        std::lock_guard lock(mu_);
        // Kept for stopEnded(), which the test calls from another thread.
        stop_ = stop;
      }
      auto sub = stop.onDone([this] {
        // With the flag off the ended signal has no effect, which is how a test gets a hung loop.
        if (returnsWhenStopEnds) release.cancel();
      });
      if (!takesEvents) {
        // Ends on release as well as on startTaking, so a loop that was never told to take events
        // can still return.
        auto either = release.child();
        auto sub2 = startTaking.onDone([either] { either.cancel(); });
        either.wait();
      }
      // If release ended the wait above, nothing is taken here and the whole queue goes to left_.
      while (!release.done()) {
        auto e = events.receive(release);
        if (!e) break;
        {
          std::lock_guard lock(mu_);
          got_.push_back(*e);
        }
        if (*e == Event::Stop && returnsOnStop) break;
      }
      // What was left on the queue, for the tests that look.
      while (auto e = events.tryReceive()) {
        std::lock_guard lock(mu_);
        left_.push_back(*e);
      }
    };
  }
  std::vector<Event> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<Event> left() const {
    std::lock_guard lock(mu_);
    return left_;
  }
  bool stopEnded() const {
    std::lock_guard lock(mu_);
    return stop_ && stop_->done();
  }
  // Waits (real time) until the loop has taken `n` events.
  bool waitForEvents(std::size_t n) const {
    // 2000 pauses of 5 ms, so about 10 s before it gives up with false instead of hanging the
    // test.
    for (int i = 0; i < 2000; ++i) {
      if (got().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  base::StopSignal release;      // lets the loop return
  base::StopSignal startTaking;  // lets a loop that takes no events take them

 private:
  mutable std::mutex mu_;
  // Empty until the loop's thread has started; stopEnded() is false until then.
  std::optional<base::StopSignal> stop_;
  std::vector<Event> got_;
  std::vector<Event> left_;
};

ChangeRequest control(std::uint32_t code, std::uint32_t eventType = 0) {
  return ChangeRequest{.control = code, .eventType = eventType};
}

class HandlerTest : public ::testing::Test {
 protected:
  // Starts Execute on a task of its own.
  void start() {
    result = std::async(std::launch::async,
                        [this] { return h.Execute({"VintrelAgent"}, requests, statuses.sink()); });
  }
  bool returned(std::chrono::milliseconds within) {
    return result.wait_for(within) == std::future_status::ready;
  }
  // Waits until the service reports itself running.
  void waitRunning() {
    // The second status is RUNNING, which Execute reports once the loop's thread exists.
    for (int i = 0; i < 2000 && statuses.got().size() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(statuses.got().size(), 2u);
  }
  // The wait comes last: without the advanced clock and the released loop it could block forever.
  // The future isn't valid when the test has already called get() or never called start().
  void TearDown() override {
    clock->advance(1h);
    loop.release.cancel();
    if (result.valid()) result.wait();
  }

  // The order of these members matters, as they are destroyed from the last up: the future waits
  // for Execute, then the handler joins the loop's thread, and only then do the objects both
  // threads use go away.
  std::shared_ptr<agent::test::FakeClock> clock = std::make_shared<agent::test::FakeClock>();
  Loop loop;
  Requests requests{64};
  Statuses statuses;
  handler h{loop.fn(), clock};
  std::future<handler::Exit> result;
};

TEST_F(HandlerTest, StopWaitsForTheLoopsLastReport) {
  loop.returnsOnStop = false;  // the last report takes its time: until released
  start();
  waitRunning();
  ASSERT_TRUE(requests.trySend(control(kControlStop)));
  ASSERT_TRUE(loop.waitForEvents(1));
  // The loop has taken Stop but not returned, so Execute must still be waiting for it.
  EXPECT_FALSE(returned(50ms));
  loop.release.cancel();
  // The fake clock has not moved, so only the loop's return can have ended the wait.
  ASSERT_TRUE(returned(5s)) << "returns when the loop has, not at the limit";
  auto e = result.get();
  EXPECT_FALSE(e.serviceSpecific);
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(loop.got(), (std::vector<Event>{Event::Stop}));
  EXPECT_EQ(statuses.got(), (std::vector<Status>{kStarting, kRunningStatus,
                                                 Status{.state = kStopPending, .waitHint = 5000}}));
  // Asked only after get(), because Execute sets shared_ on its own thread.
  EXPECT_TRUE(h.loopFinished());
}

TEST_F(HandlerTest, StopGivesTheLoopFiveSecondsFromTheRequest) {
  loop.returnsOnStop = false;
  // Neither Stop nor the stop signal ends this loop, so only the limit can end Execute.
  loop.returnsWhenStopEnds = false;
  start();
  waitRunning();
  ASSERT_TRUE(requests.trySend(control(kControlStop)));
  // The clock may move only once the limit's timer is set; otherwise the 5 s would start after the
  // advance.
  ASSERT_TRUE(clock->waitForTimers(1));
  EXPECT_EQ(clock->delays(), (std::vector<agent::Duration>{5s}));
  ASSERT_TRUE(loop.waitForEvents(1));
  // 4999 ms have passed and Execute still waits; the next 1 ms completes the 5 s.
  clock->advance(5s - 1ms);
  EXPECT_FALSE(returned(50ms));
  clock->advance(1ms);
  ASSERT_TRUE(returned(5s));
  EXPECT_EQ(result.get().code, 0u);
  EXPECT_TRUE(loop.stopEnded()) << "the loop's stop signal ends when the handler gives up";
  // The loop's thread is still running here; TearDown releases it before the handler's destructor
  // joins it.
  EXPECT_FALSE(h.loopFinished());
}

// With the queue full the Stop waits for room, within the same 5 s counted from the
// request: once queued late it leaves the loop only what is left of them.
TEST_F(HandlerTest, StopCountsItsLimitFromTheRequestWhenTheQueueIsFull) {
  struct Case {
    const char* name;
    bool roomAfter3s;
    // What the loop took, and what was still queued when it returned.
    std::vector<Event> got, left;
  } cases[] = {
      {"the loop takes none: no Stop", false, {}, std::vector<Event>(4, Event::Sleep)},
      {"room after 3 s",
       true,
       {Event::Sleep, Event::Sleep, Event::Sleep, Event::Sleep, Event::Stop},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    l.takesEvents = false;
    l.returnsOnStop = false;
    l.returnsWhenStopEnds = false;
    auto fake = std::make_shared<agent::test::FakeClock>();
    handler hh(l.fn(), fake);
    Statuses st;
    Requests reqs(8);
    auto done = std::async(std::launch::async, [&] { return hh.Execute({}, reqs, st.sink()); });
    Unblock unblock{*fake, l.release};
    // Five Sleeps: four fill the queue, the fifth is dropped.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reqs.trySend(control(kControlPowerEvent, 4)));
    // Controls are handled in order, so the four places are taken when Stop arrives and its send
    // has to wait.
    ASSERT_TRUE(reqs.trySend(control(kControlStop)));
    ASSERT_TRUE(fake->waitForTimers(1));
    fake->advance(3s);
    if (c.roomAfter3s) {
      // Taking the Sleeps makes room for the waiting Stop. It is the fifth event, as the fifth
      // Sleep was dropped.
      l.startTaking.cancel();
      ASSERT_TRUE(l.waitForEvents(5));
    }
    // 3 s and 1999 ms make 4999 ms since the request. A limit counted anew from the moment Stop
    // was queued would run until 8 s and fail the check after the last 1 ms.
    fake->advance(2s - 1ms);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    fake->advance(1ms);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(done.get().code, 0u);
    // Execute has given up on the loop, so the test releases it and waits for its thread before
    // reading left(). In the first case the four Sleeps are found there without a Stop, whose send
    // ended with the limit.
    l.release.cancel();
    // The loop reads what is left on the queue before it returns.
    for (int i = 0; i < 2000 && !hh.loopFinished(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(hh.loopFinished());
    EXPECT_EQ(l.got(), c.got);
    EXPECT_EQ(l.left(), c.left);
  }
}

TEST_F(HandlerTest, ShutdownEndsTheStopSignalAtOnceAndWaitsTwoSeconds) {
  struct Case {
    const char* name;
    bool loopReturns;
  } cases[] = {{"a loop that unwinds", true}, {"a loop that hangs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    l.returnsWhenStopEnds = c.loopReturns;
    auto fake = std::make_shared<agent::test::FakeClock>();
    handler hh(l.fn(), fake);
    Statuses st;
    Requests reqs(8);
    auto done = std::async(std::launch::async, [&] { return hh.Execute({}, reqs, st.sink()); });
    Unblock unblock{*fake, l.release};
    ASSERT_TRUE(reqs.trySend(control(kControlShutdown)));
    ASSERT_TRUE(fake->waitForTimers(1));
    EXPECT_EQ(fake->delays(), (std::vector<agent::Duration>{2s}));
    if (c.loopReturns) {
      // Returns with the clock standing still, so the loop's end was enough.
      EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    } else {
      fake->advance(2s - 1ms);
      EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
      fake->advance(1ms);
      EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    }
    EXPECT_EQ(done.get().code, 0u);
    EXPECT_TRUE(l.stopEnded());
    EXPECT_TRUE(l.got().empty()) << "no Stop: the loop sends no last report";
    // STOP_PENDING is the last status from Execute; it doesn't report kStopped itself.
    EXPECT_EQ(st.got().back(), (Status{.state = kStopPending, .waitHint = 2000}));
  }
}

TEST_F(HandlerTest, PowerEventsBecomeSleepAndWake) {
  struct Case {
    const char* name;
    // 4 is kPowerSuspend, 18 and 7 are the two resume types. Each resume gives a Wake of its own,
    // so the pair gives two.
    std::vector<std::uint32_t> types;
    std::vector<Event> want;
  } cases[] = {
      {"suspend", {4}, {Event::Sleep}},
      {"resume, both kinds", {4, 18, 7}, {Event::Sleep, Event::Wake, Event::Wake}},
      {"others are ignored", {10, 0x8013, 6, 9}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    handler hh(l.fn(), clock);
    Requests reqs(16);
    Statuses st;
    auto done = std::async(std::launch::async, [&] { return hh.Execute({}, reqs, st.sink()); });
    Unblock unblock{*clock, l.release};
    // At most three of these become events. With the Stop that makes four, which is kEventRoom, so
    // nothing is dropped even if the loop has taken none yet.
    for (auto t : c.types) ASSERT_TRUE(reqs.trySend(control(kControlPowerEvent, t)));
    ASSERT_TRUE(reqs.trySend(control(kControlStop)));
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    std::vector<Event> want = c.want;
    // Stop is queued after the power events, so once it is taken the ignored types have been
    // handled too.
    want.push_back(Event::Stop);
    EXPECT_EQ(l.got(), want);
    EXPECT_EQ(done.get().code, 0u);
  }
}

TEST_F(HandlerTest, InterrogateAnswersWithTheRequestsStatusAndOtherControlsAreIgnored) {
  start();
  waitRunning();
  // Execute never reports a checkPoint of 7 or a waitHint of 9 by itself, so this status can only
  // come from the request.
  const Status carried{.state = kRunning, .accepts = 0x45, .checkPoint = 7, .waitHint = 9};
  ChangeRequest interrogate = control(kControlInterrogate);
  interrogate.current = carried;
  for (std::uint32_t code : {2u, 3u, 0x80u, 0xFFu}) ASSERT_TRUE(requests.trySend(control(code)));
  // Queued behind the four ignored controls, so its answer shows that they were handled without a
  // status of their own.
  ASSERT_TRUE(requests.trySend(interrogate));
  for (int i = 0; i < 2000 && statuses.got().size() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(statuses.got(), (std::vector<Status>{kStarting, kRunningStatus, carried}));
  EXPECT_FALSE(returned(20ms));
  EXPECT_TRUE(loop.got().empty());
}

TEST_F(HandlerTest, ALoopThatEndsByItselfStopsTheServiceWithCode1) {
  start();
  waitRunning();
  // Ends the loop with no Stop or Shutdown requested; the wait for the next control then gives
  // nothing and Execute exits with 1.
  loop.release.cancel();
  ASSERT_TRUE(returned(5s));
  auto e = result.get();
  EXPECT_FALSE(e.serviceSpecific);
  EXPECT_EQ(e.code, 1u);
  EXPECT_TRUE(clock->delays().empty()) << "no timer waited for";
  EXPECT_TRUE(loop.stopEnded());
  EXPECT_TRUE(h.loopFinished());
}

// The limits with the system's own timers.
TEST(Handler, ShutdownWithAHungLoopReturnsAfterTwoSeconds) {
  Loop l;
  l.returnsWhenStopEnds = false;
  handler h(l.fn());
  Requests reqs(4);
  Statuses st;
  auto done = std::async(std::launch::async, [&] { return h.Execute({}, reqs, st.sink()); });
  // Unblock needs a clock, but this handler runs on the system's; only the release has an effect
  // here.
  agent::test::FakeClock unused;
  Unblock unblock{unused, l.release};
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reqs.trySend(control(kControlShutdown)));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - start;
  // The 100 ms below the limit allow for timer inaccuracy. The upper bound equals
  // kStopControlLimit, so using that limit by mistake would fail.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(done.get().code, 0u);
}

}  // namespace
}  // namespace vintrel::service

namespace vintrel::service {
namespace {

// The loop is built only after the manager has heard that the service is starting, so a
// slow configuration or GPU library can't keep it waiting; a loop that can't be built
// ends the start with exit code 1 and never reports the service running.
TEST(HandlerPrepare, BuildsTheLoopAfterStartPending) {
  struct Case {
    const char* name;
    bool builds;
    std::vector<std::string> want;
    std::uint32_t code;
  } cases[] = {
      {"built", true, {"status 2", "prepare", "loop", "status 4"}, 0},
      {"can't be built", false, {"status 2", "prepare"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> seen;
    auto note = [&](std::string s) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    };
    base::StopSignal looped;
    handler h(handler::PrepareFn([&]() -> base::Result<handler::RunFn> {
      note("prepare");
      if (!c.builds) return base::fail("this PC isn't paired yet");
      return handler::RunFn([&](const base::StopSignal& stop, agent::Events& events) {
        note("loop");
        looped.cancel();
        (void)events.receive(stop);  // returns on the Stop event
      });
    }));
    Requests requests{8};
    auto result = std::async(std::launch::async, [&] {
      return h.Execute({}, requests, [&](const Status& s) {
        if (s.state == kRunning) looped.wait();  // the loop's line first, for a fixed order
        note("status " + std::to_string(s.state));
      });
    });
    if (c.builds) {
      for (int i = 0; i < 2000; ++i) {
        {
          std::lock_guard lock(mu);
          if (seen.size() >= 4) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(requests.trySend(ChangeRequest{.control = kControlStop}));
    }
    EXPECT_EQ(result.get().code, c.code);
    std::lock_guard lock(mu);
    EXPECT_EQ(std::vector<std::string>(
                  seen.begin(), seen.begin() + std::min<std::size_t>(seen.size(), c.want.size())),
              c.want);
  }
}

}  // namespace
}  // namespace vintrel::service
