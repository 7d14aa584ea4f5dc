/*
 * Turns raw Windows figures into a host report. newHost reads the edition and processor name once
 * and primes the CPU sample; each Read then takes fresh figures from the hostSystem. Load is a
 * difference between two samples, so cpuLoad keeps the last one in the reader, under its mutex. A
 * source that fails leaves its own field unset and the rest intact.
 */
#include "internal/collect/host.h"

#include <array>
#include <charconv>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/base/utf.h"

namespace vintrel::collect {

namespace {

// The first build of Windows 11.
constexpr std::int64_t windows11Build = 22000;

// from_chars takes no leading plus, so one is dropped first. The whole text must be a number:
// "22631" parses, while "22631a", an empty text or a value beyond 64 bits gives nothing.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> windowsName(std::optional<std::string> productName,
                                       const std::optional<std::string>& buildNumber,
                                       const std::optional<std::string>& displayVersion) {
  if (!productName) return std::nullopt;
  std::string name = std::move(*productName);
  if (buildNumber) {
    // A build that doesn't parse leaves the name alone. "Windows 10 Pro" with build "22631" and
    // version "23H2" becomes "Windows 11 Pro 23H2".
    if (auto build = parseDecimal(*buildNumber); build && *build >= windows11Build) {
      constexpr std::string_view ten = "Windows 10";
      if (auto at = name.find(ten); at != std::string::npos) {
        name.replace(at, ten.size(), "Windows 11");
      }
    }
  }
  if (displayVersion && !displayVersion->empty()) {
    name += ' ';
    name += *displayVersion;
  }
  return name;
}

std::string processorName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  while (!text.empty()) {
    base::Decoded d = base::decodeUTF8(text);
    if (d.valid && base::isSpace(d.rune)) {
      // The blank is only noted here and written before the next other character, so none appears
      // at the end; while out is empty it isn't noted, so none appears at the start.
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

std::optional<double> cpuLoad(cpuSample& prev, const systemTimes& now) {
  const std::uint64_t idle = now.idle;
  const std::uint64_t all = now.kernel + now.user;
  std::optional<double> figure;
  // Idle time counts inside kernel time, so more idle than total time is a counter jump:
  // no figure rather than the wrapped difference (whose load would not fit the rounding).
  if (prev.primed && prev.all < all && prev.idle <= idle && idle - prev.idle <= all - prev.all) {
    const std::uint64_t total = all - prev.all;
    const std::uint64_t idled = idle - prev.idle;
    const double busy = static_cast<double>(total - idled);
    const double p = busy / static_cast<double>(total) * 100;
    // Adding 0.5 before the cut rounds halves up: 1 busy interval of 16 is 6.25 percent, 62.5
    // becomes 63, and the figure is 6.3.
    figure = static_cast<double>(static_cast<std::int64_t>(p * 10 + 0.5)) / 10;
  }
  // Stored even when there was no figure, so after a counter reset the next call measures from the
  // new values.
  prev.idle = idle;
  prev.all = all;
  prev.primed = true;
  return figure;
}

windowsHost::windowsHost(std::unique_ptr<hostSystem> sys, std::optional<std::string> os,
                         std::optional<std::string> cpuModel)
    : sys_(std::move(sys)), os_(std::move(os)), cpuModel_(std::move(cpuModel)) {}

std::optional<double> windowsHost::cpu() {
  // Held over both the reading and the update, so concurrent Reads store their samples in the
  // order they were taken.
  std::lock_guard lock(mu_);
  std::optional<systemTimes> t = sys_->times();
  if (!t) return std::nullopt;
  return cpuLoad(sample_, *t);
}

report::Host windowsHost::Read() {
  report::Host h;
  h.hostname = sys_->hostname();
  h.os = os_;
  h.cpuModel = cpuModel_;
  h.cpuPercent = cpu();
  if (std::optional<memoryFigures> m = sys_->memory()) {
    h.memTotalBytes = m->totalPhys;
    // Available above total is no figure of memory in use.
    if (m->availPhys <= m->totalPhys) h.memUsedBytes = m->totalPhys - m->availPhys;
  }
  // Whole seconds, cut off: 1999 ms gives 1.
  if (std::uint64_t ms = sys_->tickCount(); ms != 0) h.uptimeSeconds = ms / 1000;
  return h;
}

std::unique_ptr<Host> newHost(std::unique_ptr<hostSystem> sys) {
  constexpr std::array<std::string_view, 3> versionValues = {"ProductName", "CurrentBuildNumber",
                                                             "DisplayVersion"};
  std::optional<std::string> os;
  if (auto v =
          sys->machineStrings("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", versionValues)) {
    os = windowsName((*v)[0], (*v)[1], (*v)[2]);
  }
  constexpr std::array<std::string_view, 1> processorValues = {"ProcessorNameString"};
  std::optional<std::string> model;
  if (auto v = sys->machineStrings("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                                   processorValues)) {
    if ((*v)[0]) model = processorName(*(*v)[0]);
  }
  // Takes sys over, so the registry reads above have to come first.
  auto host = std::make_unique<windowsHost>(std::move(sys), std::move(os), std::move(model));
  (void)host->cpu();
  return host;
}

}  // namespace vintrel::collect
