/*
 * Checks what the status command prints, from single numbers up to whole screens and the JSON
 * object. The first tests and the one on the reports line hand tables of input straight to the
 * formatting functions. The Status fixture runs status itself over a FakePlatform and a
 * StatusSystem whose hooks SetUp replaces, so the clock, the service state, the release check and
 * the readings are fixed by the test. Those hooks write to one shared Log, which lets a test check
 * the order of the calls. A test that expects a screen must save a config file before it calls
 * status.
 */
#include "cmd/vintrel-agent/status.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cmd/vintrel-agent/fake_platform_test.h"
#include "internal/config/config.h"
#include "internal/config/testdir.h"

namespace vintrel::cmd {
namespace {

using namespace std::chrono_literals;

// A half goes to the even neighbour: 12.5 gives 12 but 13.5 gives 14, and both 1.5 and 2.5 give 2.
// A small negative load such as -0.2 must print without a minus sign. A missing value and a NaN
// both become the dash, so neither can pass for a real 0%.
TEST(StatusNumbers, PercentRoundsHalvesToEven) {
  struct Case {
    std::optional<double> v;
    std::string want;
  } cases[] = {
      {12.5, "12%"},
      {13.5, "14%"},
      {0.0, "0%"},
      {0.5, "0%"},
      {1.5, "2%"},
      {2.5, "2%"},
      {99.5, "100%"},
      {12.4999, "12%"},
      {12.5001, "13%"},
      {100.0, "100%"},
      {-0.2, "0%"},
      {std::nullopt, "\u2014"},
      {std::numeric_limits<double>::quiet_NaN(), "\u2014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(percentText(c.v), c.want);
  }
}

// The limits are tested from both sides. 0.0001 has exponent -4 and stays plain while 0.00009 has
// -5 and becomes 9e-05; 999999 has exponent 5 and stays plain while 1000000 has 6 and becomes
// 1e+06. The digits are the fewest that read back as the same double, which for a third takes
// sixteen.
TEST(StatusNumbers, PlainNumberIsShortestWithExponentOutsideMinus4To5) {
  struct Case {
    std::optional<double> v;
    std::string want;
  } cases[] = {
      {65.0, "65"},
      {123.45, "123.45"},
      {0.1, "0.1"},
      {0.0, "0"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00009, "9e-05"},
      {999999.0, "999999"},
      {100000.0, "100000"},
      {1000000.0, "1e+06"},
      {1500000.0, "1.5e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e-300, "1e-300"},
      {-3.25, "-3.25"},
      {-1500000.0, "-1.5e+06"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::nullopt, "\u2014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(plainNumber(c.v), c.want);
  }
}

TEST(StatusVersion, UpdateNote) {
  auto rel = [](std::string v) {
    release::Release r;
    r.Version = v;
    r.Tag = "v" + v;
    return base::Result<release::Release>(r);
  };
  struct Case {
    std::string name;
    base::Result<release::Release> latest;
    std::string want;
  } cases[] = {
      {"newer", rel("0.4.0"), " (0.4.0 is available: vintrel-agent update)"},
      {"newer patch", rel("0.3.1"), " (0.3.1 is available: vintrel-agent update)"},
      {"equal", rel("0.3.0"), " (up to date)"},
      {"older", rel("0.2.9"), " (up to date)"},
      {"pre-release of the running one", rel("0.3.0-rc.1"), " (up to date)"},
      {"not a version", rel("latest"), " (up to date)"},
      {"failed", base::fail("couldn't reach http://127.0.0.1:9/x: connection refused"),
       " (couldn't check for updates: couldn't reach http://127.0.0.1:9/x: connection refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updateNote("0.3.0", c.latest), c.want);
  }
}

// The readings are passed on as optionals, so nullopt leaves that reading absent in the report,
// which is not the same as a reading of zero.
report::GPU gpu(std::int64_t index, std::string name, std::optional<double> load,
                std::optional<double> temp, std::optional<double> power) {
  report::GPU g;
  g.index = index;
  g.name = std::move(name);
  g.loadPercent = load;
  g.temperatureC = temp;
  g.powerWatts = power;
  return g;
}

TEST(StatusReading, Lines) {
  report::Report base;
  base.host.hostname = "LAB-PC";
  base.host.os = "Windows 11 Pro";
  // A half on purpose: it prints as 12%, so these lines also show that the load goes through the
  // rounding to even.
  base.host.cpuPercent = 12.5;

  report::Ollama ollama;
  ollama.reachable = true;
  ollama.version = "0.5.7";
  // Only the number of entries reaches the line, so default ones will do here and for the running
  // list below.
  ollama.loaded.resize(1);
  report::Comfy comfy;
  comfy.reachable = true;
  comfy.version = "0.3.10";
  comfy.running.resize(2);
  comfy.pending = 3;
  report::Ollama ollamaDown;
  // reachable keeps its default here. The rows that expect "not answering" depend on that default
  // being false.
  ollamaDown.error = "connection refused";
  report::Comfy comfyDown;
  comfyDown.error = "timed out";

  struct Case {
    std::string name;
    // Some of these lambdas hold references to the servers declared above, so they may be called
    // only while this test's locals live.
    std::function<void(report::Report&)> change;
    // Set, it adds the line that says why there are no GPU readings. Unset with an empty GPU list,
    // the screen says nothing about GPUs, as in the first row.
    std::optional<base::Error> noGPUs;
    std::string want;
  } cases[] = {
      {"host only", [](report::Report&) {}, std::nullopt,
       "  LAB-PC \u00B7 Windows 11 Pro \u00B7 CPU 12%\n"},
      {"host without OS or load",
       [](report::Report& r) {
         // A missing reading keeps its place in the line as a dash; the fields after it don't move
         // up.
         r.host.os.reset();
         r.host.cpuPercent.reset();
       },
       std::nullopt, "  LAB-PC \u00B7 \u2014 \u00B7 CPU \u2014\n"},
      {"no GPU readings", [](report::Report&) {}, base::fail("no NVIDIA driver and no GPU").error(),
       "  LAB-PC \u00B7 Windows 11 Pro \u00B7 CPU 12%\n  No GPU readings: no NVIDIA driver and no "
       "GPU\n"},
      {"GPUs in the report's order",
       [](report::Report& r) {
         // Index 1 comes before index 0 so that sorting by index would fail the row. The second
         // GPU has no readings at all, yet keeps its line and its units.
         r.gpus = {gpu(1, "RTX 4090", 13.5, 65, 123.45),
                   gpu(0, "Arc A770", std::nullopt, std::nullopt, std::nullopt)};
       },
       std::nullopt,
       "  LAB-PC \u00B7 Windows 11 Pro \u00B7 CPU 12%\n"
       "  GPU 1: RTX 4090 \u00B7 load 14% \u00B7 65 \u00B0C \u00B7 123.45 W\n"
       "  GPU 0: Arc A770 \u00B7 load \u2014 \u00B7 \u2014 \u00B0C \u00B7 \u2014 W\n"},
      {"servers answering",
       [&](report::Report& r) {
         r.ollama = ollama;
         r.comfy = comfy;
       },
       std::nullopt,
       "  LAB-PC \u00B7 Windows 11 Pro \u00B7 CPU 12%\n  Ollama 0.5.7: 1 models loaded\n"
       "  ComfyUI 0.3.10: 2 running, 3 waiting\n"},
      {"servers answering without versions",
       [&](report::Report& r) {
         r.ollama = ollama;
         // Without a version the server still counts as answering, and an empty list prints as 0
         // models instead of dropping the line.
         r.ollama->version.reset();
         r.ollama->loaded.clear();
         r.comfy = comfy;
         r.comfy->version.reset();
       },
       std::nullopt,
       "  LAB-PC \u00B7 Windows 11 Pro \u00B7 CPU 12%\n  Ollama \u2014: 0 models loaded\n"
       "  ComfyUI \u2014: 2 running, 3 waiting\n"},
      {"servers not answering",
       [&](report::Report& r) {
         r.ollama = ollamaDown;
         r.comfy = comfyDown;
       },
       std::nullopt,
       "  LAB-PC \u00B7 Windows 11 Pro \u00B7 CPU 12%\n"
       "  Ollama: not answering (connection refused)\n  ComfyUI: not answering (timed out)\n"},
      {"not answering without an error text",
       [&](report::Report& r) {
         // A server that is present but unreachable gets a line even with no error text. It is the
         // absent optional, as in the first row, that prints nothing.
         r.ollama = report::Ollama{};
         r.comfy = report::Comfy{};
       },
       std::nullopt,
       "  LAB-PC \u00B7 Windows 11 Pro \u00B7 CPU 12%\n"
       "  Ollama: not answering (\u2014)\n  ComfyUI: not answering (\u2014)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy, so a reset in one can't leak into the next.
    report::Report r = base;
    c.change(r);
    EXPECT_EQ(readingLines(r, c.noGPUs), c.want);
  }
}

// A host reader whose load is the number of the reading, so the printed report shows
// which gathering it came from; the log records the order of reads and pauses.
struct Log {
  std::vector<std::string> events;
};
// The count belongs to the instance, and the readers hook makes a new one on each call, so the
// first reading through a new collector is 1 and the second 2. The operating system is left unset
// and shows as a dash.
class CountingHost final : public collect::Host {
 public:
  explicit CountingHost(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  report::Host Read() override {
    log_->events.push_back("host");
    report::Host h;
    h.hostname = "LAB-PC";
    h.cpuPercent = static_cast<double>(++reads_);
    return h;
  }

 private:
  // Shared with the fixture, so the events outlive the collector that holds this reader.
  std::shared_ptr<Log> log_;
  int reads_ = 0;
};
// Reads an empty list, so the screen has to fall back on the reason in noGPUs. Close records
// nothing: the "close" event in the log comes from the closeGPUs hook.
class NoGPUs final : public collect::GPUs {
 public:
  void Close() override {}
  std::vector<report::GPU> Read() override { return {}; }
};

// Gives each test its own config path, fake platform and log. The hooks capture the fixture and
// read its members when they are called, so a test may still set health or replace a hook between
// SetUp and its call to status.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.path("agent.json");
    // Sends the agent to the test's own file, the same one that the tests save and load directly
    // through path.
    fake.env["VINTREL_AGENT_CONFIG"] = path;
    sys.serviceState = [] { return service::State::NotInstalled; };
    sys.latest = [this](const base::StopSignal& stop) -> base::Result<release::Release> {
      log->events.push_back("latest");
      // The time left is taken at the moment of the call, so a test can check that the release
      // check runs under a deadline. The hook then fails, which also shows that a failed check
      // doesn't stop the screen.
      limit = stop.remaining();
      return base::fail("couldn't reach the release server");
    };
    sys.readers = [this](const config::Config& c) {
      // Keeps a copy of the settings that status passed on, for the test to look at after the run.
      seen = c;
      Readers r;
      r.collector.Version = "0.3.0";
      r.collector.Host = std::make_shared<CountingHost>(log);
      r.collector.GPUs = std::make_shared<NoGPUs>();
      r.closeGPUs = [this] { log->events.push_back("close"); };
      r.noGPUs = base::fail("no GPU found").error();
      return r;
    };
    // Records the pause without waiting, in milliseconds: one second is logged as "sleep 1000".
    sys.sleep = [this](std::chrono::milliseconds d) {
      log->events.push_back("sleep " + std::to_string(d.count()));
    };
    sys.health = [this] { return health; };
    sys.now = [] { return at(14, 2, 30); };
    // Treats UTC as local time, so the hours in the expected text don't depend on the time zone of
    // the machine that runs the tests. The cast brings the report's time point to the system
    // clock's own precision first.
    sys.local = [](report::TimePoint t) {
      return logx::utcTimeOfDay(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
    };
  }
  // Saves the smallest settings the tests need. ollama and comfy stay unset, which the JSON test
  // expects to see as null.
  void paired() {
    config::Config c;
    c.dashboard = "https://dash.example.com";
    c.token = "dd_0123456789abcdef_tok";
    c.name = "Lab PC";
    ASSERT_TRUE(config::Save(path, c));
  }
  // A moment on one fixed day, in UTC. The published times in the tests use the same day, so their
  // ages can be worked out by hand.
  static report::TimePoint at(int h, int m, int sec) {
    return report::TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 12 / 29}) +
           std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
  }

  config::TestDir dir;
  std::string path;
  FakePlatform fake;
  StatusSystem sys;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // Empty until the readers hook has run, so its being set also proves that the hook was called.
  std::optional<config::Config> seen;
  std::optional<std::chrono::nanoseconds> limit;
  // Unset means that the service has published nothing.
  std::optional<report::Health> health;
};

// Nothing is saved at the path, so loading the settings fails. status must hand back that same
// error before it prints a line, asks for the release or takes a reading, hence the empty log.
TEST_F(Status, NotPairedWritesOnlyTheError) {
  Platform p = fake.platform();
  auto r = status(p, {}, sys);
  ASSERT_FALSE(r);
  // The expected text comes from the loader itself, so a change in its wording doesn't break this
  // test.
  auto direct = config::Load(path);
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error().text(), direct.error().text());
  EXPECT_EQ(fake.out, "");
  EXPECT_TRUE(log->events.empty());
}

TEST_F(Status, ScreenInOrderWithTheSecondGathering) {
  config::Config c;
  c.dashboard = "https://dash.example.com";
  c.token = "dd_0123456789abcdef_tok";
  c.name = "Lab PC";
  c.ollama = "";
  c.comfy = "";
  ASSERT_TRUE(config::Save(path, c));
  Platform p = fake.platform();
  ASSERT_TRUE(status(p, {}, sys));
  // CPU 2% is the host reader's second reading; 1% would mean that the first gathering was
  // printed.
  EXPECT_EQ(fake.out,
            "Dashboard: https://dash.example.com\nName there: Lab PC\nOllama: off\nComfyUI: off\n"
            "Service: not installed\n"
            "Reports: none: the service isn't installed.\n"
            "Version: 0.3.0 (couldn't check for updates: couldn't reach the release server)\n"
            "\nReading now:\n"
            "  LAB-PC \u00B7 \u2014 \u00B7 CPU 2%\n"
            "  No GPU readings: no GPU found\n");
  EXPECT_EQ(fake.err, "");
  // The release check first, then two gatherings a second apart, then the close.
  EXPECT_EQ(log->events,
            (std::vector<std::string>{"latest", "host", "sleep 1000", "host", "close"}));
  ASSERT_TRUE(limit);
  // A little of the ten seconds has already gone when the hook looks, so the limit is checked as a
  // range: more than 9 s and at most 10 s.
  EXPECT_GT(*limit, 9s);
  EXPECT_LE(*limit, 10s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->token, c.token);
  // Nothing was written back.
  auto after = config::Load(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->token, c.token);
}

// The line on the service's reports, for each thing it can have published.
TEST(ReportsLine, SaysHowTheReportsFare) {
  auto t = [](int h, int m, int sec) {
    return report::TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 12 / 29}) +
           std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
  };
  const report::TimePoint now = t(14, 2, 30);
  // Builds what a running service publishes. A status code given last marks a refusal by the
  // dashboard, which the line calls "refused"; trouble without one is called "failing".
  auto health = [](std::optional<std::string> accepted, std::optional<std::int64_t> every,
                   std::optional<std::string> trouble = std::nullopt,
                   std::optional<std::string> since = std::nullopt,
                   std::optional<int> status = std::nullopt) {
    report::Health h;
    h.startedAt = "2026-12-29T13:00:00Z";
    h.acceptedAt = std::move(accepted);
    h.intervalSeconds = every;
    h.trouble = std::move(trouble);
    h.troubleSince = std::move(since);
    h.troubleStatus = status;
    return h;
  };
  const std::string revoked =
      "The dashboard doesn't know this PC's token. Make a new pairing code on the dashboard's "
      "AI machines page, then run vintrel-agent pair again.";
  // A start that failed has a start time and an error but no accepted report. The line takes its
  // 13:58 from startedAt.
  report::Health failedStart;
  failedStart.startedAt = "2026-12-29T13:58:00Z";
  failedStart.startError =
      "this PC isn't paired yet: run vintrel-agent pair <dashboard> <code> first";
  using service::State;
  // Ages count from now, 14:02:30. A report accepted at 14:02:26 is 4 s old, one at 13:52:26 is 10
  // min 4 s old and prints as 10 min, and one at 14:05:00 lies ahead and prints as "just now".
  // Trouble is shown in place of an earlier acceptance, and clock times drop their seconds, so
  // 14:00:10 prints as 14:00. A time from another day also gets its date.
  struct Case {
    const char* name;
    State state;
    std::optional<report::Health> health;
    std::string want;
  } cases[] = {
      {"accepted", State::Running, health("2026-12-29T14:02:26Z", 10),
       "Reports: accepted 4 s ago, every 10 s.\n"},
      {"accepted minutes ago", State::Running, health("2026-12-29T13:52:26Z", 300),
       "Reports: accepted 10 min ago, every 300 s.\n"},
      {"a clock set back", State::Running, health("2026-12-29T14:05:00Z", 10),
       "Reports: accepted just now, every 10 s.\n"},
      {"refused", State::Running,
       health("2026-12-29T13:59:00Z", 10, revoked, "2026-12-29T14:00:10Z", 401),
       "Reports: refused since 14:00: " + revoked + "\n"},
      {"the dashboard not reached", State::Running,
       health(std::nullopt, std::nullopt,
              "Can't reach the dashboard at https://d.example.com: timed out",
              "2026-12-29T13:01:00Z"),
       "Reports: failing since 13:01: Can't reach the dashboard at https://d.example.com: timed "
       "out\n"},
      // The trouble text carries what the dashboard answered: it can't act on the console.
      {"a dashboard's answer with escapes", State::Running,
       health(std::nullopt, std::nullopt, "The dashboard answered 400: \x1b[2J\nReports: ok",
              "2026-12-29T13:01:00Z", 400),
       "Reports: refused since 13:01: The dashboard answered 400: \\x1b[2J\\nReports: ok\n"},
      {"started, not reported yet", State::Running, health(std::nullopt, std::nullopt),
       "Reports: the service hasn't reported yet.\n"},
      {"nothing published", State::Running, std::nullopt,
       "Reports: the service hasn't reported yet.\n"},
      {"stopped after reports", State::Stopped, health("2026-12-29T14:01:00Z", 10),
       "Reports: none now (the service is stopped); when it last ran, the last was accepted at "
       "14:01, every 10 s.\n"},
      {"stopped a day ago", State::Stopped, health("2026-12-28T09:15:00Z", 10),
       "Reports: none now (the service is stopped); when it last ran, the last was accepted at "
       "09:15 on 2026-12-28, every 10 s.\n"},
      {"stopped in trouble", State::Stopped,
       health(std::nullopt, std::nullopt, revoked, "2026-12-29T14:00:10Z", 401),
       "Reports: none now (the service is stopped); when it last ran, reports were refused since "
       "14:00: " +
           revoked + "\n"},
      {"couldn't start", State::Stopped, failedStart,
       "Reports: none now (the service is stopped); it couldn't start at 13:58: this PC isn't "
       "paired yet: run vintrel-agent pair <dashboard> <code> first\n"},
      {"stopped, nothing published", State::Stopped, std::nullopt,
       "Reports: none now (the service is stopped).\n"},
      {"not installed", State::NotInstalled, std::nullopt,
       "Reports: none: the service isn't installed.\n"},
  };
  auto utc = [](report::TimePoint p) {
    return logx::utcTimeOfDay(std::chrono::time_point_cast<std::chrono::system_clock::duration>(p));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock and the conversion to local time are passed in, so the result depends on the row
    // alone.
    EXPECT_EQ(reportsLine(c.state, c.health, now, utc), c.want);
  }
}

// With --json: one object, the settings without the token, the service, the release
// check, the health and the readings; nothing else is written.
TEST_F(Status, JSONIsOneObjectWithoutTheToken) {
  paired();
  sys.serviceState = [] { return service::State::Running; };
  health = report::Health{};
  // The other fields of the health stay unset, and the object must still list them, each as null.
  health->acceptedAt = "2026-12-29T14:02:26Z";
  health->intervalSeconds = 10;
  Platform p = fake.platform();
  ASSERT_TRUE(status(p, {"--json"}, sys));
  EXPECT_EQ(fake.err, "");
  EXPECT_EQ(fake.out.find("dd_0123456789abcdef_tok"), std::string::npos);
  // The first newline is also the last character, so the output is one line and ends with a
  // newline.
  EXPECT_EQ(fake.out.find('\n'), fake.out.size() - 1) << "one line";
  // The comparison stops just before the value of sentAt. What follows is checked by searching for
  // pieces of it.
  const std::string head =
      R"({"settings":{"dashboard":"https://dash.example.com","name":"Lab PC","ollama":null,)"
      R"("comfy":null},"service":"running","version":"0.3.0","release":{"latest":null,)"
      R"("newer":false,"error":"couldn't reach the release server"},"health":)"
      R"({"startedAt":null,"acceptedAt":"2026-12-29T14:02:26Z","intervalSeconds":10,)"
      R"("trouble":null,"troubleSince":null,"troubleStatus":null,"startError":null},)"
      R"("noGPUs":"no GPU found","readings":{"v":1,"state":"running","sentAt":")";
  EXPECT_EQ(fake.out.substr(0, head.size()), head);
  EXPECT_NE(fake.out.find(R"("host":{"hostname":"LAB-PC")"), std::string::npos) << fake.out;
  EXPECT_NE(fake.out.find(R"("cpuPercent":2)"), std::string::npos) << "the second gathering";
}

// The text screen with the service running and its reports refused.
TEST_F(Status, ScreenShowsTheTrouble) {
  paired();
  sys.serviceState = [] { return service::State::Running; };
  health = report::Health{};
  health->trouble = "This PC is paused on the dashboard, so its reports are refused.";
  health->troubleSince = "2026-12-29T13:45:00Z";
  // A status code is what makes the line say "refused" and not "failing".
  health->troubleStatus = 403;
  Platform p = fake.platform();
  ASSERT_TRUE(status(p, {}, sys));
  // One search over three adjacent lines also fixes their order: the service, its reports, then
  // the version.
  EXPECT_NE(fake.out.find("Service: running\n"
                          "Reports: refused since 13:45: This PC is paused on the dashboard, so "
                          "its reports are refused.\n"
                          "Version: 0.3.0 ("),
            std::string::npos)
      << fake.out;
}

}  // namespace
}  // namespace vintrel::cmd
