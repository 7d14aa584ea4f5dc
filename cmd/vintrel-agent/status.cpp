/*
 * Builds the status screen, or a single JSON document, from the configuration, the service's state
 * and published health, a release check and one report of readings. status() gathers these in
 * order through the functions in StatusSystem, which statusSystem() fills with the real ones. The
 * text functions only turn values into strings; reportsLine is handed the time and the local clock
 * instead of reading them. On the screen the parts are written as they become known, while the
 * JSON form is written once at the end.
 */
#include "cmd/vintrel-agent/status.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>

#include "cmd/vintrel-agent/pair.h"
#include "internal/base/shortest.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"
#include "internal/service/health.h"

namespace vintrel::cmd {

using base::Result;

namespace {

constexpr std::string_view kAbsent = "\u2014";
constexpr std::string_view kDot = " \u00B7 ";

// Readings come from the PC and its servers: whatever a terminal would act on is escaped.
std::string orAbsent(const std::optional<std::string>& s) {
  return s ? base::escapeControls(*s) : std::string(kAbsent);
}

// writeScientific's result is used as the text's length. The longest shortest-digits double, such
// as -1.2345678901234567e-308, takes 24 characters, so 32 are enough.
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
  // A copy would call close_ a second time for the same readers. Deleting the copy also leaves the
  // class without a move.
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
  // 123456 has exponent 5 and stays plain; 1500000 has exponent 6 and goes to scientific(). Within
  // these bounds fixed form is short: a sign, "0.000" and 17 digits make 23 characters, well
  // inside the buffer.
  if (exponent >= -4 && exponent < 6) {
    char buf[48];
    return std::string(buf, base::writeFixed(buf, *v));
  }
  return scientific(*v);
}

// A failed check becomes part of the note, so status goes on to the readings without a network.
std::string updateNote(std::string_view current, const Result<release::Release>& latest) {
  if (!latest) {
    return " (couldn't check for updates: " + base::escapeControls(latest.error().text()) + ")";
  }
  if (release::Newer(current, latest->Version)) {
    return " (" + latest->Version + " is available: vintrel-agent update)";
  }
  return " (up to date)";
}

std::string readingLines(const report::Report& r, const std::optional<base::Error>& noGPUs) {
  std::string t = "  " + base::escapeControls(r.host.hostname) + std::string(kDot) +
                  orAbsent(r.host.os) + std::string(kDot) + "CPU " +
                  percentText(r.host.cpuPercent) + "\n";
  // This line doesn't replace the GPU loop, which still lists whatever the report holds.
  if (noGPUs) t += "  No GPU readings: " + base::escapeControls(noGPUs->text()) + "\n";
  for (const report::GPU& g : r.gpus) {
    t += "  GPU " + std::to_string(g.index) + ": " + base::escapeControls(g.name) +
         std::string(kDot) + "load " + percentText(g.loadPercent) + std::string(kDot) +
         plainNumber(g.temperatureC) + " \u00B0C" + std::string(kDot) + plainNumber(g.powerWatts) +
         " W\n";
  }
  // A server missing from the report gets no line at all; one that is present but unreachable gets
  // its error, or the dash when it gave none.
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

namespace {

// Keeps the last two digits of a non-negative number: 7 gives "07" and 14 gives "14".
std::string twoDigits(int n) {
  const char digits[] = {static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
  return std::string(digits, 2);
}

// "14:02" on the local clock, with the date (UTC) when it lies a day or more back.
std::string clockText(report::TimePoint at, report::TimePoint now,
                      const std::function<logx::TimeOfDay(report::TimePoint)>& local) {
  const logx::TimeOfDay t = local(at);
  std::string text = twoDigits(t.hour) + ":" + twoDigits(t.minute);
  if (now - at >= std::chrono::hours(20)) {
    if (auto stamp = report::Time(at)) text += " on " + stamp->substr(0, 10);
  }
  return text;
}

// "4 s ago", "3 min ago", "2 h ago"; a time ahead of now (the clock was set back) is
// "just now".
std::string agoText(report::TimePoint at, report::TimePoint now) {
  // The cast drops the fraction toward zero, so a time less than a second ahead counts as 0 and
  // reads "0 s ago"; "just now" needs a full second ahead.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  if (s < 0) return "just now";
  // Each unit is kept until two of the next are full, and division rounds down: 119 gives "119 s
  // ago", 120 gives "2 min ago", 7199 gives "119 min ago" and 7200 gives "2 h ago".
  if (s < 120) return std::to_string(s) + " s ago";
  if (s < 120 * 60) return std::to_string(s / 60) + " min ago";
  return std::to_string(s / 3600) + " h ago";
}

}  // namespace

std::string reportsLine(service::State state, const std::optional<report::Health>& health,
                        report::TimePoint now,
                        const std::function<logx::TimeOfDay(report::TimePoint)>& local) {
  // A missing time and one that doesn't parse both come out as null, so the text below needs only
  // one check for either.
  auto at = [&](const std::optional<std::string>& t) -> std::optional<report::TimePoint> {
    return t ? report::parseTime(*t) : std::nullopt;
  };
  const std::optional<report::Health>& h = health;
  const auto accepted = h ? at(h->acceptedAt) : std::nullopt;
  const auto since = h ? at(h->troubleSince) : std::nullopt;
  // Reads h and h->trouble unchecked: call it only after both are known to be set. A stored status
  // selects "refused", its absence "failing".
  auto trouble = [&]() -> std::string {
    const std::string verb = h->troubleStatus ? "refused" : "failing";
    return verb + " since " + (since ? clockText(*since, now, local) : std::string("\u2014")) +
           ": " + base::escapeControls(*h->trouble);
  };
  // Also needs h to be set, which a non-null accepted guarantees. With an interval of 5 and an
  // acceptance 12 seconds back, the running line reads "Reports: accepted 12 s ago, every 5 s."
  auto every = [&]() -> std::string {
    return h->intervalSeconds ? ", every " + std::to_string(*h->intervalSeconds) + " s"
                              : std::string();
  };
  if (state == service::State::Running) {
    // Trouble is tested before acceptance, since health can carry both and the last accepted time
    // alone would hide the trouble.
    if (h && h->trouble) return "Reports: " + trouble() + "\n";
    if (accepted) return "Reports: accepted " + agoText(*accepted, now) + every() + ".\n";
    return "Reports: the service hasn't reported yet.\n";
  }
  // Returns before health is looked at, so health left by an earlier installation isn't shown.
  if (state == service::State::NotInstalled) return "Reports: none: the service isn't installed.\n";
  std::string t = "Reports: none now (the service is " + std::string(service::String(state)) + ")";
  // A start error goes first: it explains why the service is down now, while trouble and
  // acceptance describe an earlier run.
  if (h && h->startError) {
    const auto started = at(h->startedAt);
    return t + "; it couldn't start" +
           (started ? " at " + clockText(*started, now, local) : std::string()) + ": " +
           base::escapeControls(*h->startError) + "\n";
  }
  if (h && h->trouble) return t + "; when it last ran, reports were " + trouble() + "\n";
  if (accepted) {
    return t + "; when it last ran, the last was accepted at " + clockText(*accepted, now, local) +
           every() + ".\n";
  }
  return t + ".\n";
}

namespace {

// The settings as status shows them: the configuration without the token.
struct Settings {
  std::string dashboard, name;
  std::optional<std::string> ollama, comfy;  // null: not watched
  // Taking self as a deduced reference lets one field list serve const and non-const objects. The
  // quoted names are the JSON keys, so renaming a member leaves the output's keys alone.
  static void jsonFields(auto& self, auto&& field) {
    field("dashboard", self.dashboard);
    field("name", self.name);
    field("ollama", self.ollama);
    field("comfy", self.comfy);
  }
};

// latest and error are never both set: status() fills one or the other, and newer stays false
// after a failed check.
struct ReleaseCheck {
  std::optional<std::string> latest;  // the latest release's version; null when the check failed
  bool newer = false;
  std::optional<std::string> error;
  static void jsonFields(auto& self, auto&& field) {
    field("latest", self.latest);
    field("newer", self.newer);
    field("error", self.error);
  }
};

// Everything status shows, as one document.
struct StatusDocument {
  Settings settings;
  std::string service;  // the state's text, as the screen shows it
  std::string version;
  ReleaseCheck release;
  std::optional<report::Health> health;
  std::optional<std::string> noGPUs;
  report::Report readings;
  static void jsonFields(auto& self, auto&& field) {
    field("settings", self.settings);
    field("service", self.service);
    field("version", self.version);
    field("release", self.release);
    field("health", self.health);
    field("noGPUs", self.noGPUs);
    field("readings", self.readings);
  }
};

// An empty address means the server isn't watched and becomes null; any other goes through
// redactURL before it is shown.
std::optional<std::string> orNull(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(base::redactURL(s));
}

}  // namespace

StatusSystem statusSystem() {
  StatusSystem s;
  s.serviceState = [] { return service::Query().state; };
  s.health = service::ReadHealth;
  // The system clock's tick differs between platforms, so the time is cut to microseconds here and
  // widened back to the clock's own duration for the local time below.
  s.now = [] {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
  };
  s.local = [](report::TimePoint t) {
    return logx::localTimeOfDay(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  };
  s.latest = [](const base::StopSignal& stop) { return release::NewChecker().Latest(stop); };
  s.readers = [](const config::Config& c) { return collector(c); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

Result<void> status(Platform& p, const std::vector<std::string>& args, const StatusSystem& s) {
  const bool json = std::any_of(args.begin(), args.end(),
                                [](const std::string& a) { return a == "--json" || a == "-json"; });
  // Loaded before anything is written, so a configuration error leaves the output empty.
  auto cfg = config::Load(configPath(p));
  if (!cfg) return std::unexpected(cfg.error());
  const service::State state = s.serviceState();
  // health, now and local may be left empty in StatusSystem, and their part is then skipped. The
  // other functions are called unchecked and must be set.
  const std::optional<report::Health> health = s.health ? s.health() : std::nullopt;
  if (!json) {
    printConfig(p, *cfg);
    p.out("Service: " + std::string(service::String(state)) + "\n");
    if (s.now && s.local) p.out(reportsLine(state, health, s.now(), s.local));
    // No line end yet: the version shows while the release check runs, and updateNote completes
    // the line.
    p.out("Version: " + std::string(kVersion));
  }
  Result<release::Release> latest = [&] {
    // The root signal must outlive the call made under its timeout, so both stay inside this
    // lambda.
    base::StopSignal root;
    return s.latest(root.withTimeout(s.releaseLimit));
  }();
  if (!json) p.out(updateNote(kVersion, latest) + "\n\nReading now:\n");

  Readers readers = s.readers(*cfg);
  // Declared after readers and so destroyed before it: the GPU readers are closed while the
  // collector still exists, on the early return as well.
  CloseOnExit close(std::move(readers.closeGPUs));
  base::StopSignal stop;
  (void)readers.collector.Collect(stop, report::State::Running);
  // The first gathering's report is dropped; only the one taken after the pause, by the same
  // collector, is shown.
  s.sleep(s.pause);
  const report::Report r = readers.collector.Collect(stop, report::State::Running);
  if (!json) {
    p.out(readingLines(r, readers.noGPUs));
    return {};
  }
  StatusDocument doc;
  // The values follow the member order of Settings. Neighbouring members share a type, so swapping
  // two would still compile and put them under the wrong keys.
  doc.settings =
      Settings{base::redactURL(cfg->dashboard), cfg->name, orNull(cfg->ollama), orNull(cfg->comfy)};
  doc.service = std::string(service::String(state));
  doc.version = std::string(kVersion);
  if (latest) {
    doc.release.latest = latest->Version;
    doc.release.newer = release::Newer(kVersion, latest->Version);
  } else {
    doc.release.error = latest.error().text();
  }
  doc.health = health;
  if (readers.noGPUs) doc.noGPUs = readers.noGPUs->text();
  doc.readings = r;
  auto text = base::json::encode(doc);
  if (!text) return std::unexpected(text.error());
  p.out(*text + "\n");
  return {};
}

}  // namespace vintrel::cmd
