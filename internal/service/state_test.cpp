#include "internal/service/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vintrel::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(State, Texts) {
  // 6 and -1 lie outside the enumerators. Casting them is well defined because State has int as
  // its fixed underlying type.
  struct Case {
    int value;
    std::string_view want;
  } cases[] = {
      {0, "unknown"}, {1, "not installed"}, {2, "stopped"}, {3, "starting"},
      {4, "running"}, {5, "stopping"},      {6, "unknown"}, {-1, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(String(static_cast<State>(c.value)), c.want);
  }
}

TEST(State, OfWindowsStates) {
  // 0 and 8 are the neighbours of the known range 1 to 7, so a bound that is off by one would
  // show.
  struct Case {
    std::uint32_t windows;
    State want;
  } cases[] = {
      {0, State::Unknown}, {1, State::Stopped},          {2, State::Starting}, {3, State::Stopping},
      {4, State::Running}, {5, State::Running},          {6, State::Stopping}, {7, State::Stopped},
      {8, State::Unknown}, {0xFFFFFFFF, State::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    EXPECT_EQ(stateOf(c.windows), c.want);
  }
}

// A clock that moves only when the code under test sleeps or reads it, and a service
// whose state follows a script: each reading takes the next scripted state (the last
// one stays), or fails when the script says so.
struct FakeTime {
  Clock::time_point t{};
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::milliseconds perReading{0};  // how long one reading of the time takes
  // The lambdas keep a pointer to this object, so it must stay in place while the clock is in use.
  // now adds perReading first and then returns the new time: with 7 ms, the first reading gives 7,
  // not 0.
  waitClock clock() {
    return waitClock{
        .now = [this] { return t += perReading, t; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              t += d;
            },
    };
  }
};

struct FakeService final : serviceHandle {
  // Must hold at least one entry before state() is called, since front() of an empty deque is
  // undefined. An empty afterStop or afterStart leaves the script as it is.
  std::deque<std::optional<std::uint32_t>> script;  // absent: the reading fails
  std::vector<std::string> calls;
  base::Result<void> stopResult, startResult;
  // After a successful stop or start, the readings that follow it.
  std::deque<std::optional<std::uint32_t>> afterStop, afterStart;

  base::Result<std::uint32_t> state() override {
    calls.push_back("state");
    std::optional<std::uint32_t> s = script.front();
    if (script.size() > 1) script.pop_front();
    if (!s) return base::fail("the status couldn't be read");
    return *s;
  }
  base::Result<void> stop() override {
    calls.push_back("stop");
    // The script is replaced, not extended, so readings not yet taken are dropped. A refused stop
    // changes no state, though the call is still recorded.
    if (stopResult && !afterStop.empty()) script = afterStop;
    return stopResult;
  }
  base::Result<void> start() override {
    calls.push_back("start");
    if (startResult && !afterStart.empty()) script = afterStart;
    return startResult;
  }
};

TEST(WaitFor, FirstReadingTakenAtOnce) {
  FakeTime time;
  FakeService s;
  s.script = {win::kRunning};
  auto clock = time.clock();
  EXPECT_TRUE(waitFor(s, win::kRunning, 15s, clock));
  EXPECT_TRUE(time.sleeps.empty());
  EXPECT_EQ(s.calls, std::vector<std::string>{"state"});
}

TEST(WaitFor, PollsUntilTheState) {
  FakeTime time;
  FakeService s;
  s.script = {win::kStartPending, win::kStartPending, win::kStartPending, win::kRunning};
  auto clock = time.clock();
  EXPECT_TRUE(waitFor(s, win::kRunning, 15s, clock));
  EXPECT_EQ(time.sleeps, (std::vector<std::chrono::milliseconds>(3, 300ms)));
}

// A service that never gets there: the wait gives up once a reading finds the deadline
// passed, so it lasts from the limit to the limit plus one interval.
TEST(WaitFor, TimesOutAfterTheLimit) {
  struct Case {
    std::chrono::milliseconds limit, perReading;
  } cases[] = {{0ms, 0ms}, {1000ms, 0ms}, {1200ms, 0ms}, {20000ms, 0ms}, {1000ms, 7ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.count());
    FakeTime time;
    time.perReading = c.perReading;
    FakeService s;
    s.script = {win::kStopPending};
    auto clock = time.clock();
    const Clock::time_point began = time.t;
    auto r = waitFor(s, win::kStopped, c.limit, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timed out waiting for the service");
    const auto took = time.t - began;
    EXPECT_GT(took, c.limit);
    EXPECT_LE(took, c.limit + 300ms + 3 * c.perReading);
    EXPECT_EQ(s.calls.size(), time.sleeps.size() + 1) << "one reading more than sleeps";
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "stop"), 0) << "nothing is sent";
  }
}

