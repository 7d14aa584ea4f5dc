#include "cmd/vintrel-agent/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "cmd/vintrel-agent/fake_platform_test.h"
#include "cmd/vintrel-agent/sleep.h"
#include "internal/config/config.h"
#include "internal/config/testdir.h"
#include "tests/support/http_server.h"

namespace vintrel::cmd {
namespace {

using namespace std::chrono_literals;
using vintrel::test::Connection;
using vintrel::test::HTTPServer;
using vintrel::test::ReceivedRequest;

// The log lines written, without their time of day ("14:03:09 ").
std::vector<std::string> lines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    // A last line without a newline runs to the end of the text, and at then passes the end and
    // stops the loop.
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(at, end - at);
    EXPECT_GE(line.size(), 9u);
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[8], ' ');
    // The time takes 8 characters and the space one, so "14:03:09 Stopped." becomes "Stopped.".
    out.push_back(line.size() >= 9 ? line.substr(9) : line);
    at = end + 1;
  }
  return out;
}

bool has(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

class RunCommand : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so path is set. dir has to stay
  // declared before path, which is made from it.
  RunCommand() { f.env["VINTREL_AGENT_CONFIG"] = path; }

  void save(const std::string& dashboard, const std::string& token) {
    // The quotes in the name make the start message show that it escapes them.
    config::Config c{.dashboard = dashboard, .token = token, .name = "Lab \"PC\""};
    ASSERT_TRUE(config::Save(path, c));
  }
  // Runs `run` on a task of its own.
  std::future<int> start() {
    // The async policy forces a thread; a deferred task would not begin until the test waited for
    // it, and no request would ever arrive.
    return std::async(std::launch::async, [this] {
      auto p = f.platform();
      return dispatch({"run"}, p);
    });
  }
  // Presses Ctrl+C once the command watches for it.
  void interrupt() {
    // A press counts only once the command has set its watch; until then the fake returns false.
    // 5000 tries with 1 ms between them give it at least 5 seconds, after which this returns
    // without a press.
    for (int i = 0; i < 5000 && !f.interrupt(); ++i) std::this_thread::sleep_for(1ms);
  }

  config::TestDir dir;
  std::string path = dir.path("config.json");
  FakePlatform f;
};

// No configuration is saved here, so loading it fails before a loop or a Ctrl+C watch exists.
TEST_F(RunCommand, NotPairedSendsNothing) {
  auto p = f.platform();
  EXPECT_EQ(dispatch({"run"}, p), 1);
  EXPECT_EQ(f.err,
            "error: this PC isn't paired yet: run vintrel-agent pair <dashboard> <code> first\n");
  EXPECT_FALSE(f.interrupt()) << "no loop was started";
}

// Ctrl+C during a report: that report is given up, the stopping report goes out, and
// the command ends well. Further presses meanwhile are absorbed.
TEST_F(RunCommand, CtrlCSendsTheStoppingReportAndEnds) {
  HTTPServer dash([](const ReceivedRequest& r, Connection& c) {
    // The running report is left unanswered, so the press arrives while it is still in flight.
    // Only the stopping report gets a 200.
    if (has(r.body, R"("state":"running")")) {
      c.stall();
      return;
    }
    c.respond(200, R"({"ok":true,"intervalSeconds":30})");
  });
  save(dash.url(), "tok");
  auto done = start();
  ASSERT_TRUE(dash.waitForRequests(1, 20s));
  interrupt();
  // A second press, after the one interrupt() got through. It must find the watch still in place,
  // and the exit code and request count below show that it changed nothing.
  ASSERT_TRUE(f.interrupt());
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);

  auto reqs = dash.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/api/agents/report");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
  EXPECT_TRUE(has(reqs[1].body, R"("state":"stopping")")) << reqs[1].body;
  // Neither server is watched: both are null, even in a running report.
  EXPECT_TRUE(has(reqs[0].body, R"("ollama":null,"comfy":null)")) << reqs[0].body;
  EXPECT_TRUE(has(reqs[0].body, R"("agent":{"version":"0.3.0"})")) << reqs[0].body;

  auto got = lines(f.err);
  ASSERT_GE(got.size(), 2u) << f.err;
  // Without GPU readings the reason comes first (on this machine there may be none).
  std::size_t start = 0;
  if (got[0].starts_with("warning: No GPU readings: ")) {
    start = 1;
    EXPECT_TRUE(has(reqs[1].body, R"("gpus":[])")) << reqs[1].body;
  }
  // From start on the match is exact, so any extra log line, such as one about the abandoned
  // report, fails the test.
  EXPECT_EQ(std::vector<std::string>(got.begin() + start, got.end()),
            (std::vector<std::string>{
                "Vintrel agent 0.3.0 reporting to " + dash.url() + " as \"Lab \\\"PC\\\"\".",
                "Stopped."}));
  EXPECT_EQ(f.out, "");
}

