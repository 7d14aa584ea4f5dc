#include "cmd/vintrel-agent/status.h"

#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>

#include "cmd/vintrel-agent/pair.h"
#include "internal/base/shortest.h"

namespace vintrel::cmd {

using base::Result;

namespace {

constexpr std::string_view kAbsent = "\u2014";
constexpr std::string_view kDot = " \u00B7 ";

std::string orAbsent(const std::optional<std::string>& s) { return s ? *s : std::string(kAbsent); }

std::string scientific(double v) {
  char buf[32];
  return std::string(buf, base::writeScientific(buf, v));
}

// Closes the GPU readers on every way out.
class CloseOnExit {
 public:
  explicit CloseOnExit(std::function<void()> close) : close_(std::move(close)) {}
  ~CloseOnExit() {
    if (close_) close_();
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  std::function<void()> close_;
};

}  // namespace

std::string percentText(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::string(kAbsent);
  // nearbyint in the default rounding mode takes halves to the even neighbour whatever
  // the C library's printf does; adding zero turns -0 into 0.
  double whole = std::nearbyint(*v) + 0.0;
  // Percentages are bounded long before this, but any double prints: the integer's digits
  // below 2^63, the shortest digits (in exponent form) above.
  if (std::fabs(whole) < 9.2e18) return std::to_string(static_cast<std::int64_t>(whole)) + "%";
  return scientific(whole) + "%";
}

std::string plainNumber(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::string(kAbsent);
  // The shortest digits that read back, in fixed form for a decimal exponent of -4 to 5.
  int exponent = base::shortestDigits(*v).exponent;
  if (exponent >= -4 && exponent < 6) {
    char buf[48];
    return std::string(buf, base::writeFixed(buf, *v));
  }
  return scientific(*v);
}

std::string updateNote(std::string_view current, const Result<release::Release>& latest) {
  if (!latest) return " (couldn't check for updates: " + latest.error().text() + ")";
  if (release::Newer(current, latest->Version)) {
    return " (" + latest->Version + " is available: vintrel-agent update)";
  }
  return " (up to date)";
}

std::string readingLines(const report::Report& r, const std::optional<base::Error>& noGPUs) {
  std::string t = "  " + r.host.hostname + std::string(kDot) + orAbsent(r.host.os) +
                  std::string(kDot) + "CPU " + percentText(r.host.cpuPercent) + "\n";
  if (noGPUs) t += "  No GPU readings: " + noGPUs->text() + "\n";
  for (const report::GPU& g : r.gpus) {
    t += "  GPU " + std::to_string(g.index) + ": " + g.name + std::string(kDot) + "load " +
         percentText(g.loadPercent) + std::string(kDot) + plainNumber(g.temperatureC) + " \u00B0C" +
         std::string(kDot) + plainNumber(g.powerWatts) + " W\n";
  }
  if (r.ollama) {
    if (r.ollama->reachable) {
      t += "  Ollama " + orAbsent(r.ollama->version) + ": " +
           std::to_string(r.ollama->loaded.size()) + " models loaded\n";
    } else {
      t += "  Ollama: not answering (" + orAbsent(r.ollama->error) + ")\n";
    }
  }
  if (r.comfy) {
    if (r.comfy->reachable) {
      t += "  ComfyUI " + orAbsent(r.comfy->version) + ": " +
           std::to_string(r.comfy->running.size()) + " running, " +
           std::to_string(r.comfy->pending) + " waiting\n";
    } else {
      t += "  ComfyUI: not answering (" + orAbsent(r.comfy->error) + ")\n";
    }
  }
  return t;
}

StatusSystem statusSystem() {
  StatusSystem s;
  s.serviceState = [] { return service::Query().state; };
  s.latest = [](const base::StopSignal& stop) { return release::NewChecker().Latest(stop); };
  s.readers = [](const config::Config& c) { return collector(c); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

Result<void> status(Platform& p, const StatusSystem& s) {
  auto cfg = config::Load(configPath(p));
  if (!cfg) return std::unexpected(cfg.error());
  printConfig(p, *cfg);

  p.out("Service: " + std::string(service::String(s.serviceState())) +
        "\nVersion: " + std::string(kVersion));
  Result<release::Release> latest = [&] {
    base::StopSignal root;
    return s.latest(root.withTimeout(s.releaseLimit));
  }();
  p.out(updateNote(kVersion, latest) + "\n\nReading now:\n");

  Readers readers = s.readers(*cfg);
  CloseOnExit close(std::move(readers.closeGPUs));
  base::StopSignal stop;
  (void)readers.collector.Collect(stop, report::State::Running);
  s.sleep(s.pause);
  const report::Report r = readers.collector.Collect(stop, report::State::Running);
  p.out(readingLines(r, readers.noGPUs));
  return {};
}

}  // namespace vintrel::cmd
