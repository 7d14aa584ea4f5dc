#include "internal/base/stop.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vintrel::base {

const Error errCancelled("cancelled");
const Error errDeadlineExceeded("deadline exceeded");

// Signals are few and short-lived, so one lock and one condition serve them all;
// that keeps parent/child propagation free of lock-ordering questions.
namespace {
std::mutex& treeMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& treeChanged() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
}  // namespace

struct StopSignal::State {
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextID = 1;
  unsigned long firing = 0;  // the callback being called right now, if any
  std::thread::id firingThread;
};

namespace {

using State = StopSignal::State;

// Calls the callbacks of `s`, which has just ended, in the order they were registered.
// Each is taken out under the lock and called and destroyed outside it: its captures
// may own subscriptions or signals. It stays marked as firing until it is destroyed,
// so a reset from another thread waits for its captures too. A callback that throws
// does not keep the rest from running; the first exception is kept in `thrown`.
void fire(State& s, std::exception_ptr& thrown) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(treeMutex());
      if (s.callbacks.empty()) return;
      auto entry = s.callbacks.extract(s.callbacks.begin());
      fn.swap(entry.mapped());
      s.firing = entry.key();
      s.firingThread = std::this_thread::get_id();
    }
    try {
      fn();
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
    fn = nullptr;
    {
      std::lock_guard lock(treeMutex());
      s.firing = 0;
    }
    treeChanged().notify_all();
  }
}

// Ends `root` and its live descendants with `why`, then runs their callbacks
// outside the lock. Callers hold no lock.
void end(const std::shared_ptr<State>& root, const Error& why) {
  std::vector<std::shared_ptr<State>> ended;
  // Signals that had already ended: another thread may drop them meanwhile, leaving the
  // last reference here, so they too are let go only outside the lock.
  std::vector<std::shared_ptr<State>> seen;
  {
    std::lock_guard lock(treeMutex());
    std::vector<std::shared_ptr<State>> todo{root};
    while (!todo.empty()) {
      auto s = std::move(todo.back());
      todo.pop_back();
      if (s->err) {
        seen.push_back(std::move(s));
        continue;
      }
      s->err = why;
      for (auto& w : s->children) {
        if (auto c = w.lock()) todo.push_back(std::move(c));
      }
      s->children.clear();
      ended.push_back(std::move(s));
    }
  }
  treeChanged().notify_all();
  std::exception_ptr thrown;
  for (auto& s : ended) fire(*s, thrown);
  if (thrown) std::rethrow_exception(thrown);
}

// Ends signals whose deadline has passed. One thread for the whole process, started
// with the first deadline and never stopped.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static auto* t = new DeadlineTimer;
    return *t;
  }
  void add(StopSignal::Clock::time_point when, std::weak_ptr<State> s) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      // Signals dropped long before their deadline leave entries behind; sweep them
      // now and then so a program that makes many never grows.
      if (due_.size() >= sweepAt_) {
        std::erase_if(due_, [](const auto& e) { return e.second.expired(); });
        sweepAt_ = due_.size() * 2 + 64;
      }
      due_.emplace(when, std::move(s));
      // Waking the timer costs the caller a system call and a lock handed back and
      // forth, on every exchange. Only a deadline before the time it sleeps until needs
      // it. That time may be stale (its entry swept, or its signal dropped): the timer
      // then wakes early and looks again, never late.
      wake = when < sleepsUntil_;
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    if (wake) cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        sleepsUntil_ = StopSignal::Clock::time_point::max();
        cv_.wait(lock);
        sleepsUntil_ = StopSignal::Clock::time_point::min();
        continue;
      }
      auto first = due_.begin();
      if (StopSignal::Clock::now() < first->first) {
        // A copy: while this waits, add() may sweep the entry away, and wait_until reads
        // the time again when it wakes.
        const auto when = first->first;
        sleepsUntil_ = when;
        cv_.wait_until(lock, when);
        sleepsUntil_ = StopSignal::Clock::time_point::min();
        continue;
      }
      auto w = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      if (auto s = w.lock()) {
        // A callback that throws here has no caller to reach; the other deadlines of
        // the process must still be kept.
        try {
          end(s, errDeadlineExceeded);
        } catch (...) {
        }
      }
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<StopSignal::Clock::time_point, std::weak_ptr<State>> due_;
  std::size_t sweepAt_ = 64;
  bool started_ = false;
  // When the timer next looks at due_ by itself; min() while it is awake, as it looks
  // before it sleeps again.
  StopSignal::Clock::time_point sleepsUntil_ = StopSignal::Clock::time_point::min();
};

}  // namespace

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

StopSignal StopSignal::child() const {
  auto c = std::make_shared<State>();
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(treeMutex());
    c->deadline = state_->deadline;
    if (state_->err) {
      parentErr = state_->err;
    } else {
      // Drop children that are gone so a long-lived parent does not grow.
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(c);
    }
  }
  if (parentErr) end(c, *parentErr);
  return StopSignal(std::move(c));
}

StopSignal StopSignal::withDeadline(Clock::time_point deadline) const {
  StopSignal c = child();
  bool passed = false;
  {
    std::lock_guard lock(treeMutex());
    if (!c.state_->deadline || deadline < *c.state_->deadline) {
      c.state_->deadline = deadline;
      passed = deadline <= Clock::now();
    } else {
      return c;  // the parent's earlier deadline ends it through the parent
    }
  }
  if (passed) {
    end(c.state_, errDeadlineExceeded);
  } else {
    DeadlineTimer::get().add(deadline, c.state_);
  }
  return c;
}

StopSignal StopSignal::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

StopSignal StopSignal::detached() const { return StopSignal(); }

void StopSignal::cancel() const { end(state_, errCancelled); }

bool StopSignal::done() const {
  std::lock_guard lock(treeMutex());
  return state_->err.has_value();
}

std::optional<Error> StopSignal::err() const {
  std::lock_guard lock(treeMutex());
  return state_->err;
}

std::optional<StopSignal::Clock::time_point> StopSignal::deadline() const {
  std::lock_guard lock(treeMutex());
  return state_->deadline;
}

std::optional<StopSignal::Clock::duration> StopSignal::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool StopSignal::waitUntil(Clock::time_point t) const {
  std::unique_lock lock(treeMutex());
  return treeChanged().wait_until(lock, t, [&] { return state_->err.has_value(); });
}

bool StopSignal::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

void StopSignal::wait() const {
  std::unique_lock lock(treeMutex());
  treeChanged().wait(lock, [&] { return state_->err.has_value(); });
}

StopSignal::Subscription StopSignal::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(treeMutex());
    if (!state_->err) {
      unsigned long id = state_->nextID++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // The old registration is dropped last, through a local: destroying its callback may
    // end the object that holds this subscription.
    Subscription old;
    old.state_ = std::exchange(state_, std::move(o.state_));
    old.id_ = std::exchange(id_, std::exchange(o.id_, 0));
  }
  return *this;
}

void StopSignal::Subscription::reset() {
  if (!state_) return;
  // Everything is taken out of *this first: the callback's captures may own the object
  // that holds this subscription, and go with it when the callback is destroyed.
  auto state = std::move(state_);
  const auto id = std::exchange(id_, 0);
  std::function<void()> fn;  // destroyed after the lock is released
  {
    std::unique_lock lock(treeMutex());
    if (auto it = state->callbacks.find(id); it != state->callbacks.end()) {
      fn.swap(it->second);
      state->callbacks.erase(it);
    } else if (state->firingThread != std::this_thread::get_id()) {
      treeChanged().wait(lock, [&] { return state->firing != id; });
    }
  }
}

}  // namespace vintrel::base
