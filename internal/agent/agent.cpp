#include "internal/agent/agent.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/url.h"

namespace vintrel::agent {

using namespace std::chrono_literals;

namespace {

bool known(Event e) { return e == Event::Sleep || e == Event::Wake || e == Event::Stop; }

}  // namespace

Duration boundInterval(std::int64_t seconds) {
  if (seconds <= 0) return kDefaultInterval;
  return std::clamp(std::chrono::seconds(seconds), kMinInterval, kMaxInterval);
}

void Agent::Run(const base::StopSignal& stop, Events& events) {
  const std::shared_ptr<const Clock> timers = clock ? clock : systemClock();
  // The timer: a time the loop waits for by itself when its clock is the steady one
  // (`due`), else a timer of the clock's that ends `wake`. `wake` also ends with `stop`
  // (it is its child). Each time the loop sets or stops the timer it waits on a fresh
  // one, so a firing from before is dropped with the old one: a timer's firing from
  // before a Sleep or a Wake never starts an extra report.
  base::StopSignal wake = stop.child();
  std::optional<Clock::TimePoint> due;
  std::unique_ptr<Timer> timer;

  auto stopTimer = [&] {
    timer.reset();
    due.reset();
    wake = stop.child();
  };
  auto setTimer = [&](Duration d) {
    stopTimer();
    due = timers->steadyDeadline(d);
    if (!due) timer = timers->after(d, [w = wake] { w.cancel(); });
  };

  health_ = report::Health{};
  health_.startedAt = now();
  publish();
  setTimer(Duration::zero());  // the first report goes out at once
  for (;;) {
    if (std::optional<Event> event = events.receive(wake, due)) {
      if (!known(*event)) {
        // Nothing to do, but it may have cut a report short: the next one goes at once.
        if (!timer && !due && !asleep_) setTimer(Duration::zero());
        continue;
      }
      switch (*event) {
        case Event::Sleep:
          asleep_ = true;
          stopTimer();
          last(stop, report::State::Sleeping, kSleepingLimit);
          break;
        case Event::Wake:
          asleep_ = false;
          failures_ = 0;
          setTimer(Duration::zero());
          break;
        case Event::Stop:
          stopTimer();
          last(stop, report::State::Stopping, kStoppingLimit);
          return;
      }
      continue;
    }
    if (stop.done()) return;  // no final report
    // The timer fired.
    stopTimer();
    if (asleep_) continue;
    // The report runs on this task; an event that comes meanwhile ends its stop signal,
    // so the report is given up and the event is taken as soon as it has returned. A
    // report needs no task of its own, nor any hand-over of its result.
    base::StopSignal report = stop.child();
    events.cancelOnSend(report);
    const Duration next = Send(report);
    events.cancelOnSend(std::nullopt);
    // When an event or the end of `stop` is waiting, it decides what comes next.
    if (!report.done()) setTimer(next);
  }
}

Duration Agent::Send(const base::StopSignal& stop) {
  if (interval_ == Duration::zero()) interval_ = kDefaultInterval;
  report::Report r = Collector.Collect(stop, report::State::Running);
  // The post's 10 s, counted from here, are the dashboard client's own limit for a whole
  // exchange (a second limit here would only cost another deadline to keep).
  dashboard::ReportResponse answer;
  auto posted = Client.post(stop, dashboard::kReportPath, Token, r, answer);
  // The loop gave this report up (or is ending): nothing to learn from how it ended. The
  // post's own time limit is not the caller's, and counts as a failure below.
  if (stop.done()) return Duration::zero();

  if (posted) {
    // One line says that reports get through: the first time, or again after a warning.
    const bool first = !health_.acceptedAt && logged_.empty();
    recovered();
    failures_ = 0;
    interval_ = boundInterval(answer.intervalSeconds);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
    if (first && Log) Log->Info("Reporting every " + std::to_string(seconds) + " s.");
    health_.acceptedAt = now();
    health_.intervalSeconds = seconds;
    health_.trouble.reset();
    health_.troubleSince.reset();
    health_.troubleStatus.reset();
    publish();
    return interval_;
  }

  const base::Error& err = posted.error();
  const auto* refusal = err.as<dashboard::Error>();
  const int status = refusal ? refusal->Status : 0;
  switch (status) {
    case 400:
      problem(err.text(), status);
      return interval_;
    case 401: {
      auto token = reload();
      if (token && *token != Token) {
        Token = std::move(*token);
        if (Log) Log->Info("Using the token from pairing again.");
        return Duration::zero();
      }
      // The file that should hold the new token doesn't read: that, not the token, is
      // what the user has to mend.
      if (!token) {
        problem(
            "The dashboard refused this PC's token, and the configuration couldn't be "
            "read again for a new one: " +
            token.error().text());
        return kRefusedDelay;
      }
      problem(
          "The dashboard doesn't know this PC's token. Make a new pairing code on the "
          "dashboard's AI machines page, then run vintrel-agent pair again.",
          status);
      return kRefusedDelay;
    }
    case 403:
      problem(
          "This PC is paused on the dashboard, so its reports are refused. Turn it back on "
          "from the dashboard.",
          status);
      return kRefusedDelay;
    case 429:
      problem(err.text(), status);
      return kRateLimitDelay;
    default:
      break;
  }
  ++failures_;
  if (failures_ >= 3) {
    problem("Can't reach the dashboard at " + base::redactURL(Client.Base) + ": " + err.text());
  }
  const int k = std::min(failures_ - 1, 5);
  return std::min<Duration>(interval_ * (1 << k), kMaxBackoff);
}

void Agent::last(const base::StopSignal& stop, report::State state, Duration limit) {
  // Still sent when the caller gave up, but never for longer than `limit`.
  base::StopSignal bounded = stop.detached().withTimeout(limit);
  report::Report r = Collector.Collect(bounded, state);
  dashboard::ReportResponse unused;
  auto posted = Client.post(bounded, dashboard::kReportPath, Token, r, unused);
  if (!posted && state == report::State::Stopping && Log) {
    Log->Warning("Couldn't tell the dashboard the agent is stopping: " + posted.error().text());
  }
}

void Agent::problem(const std::string& text, int status) {
  if (text == logged_) return;
  if (Log) Log->Warning(text);
  logged_ = text;
  health_.trouble = text;
  health_.troubleSince = now();
  health_.troubleStatus = status != 0 ? std::optional<int>(status) : std::nullopt;
  publish();
}

void Agent::publish() {
  if (Publish) Publish(health_);
}

std::optional<std::string> Agent::now() const {
  return report::Time(wallClock ? wallClock()
                                : std::chrono::time_point_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now()));
}

void Agent::recovered() {
  if (logged_.empty()) return;
  if (Log) Log->Info("Reporting to the dashboard again.");
  logged_.clear();
}

base::Result<std::string> Agent::reload() {
  if (!Reload) return Token;
  return Reload();
}

}  // namespace vintrel::agent
