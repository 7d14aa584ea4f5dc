/*
 * Checks the reporting loop against real local HTTP servers, by its returned delays, log lines,
 * published health and the requests that arrive. One group of tests calls Send directly, one
 * report per call, and compares what comes back. The other runs Run on a second thread and steers
 * it with events and, in most cases, a fake clock. Since that thread works on its own, these tests
 * wait for a number of timers or requests before they advance the clock, send an event or compare
 * results. Limits on posts and readers run in real time even then, so they are measured with the
 * steady clock.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/fake_clock_test.h"
#include "internal/collect/http.h"
#include "internal/collect/ollama.h"
#include "internal/collect/pc.h"
#include "tests/support/http_server.h"

namespace vintrel::agent {
namespace {

using namespace std::chrono_literals;
using vintrel::test::Connection;
using vintrel::test::HTTPServer;
using vintrel::test::ReceivedRequest;
using vintrel::test::RefusingPort;

// What the scripted dashboard does with one report.
struct Answer {
  // The defaults make `Answer{}` an accepted report that asks for 5 s, so a table row can write
  // `{}` for an ordinary success.
  int status = 200;
  std::string body = R"({"ok":true,"intervalSeconds":5})";
  bool stall = false;  // say nothing until the agent gives up
};

// The number goes into the body as given, so values outside the accepted range can be sent too:
// interval(900) really asks for 900 and the agent has to bound it.
Answer interval(int seconds) {
  return {200, R"({"ok":true,"intervalSeconds":)" + std::to_string(seconds) + "}"};
}

// A dashboard that answers reports from a script, then with `otherwise`.
class Dashboard {
 public:
  Dashboard()
      : server_([this](const ReceivedRequest& req, Connection& c) {
          Answer a = next(req);
          // Checked before the status and body, so both are ignored for a stalled answer such as
          // `{.stall = true}`.
          if (a.stall) {
            c.stall();
            return;
          }
          c.respond(a.status, a.body, {{"Content-Type", "application/json"}});
        }) {}

  // Replaces whatever is left of an earlier script. One entry is used up per request, whichever
  // kind of report it carries, so a sleeping or stopping report takes its entry like a running
  // one.
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  // Decides every answer after the script.
  void otherwise(std::function<Answer(const ReceivedRequest&)> rule) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
  }

  std::string url() const { return server_.url(); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  // The 20 s are real time, not the fake clock's. A false result means the requests never came,
  // which is why callers mostly wrap this in ASSERT_TRUE.
  bool waitForRequests(std::size_t n) const { return server_.waitForRequests(n, 20s); }
  // The states of the reports received, in order.
  std::vector<std::string> states() const {
    // Finds the state by searching the body for text like "state":"running" with no space after
    // the colon. A body that holds none of the three adds nothing, so the list can be shorter than
    // requests().
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      for (const char* s : {"running", "sleeping", "stopping"}) {
        if (r.body.find(std::string("\"state\":\"") + s + "\"") != std::string::npos) {
          out.push_back(s);
        }
      }
    }
    return out;
  }

 private:
  // Runs in the server's handler while a test may be calling script or otherwise, hence the lock
  // around both the script and the rule.
  Answer next(const ReceivedRequest& req) {
    std::lock_guard lock(mu_);
    if (!script_.empty()) {
      Answer a = script_.front();
      script_.pop_front();
      return a;
    }
    // The rule is called with mu_ held. It must not call script or otherwise on the same
    // dashboard, because the mutex isn't recursive and the handler would lock up.
    return rule_ ? rule_(req) : Answer{};
  }

  std::mutex mu_;
  std::deque<Answer> script_;
  std::function<Answer(const ReceivedRequest&)> rule_;
  // Must stay the last member: the handler uses mu_, script_ and rule_ through `this`, so they
  // have to exist before the server starts and outlive it when the dashboard is destroyed.
  HTTPServer server_;
};

// Keeps each line with its level as a prefix, so one comparison checks level, text and order
// together. The loop logs from its own thread while the test reads, so lines() hands out a copy
// made under the lock.
class Recorder final : public logx::Logger {
 public:
  void Error(std::string_view t) override { add("error: ", t); }
  void Info(std::string_view t) override { add("info: ", t); }
  void Warning(std::string_view t) override { add("warning: ", t); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(std::string_view prefix, std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(prefix) + std::string(t));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fixed host keeps the reports independent of the machine the tests run on, and gives a known
// name to look for in the body.
class FixedHost final : public collect::Host {
 public:
  report::Host Read() override { return report::Host{.hostname = "test-pc"}; }
};

// These expected lines include the "warning: " or "info: " prefix that Recorder puts in front.
const std::string kNotKnown =
    "warning: The dashboard doesn't know this PC's token. Make a new pairing code on the "
    "dashboard's AI machines page, then run vintrel-agent pair again.";
const std::string kPaused =
    "warning: This PC is paused on the dashboard, so its reports are refused. Turn it back on "
    "from the dashboard.";
const std::string kAgain = "info: Reporting to the dashboard again.";

class AgentTest : public ::testing::Test {
 protected:
  // The agent takes the log and clock pointers as they are at this moment. A test that wants a
  // fresh recorder or clock must replace the member before calling make, or it will read one the
  // agent doesn't write to. Reload, Publish and wallClock stay unset for the tests that need them.
  Agent make(const std::string& url) {
    Agent a;
    a.Collector.Version = "0.3.0";
    a.Collector.Host = std::make_shared<FixedHost>();
    a.Collector.GPUs = std::make_shared<collect::noGPUs>();
    a.Client = dashboard::New(url, "0.3.0");
    a.Token = "old";
    a.Log = log;
    a.clock = clock;
    return a;
  }

  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
};

TEST(BoundInterval, HoldsTheDashboardsAskToTwoToThreeHundredSeconds) {
  // The edges on both sides are covered. 0 and -5 give the default of 5 s rather than the minimum
  // of 2 s, while 1 is raised to 2. INT64_MAX has to be bounded while it is still a count of
  // seconds, since turning it into a finer unit would overflow.
  struct Case {
    std::int64_t asked;
    Duration want;
  } cases[] = {{-5, 5s},    {0, 5s},     {1, 2s},     {2, 2s},          {30, 30s},
               {300, 300s}, {301, 300s}, {900, 300s}, {INT64_MAX, 300s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(boundInterval(c.asked), c.want);
  }
}

// Each row is a run of reports against one dashboard, with the delay Send returns after
// each and every line logged on the way.
TEST_F(AgentTest, SendActsOnEachAnswer) {
  const std::string refusal400 =
      R"({"error":"invalid report","issues":["host.hostname is empty","v must be 1"]})";
  // `delay` is what Send returns for this answer given all the steps before it, so the order of
  // steps in a row matters.
  struct Step {
    Answer answer;
    Duration delay;
  };
  // Failures double the current interval up to 60 s, and the third in a row is the first to be
  // logged. In the 429 row, 500 and 502 give 5 s and 10 s in silence, 429 gives its own 30 s and
  // isn't counted, and 503 is therefore the third failure: 20 s and a warning. A warning whose
  // text differs from the last is logged at once, as the fourth step of the final row shows. When
  // the first accepted report follows a warning, only the recovery line appears, not the
  // "Reporting every" line.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> logs;
  } cases[] = {
      {"the interval asked for, bounded",
       {{interval(30), 30s},
        {interval(1), 2s},
        {interval(0), 5s},
        {interval(900), 300s},
        {{200, "{}"}, 5s},
        {{200, "null"}, 5s},
        {{200, R"({"intervalSeconds":null})"}, 5s}},
       {"info: Reporting every 30 s."}},
      {"400: its text once, and the current interval",
       {{interval(30), 30s}, {{400, refusal400}, 30s}, {{400, refusal400}, 30s}, {interval(7), 7s}},
       {"info: Reporting every 30 s.",
        "warning: the dashboard answered 400: invalid report (host.hostname is empty; v must be "
        "1)",
        kAgain}},
      {"403: once, every 60 s",
       {{{403, ""}, 60s},
        {{403, ""}, 60s},
        {{403, R"({"error":"paused"})"}, 60s},
        {interval(9), 9s}},
       {kPaused, kAgain}},
      {"401 with no other token", {{{401, ""}, 60s}, {{401, ""}, 60s}}, {kNotKnown}},
      {"429: 30 s, and failures keep their count",
       {{{500, ""}, 5s},
        {{502, "<html>"}, 10s},
        {{429, R"({"error":"slow down"})"}, 30s},
        {{503, ""}, 20s}},
       {"warning: the dashboard answered 429: slow down",
        "warning: Can't reach the dashboard at URL: the dashboard answered 503: Service "
        "Unavailable"}},
      {"not a dashboard, a redirect, another 2xx: failures like any other",
       {{{200, "<html>hello</html>"}, 5s},
        {{
             302,
             "",
         },
         10s},
        {{201, R"({"ok":true})"}, 20s},
        {{200, "{\"intervalSeconds\":"}, 40s},
        {interval(2), 2s}},
       {"warning: Can't reach the dashboard at URL: the dashboard answered 201: Created",
        "warning: Can't reach the dashboard at URL: that address answered, but not as the "
        "dashboard: is it the right one?",
        kAgain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dashboard, recorder and agent for each row, so no failure count, interval or last
    // warning carries over from the row before.
    Dashboard dash;
    std::vector<Answer> answers;
    for (const auto& s : c.steps) answers.push_back(s.answer);
    dash.script(answers);
    log = std::make_shared<Recorder>();
    Agent a = make(dash.url());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(a.Send(base::StopSignal()), c.steps[i].delay);
    }
    std::vector<std::string> want;
    for (std::string line : c.logs) {
      // The server's address is known only at run time, so the table writes URL in its place.
      // `line` is a copy and the table itself stays as it is.
      if (auto at = line.find("URL"); at != std::string::npos) line.replace(at, 3, dash.url());
      want.push_back(line);
    }
    // The whole list is compared, so a warning repeated for the same trouble fails the row as
    // surely as a missing one.
    EXPECT_EQ(log->lines(), want);
  }
}

// What the loop publishes: its start, each accepted report with the interval, and a
// trouble with its text and since when, once per change; never twice the same.
TEST_F(AgentTest, PublishesTheOutcomeOfItsReports) {
  Dashboard dash;
  // Six answers for six reports. Both repeats matter: a second acceptance is published again
  // because its time has moved on, while a second 401 is not.
  dash.script({interval(10), interval(10), {401, ""}, {401, ""}, {403, ""}, interval(20)});
  Agent a = make(dash.url());
  std::vector<report::Health> published;
  a.Publish = [&](const report::Health& h) { published.push_back(h); };
  // Moves on by 10 only after a Send has returned, so everything published during one report
  // carries one time: report i is stamped 14:00:00 plus 10 times i seconds.
  int second = 0;
  a.wallClock = [&] {
    return report::TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 12 / 29}) +
           std::chrono::hours(14) + std::chrono::seconds(second);
  };
  std::vector<Duration> delays;
  for (int i = 0; i < 6; ++i, second += 10) delays.push_back(a.Send(base::StopSignal()));
  EXPECT_EQ(delays, (std::vector<Duration>{10s, 10s, 60s, 60s, 60s, 20s}));

  const std::string trouble401 =
      "The dashboard doesn't know this PC's token. Make a new pairing code on the "
      "dashboard's AI machines page, then run vintrel-agent pair again.";
  const std::string trouble403 =
      "This PC is paused on the dashboard, so its reports are refused. Turn it back on from "
      "the dashboard.";
  // Leaves the trouble fields unset, so comparing with it also proves that an accepted report
  // clears an earlier trouble.
  auto accepted = [](std::string at, std::int64_t every) {
    report::Health h;
    h.acceptedAt = std::move(at);
    h.intervalSeconds = every;
    return h;
  };
  // A trouble keeps the last acceptance beside it. Both troubles here still show 14:00:10 and 10
  // s, from the second report, while `since` is the time of the first report that met this
  // trouble.
  auto troubled = [&](std::string text, std::string since, int status) {
    report::Health h = accepted("2026-12-29T14:00:10Z", 10);
    h.trouble = std::move(text);
    h.troubleSince = std::move(since);
    h.troubleStatus = status;
    return h;
  };
  const std::vector<report::Health> want = {
      accepted("2026-12-29T14:00:00Z", 10),
      accepted("2026-12-29T14:00:10Z", 10),
      troubled(trouble401, "2026-12-29T14:00:20Z", 401),
      // the same 401 again changes nothing, so nothing is written
      troubled(trouble403, "2026-12-29T14:00:40Z", 403),
      accepted("2026-12-29T14:00:50Z", 20),
  };
  EXPECT_EQ(published, want);
  EXPECT_EQ(log->lines(),
            (std::vector<std::string>{"info: Reporting every 10 s.", "warning: " + trouble401,
                                      "warning: " + trouble403, kAgain}));
}

TEST_F(AgentTest, UnreachableDashboardBacksOffAndWarnsOnceOnTheThirdFailure) {
  RefusingPort refusing;
  Agent a = make(refusing.url());
  std::vector<Duration> got;
  for (int i = 0; i < 7; ++i) {
    got.push_back(a.Send(base::StopSignal()));
    // i is 1 after the second report has failed, the last moment at which nothing may have been
    // logged.
    if (i == 1) {
      EXPECT_TRUE(log->lines().empty()) << "the first two failures are silent";
    }
  }
  // 5 s doubles to 10, 20 and 40; the next step would be 80 and is held to 60, where it stays.
  EXPECT_EQ(got, (std::vector<Duration>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 tests for a prefix. What follows the address is the connection error,
  // whose wording isn't compared.
  EXPECT_EQ(lines[0].rfind("warning: Can't reach the dashboard at " + refusing.url() + ": ", 0), 0u)
      << lines[0];

  // The dashboard comes back: one line says so, and the count starts again.
  Dashboard dash;
  dash.otherwise([](const ReceivedRequest&) { return interval(300); });
  // Only the client is replaced. The agent keeps its seven failures and its last warning, which is
  // what the recovery has to clear.
  a.Client = dashboard::New(dash.url(), "0.3.0");
  EXPECT_EQ(a.Send(base::StopSignal()), 300s);
  EXPECT_EQ(a.Send(base::StopSignal()), 300s);
  EXPECT_EQ(log->lines(), (std::vector<std::string>{lines[0], kAgain}));
  // With an interval of 300 s every failure waits 60 s.
  a.Client = dashboard::New(refusing.url(), "0.3.0");
  // The count began again after the recovery, so this is a first failure: the wait would be the
  // 300 s interval itself, and the 60 s limit cuts it down.
  EXPECT_EQ(a.Send(base::StopSignal()), 60s);
  EXPECT_EQ(a.Send(base::StopSignal()), 60s);
}

TEST_F(AgentTest, AddressesInWarningsHideThePassword) {
  RefusingPort refusing;
  std::string url = refusing.url();
  // A replacement of length 0 inserts the user and password right after the slashes.
  url.replace(url.find("//") + 2, 0, "me:secret@");
  Agent a = make(url);
  // Three reports, because the first two failures log nothing and there would be no address to
  // look at.
  for (int i = 0; i < 3; ++i) (void)a.Send(base::StopSignal());
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  // The masked form must be present as well; otherwise a warning that left the address out
  // altogether would pass.
  EXPECT_NE(lines[0].find("me:xxxxx@"), std::string::npos) << lines[0];
}

TEST_F(AgentTest, A401TakesTheTokenFromTheConfigurationAgain) {
  // A delay of 0 asks for another report at once, which makes sense only with a token that differs
  // from the refused one. The same token, or a failed reload, keeps the current token and waits
  // the 60 s of a refusal.
  struct Case {
    const char* name;
    std::function<base::Result<std::string>()> reload;
    Duration delay;
    std::string token;
    std::vector<std::string> logs;
  } cases[] = {
      {"a new token",
       [] { return std::string("new"); },
       0s,
       "new",
       {"info: Using the token from pairing again."}},
      {"the same token", [] { return std::string("old"); }, 60s, "old", {kNotKnown}},
      {"the file can't be read: that is the cause named",
       [] {
         return base::Result<std::string>(
             base::fail("C:\\ProgramData\\VintrelAgent\\config.json isn't readable: bad JSON"));
       },
       60s,
       "old",
       {"warning: The dashboard refused this PC's token, and the configuration couldn't be read "
        "again for a new one: C:\\ProgramData\\VintrelAgent\\config.json isn't readable: bad "
        "JSON"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard dash;
    // Accepts the new token only. Each case sends a single report with the old one, so it gets the
    // 401; the retry itself is tested with Run further down.
    dash.otherwise([](const ReceivedRequest& r) {
      return r.header("Authorization") == "Bearer new" ? interval(30) : Answer{401, ""};
    });
    log = std::make_shared<Recorder>();
    Agent a = make(dash.url());
    a.Reload = c.reload;
    EXPECT_EQ(a.Send(base::StopSignal()), c.delay);
    EXPECT_EQ(a.Token, c.token);
    EXPECT_EQ(log->lines(), c.logs);
  }
}

TEST_F(AgentTest, ACancelledReportChangesNothing) {
  RefusingPort refusing;
  Agent a = make(refusing.url());
  // Two failures first, so that a cancelled report wrongly counted as a third would show up both
  // as a warning and as a longer delay afterwards.
  EXPECT_EQ(a.Send(base::StopSignal()), 5s);
  EXPECT_EQ(a.Send(base::StopSignal()), 10s);

  Dashboard stalled;
  stalled.otherwise([](const ReceivedRequest&) { return Answer{.stall = true}; });
  a.Client = dashboard::New(stalled.url(), "0.3.0");
  base::StopSignal stop;
  // Cancels once the report has reached the server, so the cancellation meets a post that is in
  // flight and not one that has yet to start.
  std::thread canceller([&] {
    stalled.waitForRequests(1);
    stop.cancel();
  });
  // EXPECT and not ASSERT: returning here would destroy a thread that hasn't been joined, which
  // ends the whole program.
  EXPECT_EQ(a.Send(stop), 0s);
  canceller.join();
  // Not counted as a third failure: no warning, and the next delay goes on from two.
  EXPECT_TRUE(log->lines().empty());
  a.Client = dashboard::New(refusing.url(), "0.3.0");
  // 20 s is the delay of a third failure. It would be 40 s if the cancelled report had counted,
  // and 5 s if it had reset the count.
  EXPECT_EQ(a.Send(base::StopSignal()), 20s);
}

// The post's own limit is not the caller giving up: it is a failure and is counted.
TEST_F(AgentTest, APostThatRunsOutOfTimeIsAFailure) {
  Dashboard stalled;
  stalled.otherwise([](const ReceivedRequest&) { return Answer{.stall = true}; });
  Agent a = make(stalled.url());
  // Real time, because the fake clock drives only the loop's timers and not the limit on the post.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.Send(base::StopSignal()), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// A local server that never answers holds a report up only as long as its reader's own
// limit allows.
TEST_F(AgentTest, AHungReaderIsBoundedByItsOwnLimit) {
  HTTPServer hung([](const ReceivedRequest&, Connection& c) { c.stall(); });
  Dashboard dash;
  Agent a = make(dash.url());
  a.Collector.Ollama =
      std::make_shared<const collect::Ollama>(collect::Ollama{hung.url(), collect::NewAppClient()});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.Send(base::StopSignal()), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the reader's 2 s, not more";
  auto reqs = dash.requests();
  // The report still goes out, with the hung server described as unreachable.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("ollama":{"reachable":false,)"), std::string::npos)
      << reqs[0].body;
}

// Runs the loop on a task of its own for the length of a test.
class Running {
 public:
  // std::launch::async forces a thread; a deferred task would not start until someone waited for
  // it. The task uses `stop` through `this`, so `stop` must be constructed before done_, as the
  // order of the members ensures. The agent and the events are held by reference and must be
  // declared before this object.
  Running(Agent& a, Events& events)
      : done_(std::async(std::launch::async, [&a, &events, this] { a.Run(stop, events); })) {}
  // Ends the loop even when a failed ASSERT leaves the test early. Without the cancel, the wait
  // would block for as long as the loop runs.
  ~Running() {
    stop.cancel();
    done_.wait();
  }
  // Whether Run returned within `d` (real time).
  bool returnsWithin(std::chrono::milliseconds d) {
    return done_.wait_for(d) == std::future_status::ready;
  }
  base::StopSignal stop;

 private:
  std::future<void> done_;
};

// Run publishes its start first, with nothing accepted yet; a dashboard that can't be
// reached is trouble without a status.
TEST_F(AgentTest, RunPublishesItsStartAndUnreachableTrouble) {
  RefusingPort refusing;
  Agent a = make(refusing.url());
  std::mutex mu;
  std::vector<report::Health> published;
  // Called from the test's thread by Send and from the loop's thread by Run, so the list is
  // locked.
  a.Publish = [&](const report::Health& h) {
    std::lock_guard lock(mu);
    published.push_back(h);
  };
  a.wallClock = [] {
    return report::TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 12 / 29});
  };
  // Three failures, so the trouble is logged and published before Run begins. It becomes the first
  // entry and Run's start the second.
  for (int i = 0; i < 3; ++i) (void)a.Send(base::StopSignal());
  {
    // The inner block ends the loop before the list is read. The second timer shows that Run's
    // first report has finished; it fails with the trouble already logged and so publishes nothing
    // more.
    Events events(1);
    Running run(a, events);
    ASSERT_TRUE(clock->waitForTimers(2));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].trouble.value_or("").rfind("Can't reach the dashboard at ", 0), 0u);
  EXPECT_EQ(published[0].troubleSince, "2026-12-29T00:00:00Z");
  EXPECT_EQ(published[0].troubleStatus, std::nullopt);
  EXPECT_EQ(published[1].startedAt, "2026-12-29T00:00:00Z");
  EXPECT_EQ(published[1].acceptedAt, std::nullopt);
}

TEST_F(AgentTest, RunBacksOffAtTheDelaysSendGives) {
  Dashboard dash;
  dash.otherwise([](const ReceivedRequest&) { return Answer{500, ""}; });
  Agent a = make(dash.url());
  Events events(1);
  Running run(a, events);

  // The leading 0 s is the timer Run sets at its start, for a report at once. After that, entry i
  // is the delay set after report i.
  const std::vector<Duration> want{0s, 5s, 10s, 20s, 40s, 60s, 60s};
  for (std::size_t i = 1; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // Timer i + 1 is set once report i has been answered and handled, so from here the loop is
    // idle and its state can be compared.
    ASSERT_TRUE(clock->waitForTimers(i + 1));
    EXPECT_EQ(clock->delays()[i], want[i]);
    EXPECT_EQ(dash.requests().size(), i);
    // Not a moment early: the next report goes out when its whole delay has passed.
    clock->advance(want[i] - 1ms);
    // The timer must still be waiting 1 ms before its time; the last millisecond then releases it.
    EXPECT_EQ(clock->pending(), 1u);
    EXPECT_EQ(dash.requests().size(), i);
    clock->advance(1ms);
    ASSERT_TRUE(dash.waitForRequests(i + 1));
  }
  ASSERT_TRUE(clock->waitForTimers(want.size() + 1));
  ASSERT_TRUE(events.trySend(Event::Stop));
  EXPECT_TRUE(run.returnsWithin(10s));
  auto states = dash.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "stopping");
  // Seven running reports, one for each entry of `want`, and the stopping one.
  EXPECT_EQ(states.size(), want.size() + 1);
  // One warning after the third failure, and one for the refused stopping report.
  EXPECT_EQ(log->lines(),
            (std::vector<std::string>{"warning: Can't reach the dashboard at " + dash.url() +
                                          ": the dashboard answered 500: Internal Server Error",
                                      "warning: Couldn't tell the dashboard the agent is "
                                      "stopping: the dashboard answered 500: Internal Server "
                                      "Error"}));
}

TEST_F(AgentTest, RunSendsAgainAtOnceWithATokenFromPairing) {
  Dashboard dash;
  dash.otherwise([](const ReceivedRequest& r) {
    return r.header("Authorization") == "Bearer new" ? interval(30) : Answer{401, ""};
  });
  Agent a = make(dash.url());
  int reloads = 0;
  a.Reload = [&] {
    ++reloads;
    return std::string("new");
  };
  Events events(1);
  Running run(a, events);
  // The three timers are the start, the retry after the new token, and the wait after the accepted
  // report. The two of 0 s fire without the fake clock being advanced. Once the third is set the
  // loop is idle, so `reloads` can be read.
  ASSERT_TRUE(clock->waitForTimers(3));
  EXPECT_EQ(clock->delays(), (std::vector<Duration>{0s, 0s, 30s}));
  auto reqs = dash.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer new");
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"info: Using the token from pairing again.",
                                                    "info: Reporting every 30 s."}));
}

TEST_F(AgentTest, SleepStopsReportingUntilWake) {
  Dashboard dash;
  dash.otherwise([](const ReceivedRequest&) { return interval(60); });
  Agent a = make(dash.url());
  Events events(1);
  Running run(a, events);
  ASSERT_TRUE(clock->waitForTimers(2));
  EXPECT_EQ(clock->delays()[1], 60s);

  ASSERT_TRUE(events.trySend(Event::Sleep));
  ASSERT_TRUE(dash.waitForRequests(2));
  // The sleeping report stopped the timer, and nothing goes out while asleep.
  for (int i = 0; i < 200 && clock->pending() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock->pending(), 0u);
  // Far beyond the 60 s delay, so a timer left over from before the sleep would fire and send a
  // running report.
  clock->advance(1h);
  EXPECT_EQ(dash.states(), (std::vector<std::string>{"running", "sleeping"}));

  // Awake: a report at once, though the last delay was 60 s.
  ASSERT_TRUE(events.trySend(Event::Wake));
  ASSERT_TRUE(dash.waitForRequests(3));
  ASSERT_TRUE(clock->waitForTimers(4));
  // Sleep sets no timer. Wake sets one of 0 s, and the report after it sets the usual 60 s.
  EXPECT_EQ(clock->delays(), (std::vector<Duration>{0s, 60s, 0s, 60s}));
  EXPECT_EQ(dash.states(), (std::vector<std::string>{"running", "sleeping", "running"}));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"info: Reporting every 60 s."}));
}

TEST_F(AgentTest, WakeResetsTheFailureCount) {
  RefusingPort refusing;
  Agent a = make(refusing.url());
  Events events(1);
  Running run(a, events);
  ASSERT_TRUE(clock->waitForTimers(2));
  clock->advance(5s);
  ASSERT_TRUE(clock->waitForTimers(3));
  EXPECT_EQ(clock->delays()[2], 10s);
  ASSERT_TRUE(events.trySend(Event::Wake));
  // The fourth timer is the Wake's own, the fifth follows its failed report. Had the two earlier
  // failures still counted, the fifth would be 20 s.
  ASSERT_TRUE(clock->waitForTimers(5));
  // After the Wake's report at once, the back-off starts again from the first delay.
  EXPECT_EQ(clock->delays(), (std::vector<Duration>{0s, 5s, 10s, 0s, 5s}));
}

TEST_F(AgentTest, SleepCancelsTheReportInFlight) {
  Dashboard dash;
  // The running report stalls; so does the sleeping one, which gives up after 1.5 s.
  dash.otherwise([](const ReceivedRequest&) { return Answer{.stall = true}; });
  Agent a = make(dash.url());
  Events events(1);
  Running run(a, events);
  ASSERT_TRUE(dash.waitForRequests(1));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(events.trySend(Event::Sleep));
  ASSERT_TRUE(dash.waitForRequests(2));
  // The loop is back to waiting once the sleeping report gave up: a Stop is taken.
  ASSERT_TRUE(events.send(Event::Stop, base::StopSignal().withTimeout(10s)));
  EXPECT_TRUE(run.returnsWithin(10s));
  // Both last reports stall, so about 1.5 s and 3 s add up to 4.5 s. The lower bound leaves 100 ms
  // for timing differences.
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1400ms) << "the sleeping report waits up to 1.5 s";
  EXPECT_LT(took, 8s) << "1.5 s for sleeping and 3 s for stopping, not the post's 10 s";
  EXPECT_EQ(dash.states(), (std::vector<std::string>{"running", "sleeping", "stopping"}));
  // Neither the cancelled report nor the failed sleeping one is logged; the stopping one
  // is.
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning: Couldn't tell the dashboard the agent is stopping: ", 0), 0u)
      << lines[0];
}

TEST_F(AgentTest, StopSendsAStoppingReportAndReturns) {
  struct Case {
    const char* name;
    bool stallRunning;  // the Stop comes while a report is in flight
    Answer last;
    bool warns;
  } cases[] = {
      {"while waiting", false, {}, false},
      {"while a report is in flight", true, {}, false},
      {"the dashboard refuses it", false, {500, ""}, true},
      {"the dashboard stalls", true, {.stall = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard dash;
    // The first answer goes to the running report and the second to the stopping one. A stalled
    // first answer keeps the report in flight until the Stop cancels it.
    dash.script({c.stallRunning ? Answer{.stall = true} : interval(60), c.last});
    log = std::make_shared<Recorder>();
    clock = std::make_shared<test::FakeClock>();
    Agent a = make(dash.url());
    Events events(1);
    Running run(a, events);
    ASSERT_TRUE(dash.waitForRequests(1));
    if (!c.stallRunning) {
      // The second timer shows that the first report has been accepted and its line logged, so the
      // Stop finds the loop waiting.
      ASSERT_TRUE(clock->waitForTimers(2));
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(events.trySend(Event::Stop));
    EXPECT_TRUE(run.returnsWithin(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "3 s for the last report";
    EXPECT_EQ(dash.states(), (std::vector<std::string>{"running", "stopping"}));
    auto lines = log->lines();
    // The first report was accepted before the stop only when it wasn't held up.
    if (!c.stallRunning) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], "info: Reporting every 60 s.");
      // Taken off so that the checks below hold alike for the cases with and without an accepted
      // report.
      lines.erase(lines.begin());
    }
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("warning: Couldn't tell the dashboard the agent is stopping: ", 0),
                0u)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// Stop while a report waits on a hung server: the report is given up, and the stopping
// report, which reads no server, is not held up by it.
TEST_F(AgentTest, StopWhileAReaderHangs) {
  HTTPServer hung([](const ReceivedRequest&, Connection& c) { c.stall(); });
  Dashboard dash;
  Agent a = make(dash.url());
  a.Collector.Ollama =
      std::make_shared<const collect::Ollama>(collect::Ollama{hung.url(), collect::NewAppClient()});
  Events events(1);
  Running run(a, events);
  // Waits on the hung server, since the report is still being collected and hasn't reached the
  // dashboard. The Stop has to come within the reader's own 2 s limit, or the running report would
  // go out first.
  ASSERT_TRUE(hung.waitForRequests(1, 20s));
  ASSERT_TRUE(events.trySend(Event::Stop));
  EXPECT_TRUE(run.returnsWithin(10s));
  EXPECT_EQ(dash.states(), (std::vector<std::string>{"stopping"}));
  auto reqs = dash.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // null means the server wasn't read at all; a reader that had tried and failed would have
  // written an object with reachable false.
  EXPECT_NE(reqs[0].body.find(R"("ollama":null)"), std::string::npos) << reqs[0].body;
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(AgentTest, TheEndOfTheStopSignalEndsRunWithNoFinalReport) {
  Dashboard dash;
  dash.otherwise([](const ReceivedRequest&) { return Answer{.stall = true}; });
  Agent a = make(dash.url());
  Events events(1);
  Running run(a, events);
  ASSERT_TRUE(dash.waitForRequests(1));
  // Ends the signal instead of sending an event. The count of one request below is the stalled
  // report, with no stopping report after it.
  run.stop.cancel();
  EXPECT_TRUE(run.returnsWithin(5s));
  EXPECT_EQ(dash.requests().size(), 1u);
  EXPECT_TRUE(log->lines().empty());
}

// The loop with the system's timers: the dashboard's pace is kept, counted from the end
// of each report.
TEST_F(AgentTest, RunsForRealAtTheDashboardsPace) {
  Dashboard dash;
  dash.otherwise([](const ReceivedRequest&) { return interval(1); });  // held to 2 s
  Agent a = make(dash.url());
  a.clock = nullptr;
  Events events(1);
  Running run(a, events);
  ASSERT_TRUE(dash.waitForRequests(1));
  // Taken when the test notices the first request, which may be slightly after it arrived. The
  // measured gap can therefore fall a little short of 2 s, and the check allows 100 ms for that.
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(dash.waitForRequests(2));
  auto gap = std::chrono::steady_clock::now() - first;
  EXPECT_GE(gap, 1900ms);
  ASSERT_TRUE(events.trySend(Event::Stop));
  EXPECT_TRUE(run.returnsWithin(10s));
  auto states = dash.states();
  // At least three, because another running report may go out before the Stop is taken.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.back(), "stopping");
  auto reqs = dash.requests();
  EXPECT_EQ(reqs[0].target, "/api/agents/report");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old");
  EXPECT_NE(reqs[0].body.find(R"("hostname":"test-pc")"), std::string::npos) << reqs[0].body;
}

// With the system's clock the loop waits for the time by itself: an event still ends
// that wait, and what it asks for replaces the time waited for.
TEST_F(AgentTest, RunsForRealWakeAndSleepReplaceTheWait) {
  Dashboard dash;
  dash.otherwise([](const ReceivedRequest&) { return interval(60); });
  Agent a = make(dash.url());
  a.clock = nullptr;
  Events events(1);
  Running run(a, events);
  ASSERT_TRUE(dash.waitForRequests(1));
  ASSERT_TRUE(events.trySend(Event::Wake));
  // waitForRequests gives up after 20 s, well before the 60 s interval, so success means that the
  // Wake cut the wait short.
  ASSERT_TRUE(dash.waitForRequests(2)) << "a report at once, not after 60 s";
  // Waits up to 10 s for room in the queue, as the event before may not have been taken yet;
  // trySend could fail here.
  ASSERT_TRUE(events.send(Event::Sleep, base::StopSignal().withTimeout(10s)));
  ASSERT_TRUE(dash.waitForRequests(3));
  ASSERT_TRUE(events.send(Event::Stop, base::StopSignal().withTimeout(10s)));
  EXPECT_TRUE(run.returnsWithin(10s));
  EXPECT_EQ(dash.states(),
            (std::vector<std::string>{"running", "running", "sleeping", "stopping"}));
}

}  // namespace
}  // namespace vintrel::agent