// After a start, a service that is found stopped gave up starting: said at once, not
// after the whole limit.
TEST(WaitForStart, AStoppedServiceGaveUp) {
  struct Case {
    const char* name;
    std::deque<std::optional<std::uint32_t>> script;
    std::string error;  // empty: running
    std::size_t sleeps;
  } cases[] = {
      {"runs", {win::kStartPending, win::kRunning}, "", 1},
      {"stops as it starts",
       {win::kStartPending, win::kStartPending, win::kStopped},
       "the service stopped as it started",
       2},
      {"never gets further", {win::kStartPending}, "timed out waiting for the service", 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    FakeService s;
    s.script = c.script;
    auto clock = time.clock();
    auto r = waitForStart(s, kStartLimit, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(time.sleeps.size(), c.sleeps);
  }
}

TEST(WaitFor, AFailedReadingEndsIt) {
  FakeTime time;
  FakeService s;
  s.script = {win::kStartPending, std::nullopt};
  auto clock = time.clock();
  auto r = waitFor(s, win::kRunning, 15s, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the status couldn't be read");
  EXPECT_EQ(time.sleeps.size(), 1u);
}

TEST(StopAndWait, WhatItSendsForEachState) {
  struct Case {
    std::string name;
    std::uint32_t first;
    std::vector<std::string> calls;
  } cases[] = {
      {"stopped: returns at once", win::kStopped, {"state"}},
      {"stopping: only waits", win::kStopPending, {"state", "state", "state"}},
      {"running: sends stop", win::kRunning, {"state", "stop", "state", "state"}},
      {"paused: sends stop", win::kPaused, {"state", "stop", "state", "state"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    FakeService s;
    s.script = {c.first, win::kStopPending, win::kStopped};
    s.afterStop = {win::kStopPending, win::kStopped};
    auto clock = time.clock();
    EXPECT_TRUE(stopAndWait(s, kStopLimit, clock));
    EXPECT_EQ(s.calls, c.calls);
  }
}

// A service that is still starting refuses the stop control, so the stop is sent only
// once it runs; one that gave up starting is stopped already. The wait for the start
// and the wait for the stop share the one limit.
TEST(StopAndWait, AStartingServiceIsWaitedForFirst) {
  struct Case {
    std::string name;
    std::deque<std::optional<std::uint32_t>> script;
    std::vector<std::string> calls;
    std::string error;  // empty: stopped
  } cases[] = {
      {"runs, then is stopped",
       {win::kStartPending, win::kStartPending, win::kRunning},
       {"state", "state", "state", "stop", "state", "state"},
       ""},
      {"gives up starting by itself", {win::kStartPending, win::kStopped}, {"state", "state"}, ""},
      {"never gets past starting: nothing is sent",
       {win::kStartPending},
       {},
       "timed out waiting for the service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    FakeService s;
    s.script = c.script;
    s.afterStop = {win::kStopPending, win::kStopped};
    auto clock = time.clock();
    auto r = stopAndWait(s, kStopLimit, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
      EXPECT_EQ(s.calls, c.calls);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "stop"), 0);
      EXPECT_LE(time.t - Clock::time_point{}, kStopLimit + kPollInterval);
    }
  }
}

// The stop after a slow start gets only what is left of the limit.
TEST(StopAndWait, OneLimitForTheStartAndTheStop) {
  FakeTime time;
  FakeService s;
  s.script = {win::kStartPending, win::kStartPending, win::kRunning};  // 600 ms to run
  s.afterStop = {win::kStopPending};                                   // never stops
  auto clock = time.clock();
  auto r = stopAndWait(s, 2000ms, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out waiting for the service");
  EXPECT_LE(time.t - Clock::time_point{}, 2000ms + kPollInterval);
}

TEST(StopAndWait, Failures) {
  {
    SCOPED_TRACE("the stop control refused");
    FakeTime time;
    FakeService s;
    s.script = {win::kRunning};
    s.stopResult = base::fail("the service cannot accept control messages at this time");
    auto clock = time.clock();
    auto r = stopAndWait(s, kStopLimit, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "couldn't stop the service: the service cannot accept control messages at this "
              "time");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"state", "stop"})) << "nothing is retried";
  }
  {
    SCOPED_TRACE("the first reading fails");
    FakeTime time;
    FakeService s;
    s.script = {std::nullopt};
    auto clock = time.clock();
    auto r = stopAndWait(s, kStopLimit, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the status couldn't be read");
    EXPECT_EQ(s.calls, std::vector<std::string>{"state"});
  }
  {
    SCOPED_TRACE("it never stops");
    FakeTime time;
    FakeService s;
    s.script = {win::kRunning};
    s.afterStop = {win::kStopPending};
    auto clock = time.clock();
    auto r = stopAndWait(s, kStopLimit, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timed out waiting for the service");
  }
}

// Query's calls as recorded answers: the result of each open by the rights asked.
struct FakeQuery final : queryCalls {
  bool connects = true;
  std::map<std::uint32_t, std::uint32_t> opens;  // access -> error (0: opened)
  std::optional<std::uint32_t> state;
  std::vector<std::uint32_t> asked;
  bool connect() override { return connects; }
  std::uint32_t open(std::uint32_t access) override {
    asked.push_back(access);
    auto it = opens.find(access);
    // Rights that a case doesn't list fail with a code that query has no branch for, so a wrong
    // request gives Unknown and also shows in asked.
    return it == opens.end() ? 87 : it->second;
  }
  std::optional<std::uint32_t> status() override { return state; }
};

TEST(Query, Outcomes) {
  // control is 0x4 | 0x10 | 0x20 written as a number, so the test fails if query asks for other
  // rights.
  constexpr std::uint32_t control = 0x34, status = 0x4;
  // Three cases in which no open succeeds still carry a running state, so a status read by mistake
  // would show as Running. Error 5 is the one that leads to a second open; 6 ends the query at
  // once. canControl stays true when the full open succeeded and only the status failed.
  struct Case {
    std::string name;
    bool connects;
    std::map<std::uint32_t, std::uint32_t> opens;
    std::optional<std::uint32_t> state;
    Queried want;
    std::vector<std::uint32_t> asked;
  } cases[] = {
      {"administrator or interactive user",
       true,
       {{control, 0}},
       win::kRunning,
       {State::Running, true},
       {control}},
      {"a service logon: state only",
       true,
       {{control, 5}, {status, 0}},
       win::kStopped,
       {State::Stopped, false},
       {control, status}},
      {"neither: both opens denied",
       true,
       {{control, 5}, {status, 5}},
       win::kRunning,
       {State::Unknown, false},
       {control, status}},
      {"not installed",
       true,
       {{control, 1060}},
       std::nullopt,
       {State::NotInstalled, false},
       {control}},
      {"marked for deletion",
       true,
       {{control, 1072}},
       std::nullopt,
       {State::NotInstalled, false},
       {control}},
      {"gone, seen with the query right",
       true,
       {{control, 5}, {status, 1060}},
       std::nullopt,
       {State::NotInstalled, false},
       {control, status}},
      {"another failure to open",
       true,
       {{control, 6}},
       win::kRunning,
       {State::Unknown, false},
       {control}},
      {"the status can't be read",
       true,
       {{control, 0}},
       std::nullopt,
       {State::Unknown, true},
       {control}},
      {"the status can't be read, state only",
       true,
       {{control, 5}, {status, 0}},
       std::nullopt,
       {State::Unknown, false},
       {control, status}},
      {"paused counts as stopped",
       true,
       {{control, 0}},
       win::kPaused,
       {State::Stopped, true},
       {control}},
      {"no service control manager",
       false,
       {{control, 0}},
       win::kRunning,
       {State::Unknown, false},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuery q;
    q.connects = c.connects;
    q.opens = c.opens;
    q.state = c.state;
    EXPECT_EQ(query(q), c.want);
    EXPECT_EQ(q.asked, c.asked);
  }
}

// Restart's calls: the manager, and the test's service lent to Restart for one call.
struct Lent final : serviceHandle {
  // restart destroys the handle it was given when it returns. Only this wrapper goes; the
  // FakeService it refers to stays with the test, which then reads its calls.
  FakeService& s;
  explicit Lent(FakeService& f) : s(f) {}
  base::Result<std::uint32_t> state() override { return s.state(); }
  base::Result<void> stop() override { return s.stop(); }
  base::Result<void> start() override { return s.start(); }
};

struct FakeManager final : restartCalls {
  base::Result<void> connected;
  FakeService* service = nullptr;  // null: the service can't be opened
  // Set even when service is null: it records the attempt, not the outcome.
  bool opened = false;
  base::Result<void> connect() override { return connected; }
  std::unique_ptr<serviceHandle> open() override {
    opened = true;
    if (service == nullptr) return nullptr;
    return std::make_unique<Lent>(*service);
  }
};

TEST(Restart, NotInstalledOrNoManager) {
  {
    SCOPED_TRACE("the service can't be opened");
    FakeManager m;
    FakeTime time;
    auto clock = time.clock();
    Restarted r = restart(m, clock);
    EXPECT_FALSE(r.installed);
    // installed is false in both blocks; the result alone tells a service that can't be opened
    // (success) from a manager that refuses (its error).
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(m.opened);
  }
  {
    SCOPED_TRACE("the manager refuses");
    FakeService s;
    s.script = {win::kRunning};
    FakeManager m;
    m.connected = base::fail("access is denied");
    m.service = &s;
    FakeTime time;
    auto clock = time.clock();
    Restarted r = restart(m, clock);
    EXPECT_FALSE(r.installed);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().text(), "access is denied");
    EXPECT_FALSE(m.opened) << "the service isn't even opened";
    EXPECT_TRUE(s.calls.empty());
  }
}

TEST(Restart, StopsStartsAndWaits) {
  struct Case {
    std::string name;
    std::uint32_t first;
    std::deque<std::optional<std::uint32_t>> afterStop;
    base::Result<void> startResult;
    std::deque<std::optional<std::uint32_t>> afterStart;
    std::string wantError;  // empty: none
    std::vector<std::string> controls;
    // On the fake clock; a wait that times out ends at the first reading past its limit.
    std::chrono::milliseconds took;
  } cases[] = {
      {"running",
       win::kRunning,
       {win::kStopPending, win::kStopped},
       {},
       {win::kStartPending, win::kRunning},
       "",
       {"stop", "start"},
       2 * 300ms},
      {"stopped: started only", win::kStopped, {}, {}, {win::kRunning}, "", {"start"}, 0ms},
      {"the start refused",
       win::kStopped,
       {},
       base::fail("the service is disabled"),
       {},
       "the service is disabled",
       {"start"},
       0ms},
      {"it never stops",
       win::kRunning,
       {win::kStopPending},
       {},
       {},
       "timed out waiting for the service",
       {"stop"},
       20100ms},
      {"it never runs",
       win::kStopped,
       {},
       {},
       {win::kStartPending},
       "timed out waiting for the service",
       {"start"},
       15300ms},
      {"it stops as it starts: said at once",
       win::kStopped,
       {},
       {},
       {win::kStartPending, win::kStopped},
       "the service stopped as it started",
       {"start"},
       300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService s;
    s.script = {c.first};
    s.afterStop = c.afterStop;
    s.startResult = c.startResult;
    s.afterStart = c.afterStart;
    FakeManager m;
    m.service = &s;
    FakeTime time;
    auto clock = time.clock();
    const Clock::time_point began = time.t;
    Restarted r = restart(m, clock);
    EXPECT_TRUE(r.installed);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.result) << r.result.error().text();
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().text(), c.wantError);
    }
    std::vector<std::string> controls;
    for (const std::string& call : s.calls) {
      if (call != "state") controls.push_back(call);
    }
    EXPECT_EQ(controls, c.controls);
    EXPECT_EQ(time.t - began, c.took);
  }
}

}  // namespace
}  // namespace vintrel::service
