// The status command: in one screen, what the agent is set to, whether its service runs,
// whether a newer release exists, and what the readers see right now. It changes
// nothing: no file, no report to the dashboard, no service control.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vintrel-agent/app.h"
#include "cmd/vintrel-agent/run.h"
#include "internal/base/error.h"
#include "internal/base/stop.h"
#include "internal/config/config.h"
#include "internal/logx/local_time.h"
#include "internal/release/release.h"
#include "internal/report/health.h"
#include "internal/report/report.h"
#include "internal/report/time.h"
#include "internal/service/state.h"

namespace vintrel::cmd {

// What status reaches beyond the Platform. Tests replace each.
struct StatusSystem {
  std::function<service::State()> serviceState;
  // The latest release of the built-in repository, under the signal given.
  std::function<base::Result<release::Release>(const base::StopSignal&)> latest;
  // The readers for a configuration (the run modes' collector).
  std::function<Readers(const config::Config&)> readers;
  // The pause between the two gatherings.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The health the service published last; absent when there is none.
  std::function<std::optional<report::Health>()> health;
  // The time now, and a time of day on the local clock.
  std::function<report::TimePoint()> now;
  std::function<logx::TimeOfDay(report::TimePoint)> local;
  std::chrono::milliseconds releaseLimit{std::chrono::seconds(10)};
  std::chrono::milliseconds pause{std::chrono::seconds(1)};
};

// The real service, release checker, readers and sleep.
StatusSystem statusSystem();

// The status command, with the arguments after "status": "--json" (or "-json") writes
// everything as one JSON object instead; other arguments are ignored. Its only error is
// that of loading the configuration, and then nothing is written; everything after that
// is shown, not returned.
[[nodiscard]] base::Result<void> status(Platform& p, const std::vector<std::string>& args = {},
                                        const StatusSystem& s = statusSystem());

// The line on the outcome of the service's reports, "Reports: ...", with its line end:
// what the running service published (accepted how long ago and how often, or the
// trouble and since when, or that it hasn't reported yet), or, when the service isn't
// running, the last outcome it left with its time, or why it couldn't start.
std::string reportsLine(service::State state, const std::optional<report::Health>& health,
                        report::TimePoint now,
                        const std::function<logx::TimeOfDay(report::TimePoint)>& local);

// The number forms of the screen; each absent value is the em dash.
// The value rounded to a whole number (an exact half to the even neighbour), then "%".
std::string percentText(std::optional<double> v);
// The shortest decimal that reads back as the value: plain for decimal exponents from
// -4 to 5, else with "e", a sign and at least two exponent digits (1.5e+06).
std::string plainNumber(std::optional<double> v);

// What the version line says of the release check for the running version `current`:
// " (couldn't check for updates: ...)", " (X is available: ...)" or " (up to date)".
std::string updateNote(std::string_view current, const base::Result<release::Release>& latest);

// The lines of one report after "Reading now:": the host, the GPUs (after why there
// are none, when the GPU readers didn't open), and each watched server.
std::string readingLines(const report::Report& r, const std::optional<base::Error>& noGPUs);

}  // namespace vintrel::cmd
