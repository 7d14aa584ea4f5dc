// The stop signal: how a caller tells a call to give up. A signal ends when it is
// cancelled, when its deadline passes, or when its parent ends; every network call
// and every reader of a local server takes one, and a blocking call asks to be woken
// when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace vintrel::base {

// The error of a signal that was cancelled, and of one whose deadline passed.
extern const Error errCancelled;
extern const Error errDeadlineExceeded;

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;
  class Subscription;

  // A root signal: it ends only when cancelled.
  StopSignal();

  // A signal that ends with this one, or when cancelled itself.
  StopSignal child() const;
  // A child that also ends at `deadline` (or at this signal's deadline, if earlier).
  StopSignal withDeadline(Clock::time_point deadline) const;
  StopSignal withTimeout(Clock::duration timeout) const;
  // A signal that does not end when this one does and has no deadline: for work that
  // must still be done after the caller gave up (a last report before stopping).
  StopSignal detached() const;

  // Ends this signal and its children with errCancelled; later calls do nothing.
  void cancel() const;

  bool done() const;
  // Why the signal ended (errCancelled or errDeadlineExceeded), or absent while it runs.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (never negative), or absent without one.
  std::optional<Clock::duration> remaining() const;

  // Blocks until the signal ends, or until the time has passed; true when it ended.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;
  void wait() const;

  // Calls `fn` once when the signal ends: on the ending thread, or at once on this
  // thread if it already has. Keep it short and non-blocking (close a socket, set a flag).
  // Dropping the subscription unregisters it, waiting for a call already running.
  // `fn` is destroyed outside the signals' lock, so its captures may own subscriptions
  // and signals. If it throws, the other callbacks still run and cancel() rethrows the
  // first exception; one thrown on the deadline timer's thread is dropped.
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit StopSignal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class StopSignal::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { reset(); }
  void reset();

 private:
  friend class StopSignal;
  Subscription(std::shared_ptr<State> s, unsigned long id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<State> state_;
  unsigned long id_ = 0;
};

}  // namespace vintrel::base
