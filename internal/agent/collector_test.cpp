#include "internal/agent/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/collect/http.h"
#include "internal/collect/local_servers_test.h"
#include "internal/report/time.h"
#include "tests/support/http_server.h"

namespace vintrel::agent {
namespace {

using namespace std::chrono_literals;
using collect::testing::LocalServer;

// What happened, in order, across the readers, the servers and the clock.
class Events {
 public:
  void add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    // Notified after the lock is let go, so a woken waiter can take it at once.
    added_.notify_all();
  }
  // Waits at most `timeout` for event `e`; true when it has happened.
  bool waitFor(const std::string& e, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The log is searched before the first sleep and nothing is ever removed from it, so an event
    // added before the call counts too.
    return added_.wait_for(lock, timeout, [&] {
      return std::find(events_.begin(), events_.end(), e) != events_.end();
    });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The place of the first event `e`, or -1.
  int at(const std::string& e) const {
    // Searches a copy: all() takes the lock itself, and since std::mutex is not recursive, it must
    // not be held here.
    auto all = this->all();
    auto it = std::find(all.begin(), all.end(), e);
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> events_;
};

class FakeHost final : public collect::Host {
 public:
  FakeHost(Events& events, report::Host host) : events_(events), host_(std::move(host)) {}
  report::Host Read() override {
    events_.add("host");
    return host_;
  }

 private:
  Events& events_;
  report::Host host_;
};

class FakeGPUs final : public collect::GPUs {
 public:
  FakeGPUs(Events& events, std::vector<report::GPU> gpus)
      : events_(events), gpus_(std::move(gpus)) {}
  void Close() override {}
  std::vector<report::GPU> Read() override {
    events_.add("gpus");
    return gpus_;
  }

 private:
  Events& events_;
  std::vector<report::GPU> gpus_;
};

const report::TimePoint kNow = report::TimePoint(1717270496789ms);  // 2024-06-01T19:34:56.789Z

// A PC with one GPU, and the servers that are watched.
struct Fixture {
  // Declared before the servers and so destroyed after them, since their handlers may write to it.
  Events events;
  std::unique_ptr<LocalServer> ollama = std::make_unique<LocalServer>();
  std::unique_ptr<LocalServer> comfy = std::make_unique<LocalServer>();

  // One answer for each of the three paths that a reader asks for; the counts of 2 loaded models
  // and 2 finished jobs are what the tests later expect back.
  Fixture() {
    ollama->answer("/api/version", 200, collect::testing::ollamaVersion("0.5.7"));
    ollama->answer("/api/ps", 200, collect::testing::ollamaPS(collect::testing::loadedModels(2)));
    ollama->answer("/api/tags", 200, collect::testing::ollamaTags(3));
    comfy->answer("/system_stats", 200, collect::testing::comfyStats({{"cuda", "25756696576"}}));
    comfy->answer("/queue", 200, collect::testing::comfyQueue({}, {}));
    comfy->answer("/history?max_items=8", 200, collect::testing::fullHistory(2, 5));
  }

  Collector collector(bool watchOllama = true, bool watchComfy = true) {
    Collector c;
    c.Version = "0.3.0";
    c.Host = std::make_shared<FakeHost>(events, report::Host{"STUDIO-PC", "Windows 11 Pro"});
    c.GPUs = std::make_shared<FakeGPUs>(
        events, std::vector<report::GPU>{{0, "NVIDIA GeForce RTX 4090", "566.36"}});
    auto client = collect::NewAppClient();
    if (watchOllama)
      c.Ollama = std::make_shared<collect::Ollama>(collect::Ollama{ollama->url(), client});
    if (watchComfy) c.Comfy = std::make_shared<collect::Comfy>(comfy->url(), client);
    // Recording the call shows where in the order sentAt is taken. The lambda holds the fixture's
    // address, so the fixture must stay where it is.
    c.Now = [this] {
      events.add("now");
      return kNow;
    };
    return c;
  }
};

TEST(Collector, RunningWithoutServers) {
  Fixture f;
  report::Report r = f.collector(false, false).Collect(base::StopSignal(), report::State::Running);
  EXPECT_EQ(r.v, 1);
  EXPECT_EQ(r.state, report::State::Running);
  EXPECT_EQ(r.agent.version, "0.3.0");
  EXPECT_EQ(r.host.hostname, "STUDIO-PC");
  ASSERT_EQ(r.gpus.size(), 1u);
  EXPECT_EQ(r.gpus[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_FALSE(r.ollama);
  EXPECT_FALSE(r.comfy);
  EXPECT_EQ(r.sentAt, "2024-06-01T19:34:56Z");
  // The whole log is compared, so an extra or repeated read fails here as well as a wrong order.
  EXPECT_EQ(f.events.all(), (std::vector<std::string>{"host", "gpus", "now"}));
}

// Only a running report reads the servers; the last reports before sleeping or stopping
// contact neither.
TEST(Collector, ServersOnlyWhenRunning) {
  for (report::State state :
       {report::State::Running, report::State::Sleeping, report::State::Stopping}) {
    SCOPED_TRACE(std::string(report::stateText(state)));
    // A new fixture for each state, so the request counts below start from zero.
    Fixture f;
    report::Report r = f.collector().Collect(base::StopSignal(), state);
    EXPECT_EQ(r.state, state);
    EXPECT_EQ(r.host.hostname, "STUDIO-PC");
    EXPECT_EQ(r.gpus.size(), 1u);
    bool running = state == report::State::Running;
    EXPECT_EQ(r.ollama.has_value(), running);
    EXPECT_EQ(r.comfy.has_value(), running);
    // Three requests make one full reading; zero shows that the server was not even contacted,
    // which an absent part of the report alone would not prove.
    EXPECT_EQ(f.ollama->targets().size(), running ? 3u : 0u);
    EXPECT_EQ(f.comfy->targets().size(), running ? 3u : 0u);
    if (running) {
      EXPECT_TRUE(r.ollama->reachable);
      EXPECT_EQ(r.ollama->loaded.size(), 2u);
      EXPECT_TRUE(r.comfy->reachable);
      EXPECT_EQ(r.comfy->recent.size(), 2u);
    }
  }
}

// Each server holds its first answer until the other has been asked: only readings at
// the same time get both asked before either answers.
TEST(Collector, ReadsBothServersAtOnce) {
  Fixture f;
  auto meet = [&f](std::string name, std::string other, std::string body) {
    // The strings are captured by value because the handler runs after meet has returned; only the
    // fixture is held by reference.
    return [&f, name, other, body](const test::ReceivedRequest&, test::Connection& c) {
      f.events.add(name + " asked");
      // The result is ignored on purpose: with servers read in turn, the wait runs out after 1.5
      // s, inside the reader's 2 s, and the order check below fails instead of the test hanging.
      f.events.waitFor(other + " asked", 1500ms);
      f.events.add(std::string(name) + " answers");
      c.respond(200, body);
    };
  };
  f.ollama->on("/api/version", meet("ollama", "comfy", collect::testing::ollamaVersion()));
  f.comfy->on("/system_stats",
              meet("comfy", "ollama", collect::testing::comfyStats({{"cuda", "25756696576"}})));
  report::Report r = f.collector().Collect(base::StopSignal(), report::State::Running);
  ASSERT_TRUE(r.ollama && r.comfy);
  EXPECT_TRUE(r.ollama->reachable);
  EXPECT_TRUE(r.comfy->reachable);
  int lastAsked = std::max(f.events.at("ollama asked"), f.events.at("comfy asked"));
  int firstAnswer = std::min(f.events.at("ollama answers"), f.events.at("comfy answers"));
  // Read in turn, the log would be asked, answers, asked, answers: the last asked is at 2 and the
  // first answer at 1, so the check fails. Read together, both asked come at 0 and 1, before
  // either answer.
  EXPECT_LT(lastAsked, firstAnswer) << testing::PrintToString(f.events.all());
}

// Report after report from one collector, and with its worker busy elsewhere (a copy
// of the collector reporting at the same time): the servers are still read at once.
TEST(Collector, ReadsBothServersAtOnceEveryTime) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "worker busy" : "worker free");
    Fixture f;
    Collector c = f.collector();
    std::promise<void> release;
    std::optional<Worker::Ticket> held;
    if (busy) {
      held = c.Beside->start([done = release.get_future().share()] { done.wait(); });
      ASSERT_TRUE(held);
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::string n = std::to_string(round);
      auto meet = [&f, n](std::string name, std::string other, std::string body) {
        return [&f, n, name, other, body](const test::ReceivedRequest&, test::Connection& conn) {
          f.events.add(name + " asked " + n);
          f.events.waitFor(other + " asked " + n, 1500ms);
          f.events.add(name + " answers " + n);
          conn.respond(200, body);
        };
      };
      f.ollama->on("/api/version", meet("ollama", "comfy", collect::testing::ollamaVersion()));
      f.comfy->on("/system_stats",
                  meet("comfy", "ollama", collect::testing::comfyStats({{"cuda", "25756696576"}})));
      report::Report r = c.Collect(base::StopSignal(), report::State::Running);
      ASSERT_TRUE(r.ollama && r.comfy);
      EXPECT_TRUE(r.ollama->reachable);
      EXPECT_TRUE(r.comfy->reachable);
      int lastAsked = std::max(f.events.at("ollama asked " + n), f.events.at("comfy asked " + n));
      int firstAnswer =
          std::min(f.events.at("ollama answers " + n), f.events.at("comfy answers " + n));
      EXPECT_LT(lastAsked, firstAnswer) << testing::PrintToString(f.events.all());
    }
    if (held) {
      release.set_value();
      c.Beside->wait(*held);
    }
  }
}

// Ollama answering after 1.9 s and ComfyUI at once: ComfyUI is read whole while Ollama
// is still silent, the report waits for Ollama, and sentAt is taken after both.
TEST(Collector, WaitsForTheSlowerServer) {
  Fixture f;
  f.ollama->on("/api/version", [&f](const test::ReceivedRequest&, test::Connection& c) {
    f.events.add("ollama asked");
    // Ollama answers only once ComfyUI has been asked (or after 1.9 s): a collector that
    // read ComfyUI only after Ollama's answer gets the events in the wrong order. Waiting
    // for the event, not a fixed time, keeps the answer inside the limit on a busy machine.
    f.events.waitFor("comfy history asked", 1900ms);
    f.events.add("ollama answers");
    c.respond(200, collect::testing::ollamaVersion());
  });
  f.comfy->on("/history?max_items=8", [&f](const test::ReceivedRequest&, test::Connection& c) {
    f.events.add("comfy history asked");
    c.respond(200, "{}");
  });
  report::Report r = f.collector().Collect(base::StopSignal(), report::State::Running);
  ASSERT_TRUE(r.ollama && r.comfy);
  EXPECT_TRUE(r.comfy->reachable);
  auto events = f.events.all();
  SCOPED_TRACE(testing::PrintToString(events));
  EXPECT_LT(f.events.at("comfy history asked"), f.events.at("ollama answers"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "now");
}

TEST(Collector, SentAt) {
  Fixture f;
  Collector c = f.collector(false, false);
  EXPECT_EQ(c.Collect(base::StopSignal(), report::State::Stopping).sentAt, "2024-06-01T19:34:56Z");
  // An empty function makes Collect fall back to the system clock.
  c.Now = nullptr;
  auto before = std::chrono::system_clock::now();
  std::string sentAt = c.Collect(base::StopSignal(), report::State::Stopping).sentAt;
  auto parsed = report::parseTime(sentAt);
  ASSERT_TRUE(parsed) << sentAt;
  // sentAt has whole seconds, so it can lie up to a second before the time noted above; hence the
  // absolute difference and the wide margin.
  EXPECT_LT(
      std::chrono::abs(*parsed - std::chrono::time_point_cast<report::TimePoint::duration>(before)),
      report::TimePoint::duration(1min));
  EXPECT_TRUE(sentAt.ends_with("Z"));
}

// The report is bounded before it is returned.
TEST(Collector, Bounded) {
  // Each input is over its limit: 40 loaded models become 32, 12 finished jobs 10, 10 GPUs 8, and
  // a host name of 70 characters 64.
  Fixture f;
  f.ollama->answer("/api/ps", 200, collect::testing::ollamaPS(collect::testing::loadedModels(40)));
  f.comfy->answer("/history?max_items=8", 200, collect::testing::fullHistory(12, 5));
  Collector c = f.collector();
  c.Host = std::make_shared<FakeHost>(f.events, report::Host{std::string(70, 'h')});
  std::vector<report::GPU> gpus;
  for (int i = 0; i < 10; ++i) gpus.push_back({i, "GPU " + std::to_string(i)});
  c.GPUs = std::make_shared<FakeGPUs>(f.events, gpus);
  report::Report r = c.Collect(base::StopSignal(), report::State::Running);
  EXPECT_EQ(r.host.hostname, std::string(64, 'h'));
  EXPECT_EQ(r.gpus.size(), 8u);
  ASSERT_TRUE(r.ollama && r.comfy);
  // An assertion that ends the test, as the next check reads the first element.
  ASSERT_EQ(r.ollama->loaded.size(), 32u);
  // The server's local time with nanoseconds, in the report's own form.
  EXPECT_EQ(r.ollama->loaded[0].expiresAt, "2026-12-21T10:05:31Z");
  EXPECT_EQ(r.comfy->recent.size(), 10u);
}

}  // namespace
}  // namespace vintrel::agent
