#include "cmd/vintrel-agent/run.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "cmd/vintrel-agent/sleep.h"
#include "internal/base/quote.h"
#include "internal/base/stop.h"
#include "internal/base/url.h"
#include "internal/collect/comfy.h"
#include "internal/collect/http.h"
#include "internal/collect/ollama.h"
#include "internal/collect/readers.h"
#include "internal/dashboard/client.h"
#include "internal/service/eventlog.h"
#include "internal/service/handler.h"
#include "internal/service/health.h"
#include "internal/service/service.h"

namespace vintrel::cmd {

using base::Result;

namespace {

// Calls the close it holds on every way out of a run.
class Closer {
 public:
  explicit Closer(std::function<void()> close) : close_(std::move(close)) {}
  ~Closer() {
    if (close_) close_();
  }
  // A copy would run the same close a second time.
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  std::function<void()> close_;
};

}  // namespace

Readers collector(const config::Config& c) {
  collect::GPUChoice gpus = collect::OpenGPUs();
  auto local = collect::NewAppClient();
  Readers r;
  r.collector.Version = std::string(kVersion);
  r.collector.Host = collect::NewHost();
  // Shared because the collector and closeGPUs both hold the reader: newAgent moves the two to
  // different owners, and the close still has a live reader to act on.
  std::shared_ptr<collect::GPUs> reader = std::move(gpus.reader);
  r.collector.GPUs = reader;
  if (!c.ollama.empty()) {
    r.collector.Ollama = std::make_shared<const collect::Ollama>(collect::Ollama{c.ollama, local});
  }
  if (!c.comfy.empty()) r.collector.Comfy = std::make_shared<collect::Comfy>(c.comfy, local);
  r.closeGPUs = [reader] { reader->Close(); };
  r.noGPUs = std::move(gpus.reason);
  return r;
}

Result<Loop> newAgent(const Platform& p, std::shared_ptr<logx::Logger> log) {
  const std::string path = configPath(p);
  auto cfg = config::Load(path);
  if (!cfg) return base::fail(cfg.error());

  Readers readers = collector(*cfg);
  if (readers.noGPUs) log->Warning("No GPU readings: " + readers.noGPUs->text());
  log->Info("Vintrel agent " + std::string(kVersion) + " reporting to " +
            base::redactURL(cfg->dashboard) + " as " + base::quote(cfg->name) + ".");

  Loop loop;
  loop.agent = std::make_unique<agent::Agent>();
  agent::Agent& a = *loop.agent;
  a.Collector = std::move(readers.collector);
  a.Client = dashboard::New(cfg->dashboard, kVersion);
  a.Token = cfg->token;
  // Moved only now, because the start messages above still go through it.
  a.Log = std::move(log);
  // After a new pairing the file holds the token the dashboard knows now.
  a.Reload = [path]() -> Result<std::string> {
    // Only the token is taken. A dashboard address or name changed in the file has no effect until
    // the next start.
    auto again = config::Load(path);
    if (!again) return base::fail(again.error());
    return std::move(again->token);
  };
  loop.closeGPUs = std::move(readers.closeGPUs);
  return loop;
}

Result<void> runConsole(Platform& p, const std::function<service::State()>& serviceState) {
  auto console = std::make_shared<logx::Console>();
  console->W = p.err;
  // Under systemd, warnings show as warnings in journalctl.
  console->Journal = logx::stderrIsJournal();
  auto loop = newAgent(p, console);
  if (!loop) return base::fail(loop.error());
  Closer close(std::move(loop->closeGPUs));

  agent::Events events(kRunEvents);
  // The first Ctrl+C stops the loop; the ones after it, while the last report goes out,
  // are taken and dropped, so they don't end the process before it has.
  std::atomic<bool> stopped{false};
  std::unique_ptr<InterruptWatch> watch;
  if (p.interrupts) {
    watch = p.interrupts([&] {
      if (!stopped.exchange(true)) (void)events.trySend(agent::Event::Stop);
    });
  }
  // Before the machine sleeps, the "sleeping" report; after it wakes, reports again.
  std::unique_ptr<SleepWatch> sleepWatch;
  if (p.sleeps) {
    sleepWatch = p.sleeps(SleepEvents{
        .onSleep = [&] { (void)events.trySend(agent::Event::Sleep); },
        .onWake = [&] { (void)events.trySend(agent::Event::Wake); },
    });
  }
  // The service of this PC may be reporting as well: the dashboard then gets reports from
  // both, and its picture of the PC flips between them.
  const service::State serviceNow = serviceState ? serviceState() : service::Query().state;
  if (serviceNow == service::State::Running || serviceNow == service::State::Starting) {
    console->Warning(
        "The service reports for this PC too, so two reporters now send for it. Stop one: "
        "the tray icon's Stop reporting, or Ctrl+C here.");
  }
  loop->agent->Run(base::StopSignal(), events);
  sleepWatch.reset();
  console->write("", "Stopped.");
  return {};
}

Result<void> runService(Platform& p) {
  auto opened = service::OpenEventLog();
  if (!opened) return base::fail(opened.error());
  auto log = std::make_shared<service::EventLog>(std::move(*opened));
  // Built once the manager has heard that the service is starting: loading the
  // configuration and opening the GPU readers take their time.
  std::optional<Loop> loop;
  std::optional<base::Error> failed;
  // After the handler has waited for the loop's task.
  Closer close([&loop] {
    if (loop && loop->closeGPUs) loop->closeGPUs();
  });
  service::handler h(service::handler::PrepareFn([&]() -> Result<service::handler::RunFn> {
    auto built = newAgent(p, log);
    if (!built) {
      log->Error("Can't start: " + built.error().text());
      // Everyone on the PC can read why, where status and the tray look.
      report::Health why;
      why.startedAt = report::Time(std::chrono::time_point_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now()));
      why.startError = built.error().text();
      (void)service::PublishHealth(why);
      failed = built.error();
      return base::fail(built.error());
    }
    loop = std::move(*built);
    agent::Agent& a = *loop->agent;
    // A failure to publish costs only what status and the tray show, never a report.
    a.Publish = [](const report::Health& health) { (void)service::PublishHealth(health); };
    return service::handler::RunFn(
        [&a](const base::StopSignal& stop, agent::Events& events) { a.Run(stop, events); });
  }));
  auto ran = service::Run(service::kServiceName, h);
  if (!ran) return ran;
  if (failed) return base::fail(*failed);
  return {};
}

}  // namespace vintrel::cmd
