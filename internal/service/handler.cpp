#include "internal/service/handler.h"

#include <system_error>

namespace vintrel::service {
namespace {

// Blocks until `a` or `b` ends.
void waitEither(const base::StopSignal& a, const base::StopSignal& b) {
  base::StopSignal either = b.child();
  auto sub = a.onDone([either] { either.cancel(); });
  either.wait();
}

// A signal that the clock ends after `d`, with the timer that does it.
struct Limit {
  Limit(const agent::Clock& clock, agent::Duration d)
      : timer(clock.after(d, [s = signal] { s.cancel(); })) {}
  base::StopSignal signal;
  std::unique_ptr<agent::Timer> timer;
};

}  // namespace

void send(agent::Events& events, agent::Event e) { (void)events.trySend(e); }

handler::~handler() {
  if (loop_.joinable()) loop_.join();
}

bool handler::loopFinished() const { return shared_ && shared_->finished.done(); }

handler::Exit handler::Execute(const std::vector<std::string>&, Requests& requests,
                               const StatusSink& status) {
  status(Status{.state = kStartPending});
  auto s = std::make_shared<Shared>();
  shared_ = s;
  // On every way out the loop is told to end; its task is waited for only when it
  // already has, so a loop that hangs can't hold the service past its limit.
  auto exit = [&](std::uint32_t code) {
    s->stop.cancel();
    if (s->finished.done() && loop_.joinable()) loop_.join();
    return Exit{.serviceSpecific = false, .code = code};
  };

  auto run = prepare_();
  if (!run) {
    s->finished.cancel();
    return exit(1);
  }
  try {
    loop_ = std::thread([run = std::move(*run), s] {
      run(s->stop, s->events);
      s->finished.cancel();
    });
  } catch (const std::system_error&) {
    s->finished.cancel();
    return exit(1);
  }
  // Running as soon as the loop's task is there; the first report is not waited for.
  status(Status{.state = kRunning, .accepts = kAcceptStop | kAcceptShutdown | kAcceptPowerEvent});

  for (;;) {
    std::optional<ChangeRequest> req = requests.receive(s->finished);
    if (!req) return exit(1);  // the loop ended although nobody asked it to
    switch (req->control) {
      case kControlInterrogate:
        status(req->current);
        break;
      case kControlStop: {
        status(Status{.state = kStopPending, .waitHint = 5000});
        // One limit for both waits, counted from the request: for room on the queue,
        // then for the loop's last report.
        Limit limit(*clock_, kStopControlLimit);
        if (s->events.send(agent::Event::Stop, limit.signal)) {
          waitEither(s->finished, limit.signal);
        }
        return exit(0);
      }
      case kControlShutdown: {
        status(Status{.state = kStopPending, .waitHint = 2000});
        Limit limit(*clock_, kShutdownControlLimit);
        // Windows is going down: no last report, only time to unwind.
        s->stop.cancel();
        waitEither(s->finished, limit.signal);
        return exit(0);
      }
      case kControlPowerEvent:
        if (req->eventType == kPowerSuspend) {
          send(s->events, agent::Event::Sleep);
        } else if (req->eventType == kPowerResumeSuspend ||
                   req->eventType == kPowerResumeAutomatic) {
          send(s->events, agent::Event::Wake);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace vintrel::service