// The machine's sleep: the sleeping report goes out before it sleeps (the watch holds the
// machine meanwhile), no report while it sleeps, and reports again at once on waking.
TEST_F(RunCommand, SleepsAndWakesWithTheMachine) {
  HTTPServer dash([](const ReceivedRequest&, Connection& c) {
    c.respond(200, R"({"ok":true,"intervalSeconds":300})");
  });
  save(dash.url(), "tok");
  struct Held final : SleepWatch {};
  std::promise<SleepEvents> watched;
  auto done = std::async(std::launch::async, [&] {
    auto p = f.platform();
    p.sleeps = [&](SleepEvents e) -> std::unique_ptr<SleepWatch> {
      watched.set_value(std::move(e));
      return std::make_unique<Held>();
    };
    return dispatch({"run"}, p);
  });
  auto watch = watched.get_future();
  ASSERT_EQ(watch.wait_for(20s), std::future_status::ready);
  SleepEvents events = watch.get();
  ASSERT_TRUE(dash.waitForRequests(1, 20s));
  events.onSleep();
  ASSERT_TRUE(dash.waitForRequests(2, 20s));
  EXPECT_TRUE(has(dash.requests()[1].body, R"("state":"sleeping")")) << dash.requests()[1].body;
  events.onWake();
  ASSERT_TRUE(dash.waitForRequests(3, 20s));
  EXPECT_TRUE(has(dash.requests()[2].body, R"("state":"running")")) << dash.requests()[2].body;
  interrupt();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  auto reqs = dash.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(has(reqs[3].body, R"("state":"stopping")")) << reqs[3].body;
}

// With the service reporting as well, a warning says so; the first accepted report is
// told once, with the interval the dashboard set.
TEST_F(RunCommand, WarnsOfASecondReporterAndTellsTheFirstAcceptedReport) {
  HTTPServer dash([](const ReceivedRequest&, Connection& c) {
    c.respond(200, R"({"ok":true,"intervalSeconds":30})");
  });
  save(dash.url(), "tok");
  auto done = std::async(std::launch::async, [this] {
    auto p = f.platform();
    return runConsole(p, [] { return service::State::Running; }).has_value();
  });
  ASSERT_TRUE(dash.waitForRequests(1, 20s));
  auto told = [this] {
    std::lock_guard lock(f.mu);
    return f.err.find("Reporting every") != std::string::npos;
  };
  for (int i = 0; i < 2000 && !told(); ++i) std::this_thread::sleep_for(5ms);
  interrupt();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  auto got = lines(f.err);
  if (!got.empty() && got[0].starts_with("warning: No GPU readings: ")) got.erase(got.begin());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Vintrel agent 0.3.0 reporting to " + dash.url() + " as \"Lab \\\"PC\\\"\".",
                     "warning: The service reports for this PC too, so two reporters now send for "
                     "it. Stop one: the tray icon's Stop reporting, or Ctrl+C here.",
                     "Reporting every 30 s.", "Stopped."}));
}

// A new pairing while it runs: the next refusal of the old token takes the new one from
// the file, without a restart.
TEST_F(RunCommand, TakesTheTokenOfANewPairing) {
  HTTPServer dash([this](const ReceivedRequest& r, Connection& c) {
    if (r.header("Authorization") == "Bearer new") {
      c.respond(200, R"({"ok":true,"intervalSeconds":30})");
      return;
    }
    save("http://127.0.0.1:1", "new");  // the PC was paired again meanwhile
    c.respond(401, R"({"error":"unknown token"})");
  });
  save(dash.url(), "old");
  auto done = start();
  ASSERT_TRUE(dash.waitForRequests(2, 20s));
  interrupt();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  auto reqs = dash.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer new");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer new");
  EXPECT_TRUE(has(reqs[2].body, R"("state":"stopping")"));
  auto got = lines(f.err);
  // The report with the new token may or may not have been answered before Ctrl+C.
  std::erase(got, "Reporting every 30 s.");
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 2], "Using the token from pairing again.");
  EXPECT_EQ(got.back(), "Stopped.");
}

// The dashboard's first request is a running report and its second the stopping one. Ollama's
// requests go to a server of their own and don't disturb that count.
TEST_F(RunCommand, WatchedServersAreReadInRunningReportsOnly) {
  HTTPServer ollama([](const ReceivedRequest& r, Connection& c) {
    if (r.target == "/api/version") {
      c.respond(200, R"({"version":"0.5.7"})");
    } else {
      c.respond(200, R"({"models":[]})");
    }
  });
  HTTPServer dash([](const ReceivedRequest&, Connection& c) {
    c.respond(200, R"({"ok":true,"intervalSeconds":30})");
  });
  // comfy stays empty, so no reader is made for it and its part of the report is null.
  config::Config c{.dashboard = dash.url(), .token = "tok", .name = "pc", .ollama = ollama.url()};
  ASSERT_TRUE(config::Save(path, c));
  auto done = start();
  ASSERT_TRUE(dash.waitForRequests(1, 20s));
  interrupt();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  auto reqs = dash.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(has(reqs[0].body, R"("ollama":{"reachable":true,)")) << reqs[0].body;
  EXPECT_TRUE(has(reqs[0].body, R"("comfy":null)")) << reqs[0].body;
  // Ollama is still watched and answering here, but the stopping report leaves it out.
  EXPECT_TRUE(has(reqs[1].body, R"("ollama":null,"comfy":null)")) << reqs[1].body;
}

}  // namespace
}  // namespace vintrel::cmd
