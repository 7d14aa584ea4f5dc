#include "internal/base/stop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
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

// Ends `root` and its live descendants with `why`, then runs their callbacks
// outside the lock. Callers hold no lock.
void end(const std::shared_ptr<State>& root, const Error& why) {
  std::vector<std::shared_ptr<State>> ended;
  {
    std::lock_guard lock(treeMutex());
    std::vector<std::shared_ptr<State>> todo{root};
    while (!todo.empty()) {
      auto s = std::move(todo.back());
      todo.pop_back();
      if (s->err) continue;
      s->err = why;
      for (auto& w : s->children) {
        if (auto c = w.lock()) todo.push_back(std::move(c));
      }
      s->children.clear();
      ended.push_back(std::move(s));
    }
  }
  treeChanged().notify_all();
  for (auto& s : ended) {
    std::unique_lock lock(treeMutex());
    while (!s->callbacks.empty()) {
      auto it = s->callbacks.begin();
      auto fn = std::move(it->second);
      s->firing = it->first;
      s->firingThread = std::this_thread::get_id();
      s->callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      s->firing = 0;
      treeChanged().notify_all();
    }
  }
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
    {
      std::lock_guard lock(mu_);
      // Signals dropped long before their deadline leave entries behind; sweep them
      // now and then so a program that makes many never grows.
      if (due_.size() >= sweepAt_) {
        std::erase_if(due_, [](const auto& e) { return e.second.expired(); });
        sweepAt_ = due_.size() * 2 + 64;
      }
      due_.emplace(when, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (StopSignal::Clock::now() < first->first) {
        // A copy: while this waits, add() may sweep the entry away, and wait_until reads
        // the time again when it wakes.
        const auto when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      auto w = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      if (auto s = w.lock()) end(s, errDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<StopSignal::Clock::time_point, std::weak_ptr<State>> due_;
  std::size_t sweepAt_ = 64;
  bool started_ = false;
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
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void StopSignal::Subscription::reset() {
  if (!state_) return;
  std::unique_lock lock(treeMutex());
  state_->callbacks.erase(id_);
  if (state_->firingThread != std::this_thread::get_id()) {
    treeChanged().wait(lock, [&] { return state_->firing != id_; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

}  // namespace vintrel::base
