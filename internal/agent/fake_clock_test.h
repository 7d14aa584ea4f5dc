// A clock for tests of the loop and the service handler: time stands still until the
// test moves it on, and every delay a timer was set with is kept, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/agent/clock.h"

namespace vintrel::agent::test {

class FakeClock final : public Clock {
 public:
  std::unique_ptr<Timer> after(Duration after, std::function<void()> fired) const override {
    std::unique_lock lock(s_->mu);
    s_->delays.push_back(after);
    s_->changed.notify_all();
    if (after <= Duration::zero()) {
      lock.unlock();
      fired();
      return std::make_unique<Set>(s_, 0);
    }
    const std::uint64_t id = ++s_->lastID;
    s_->pending.emplace(id, Entry{s_->now + after, std::move(fired)});
    return std::make_unique<Set>(s_, id);
  }

  // Moves time on by `d`, calling each timer that comes due on the way, earliest first,
  // on this task.
  void advance(Duration d) {
    std::unique_lock lock(s_->mu);
    const Duration target = s_->now + d;
    for (;;) {
      auto next = s_->pending.end();
      for (auto it = s_->pending.begin(); it != s_->pending.end(); ++it) {
        if (it->second.due <= target &&
            (next == s_->pending.end() || it->second.due < next->second.due)) {
          next = it;
        }
      }
      if (next == s_->pending.end()) break;
      s_->now = next->second.due;
      std::function<void()> fn = std::move(next->second.fired);
      s_->firing = next->first;
      s_->pending.erase(next);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      s_->firing = 0;
      s_->changed.notify_all();
    }
    s_->now = target;
  }

  // Every delay a timer was set with so far, zero delays included.
  std::vector<Duration> delays() const {
    std::lock_guard lock(s_->mu);
    return s_->delays;
  }
  // Waits, in real time and for at most `timeout`, until `n` timers were set.
  bool waitForTimers(std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(s_->mu);
    return s_->changed.wait_for(lock, timeout, [&] { return s_->delays.size() >= n; });
  }
  // Timers set that have neither fired nor been dropped.
  std::size_t pending() const {
    std::lock_guard lock(s_->mu);
    return s_->pending.size();
  }

 private:
  struct Entry {
    Duration due;
    std::function<void()> fired;
  };
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    Duration now{};
    std::uint64_t lastID = 0;
    std::uint64_t firing = 0;
    std::map<std::uint64_t, Entry> pending;
    std::vector<Duration> delays;
  };
  class Set final : public Timer {
   public:
    Set(std::shared_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    ~Set() override {
      // The entry's function goes only after the lock is let go.
      decltype(State::pending)::node_type entry;
      std::unique_lock lock(s_->mu);
      entry = s_->pending.extract(id_);
      s_->changed.wait(lock, [&] { return id_ == 0 || s_->firing != id_; });
    }

   private:
    std::shared_ptr<State> s_;
    std::uint64_t id_;
  };

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace vintrel::agent::test
