// A queue with room for a fixed number of values, for tasks that hand each other
// events and requests. A sender either drops a value when there is no room or waits for
// room; a receiver waits for a value or for a stop signal to end, so one wait covers
// "the next event, or whatever else this task is waiting for".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/stop.h"

namespace vintrel::agent {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t room) : room_(room) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Puts `v` at the end unless the queue is full; false when `v` was dropped.
  bool trySend(T v) {
    std::optional<base::StopSignal> ends;
    {
      std::lock_guard lock(mu_);
      if (values_.size() >= room_) return false;
      values_.push_back(std::move(v));
      ends = onSend_;
    }
    hasValue_.notify_one();
    if (ends) ends->cancel();
    return true;
  }

  // Waits until there is room for `v` or until `until` ends; true when `v` was queued.
  // Room wins when both are there.
  bool send(T v, const base::StopSignal& until) {
    bool ended = false;
    auto sub = wakeOn(until, ended);
    std::optional<base::StopSignal> ends;
    {
      std::unique_lock lock(mu_);
      hasRoom_.wait(lock, [&] { return values_.size() < room_ || ended; });
      if (values_.size() >= room_) return false;
      values_.push_back(std::move(v));
      ends = onSend_;
    }
    hasValue_.notify_one();
    if (ends) ends->cancel();
    return true;
  }

  // While set, a value put on the queue also ends `s`, at once when a value is waiting
  // already: for a receiver that is busy with work that a new value makes moot.
  void cancelOnSend(std::optional<base::StopSignal> s) {
    std::optional<base::StopSignal> now;
    {
      std::lock_guard lock(mu_);
      std::swap(onSend_, s);  // the old one goes outside the lock
      if (onSend_ && !values_.empty()) now = onSend_;
    }
    if (now) now->cancel();
  }

  // The first value, taken off the queue; absent when there is none.
  std::optional<T> tryReceive() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (values_.empty()) return v;
      v.emplace(std::move(values_.front()));
      values_.pop_front();
    }
    hasRoom_.notify_one();
    return v;
  }

  // Waits for the first value or for `until` to end, or at most until `deadline`;
  // absent when the wait ended first. A value that is there is taken even when `until`
  // has ended or the deadline passed.
  std::optional<T> receive(
      const base::StopSignal& until,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    bool ended = false;
    auto sub = wakeOn(until, ended);
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return !values_.empty() || ended; };
      if (deadline) {
        hasValue_.wait_until(lock, *deadline, ready);
      } else {
        hasValue_.wait(lock, ready);
      }
      if (values_.empty()) return v;
      v.emplace(std::move(values_.front()));
      values_.pop_front();
    }
    hasRoom_.notify_one();
    return v;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  // Sets `ended` under the queue's lock when `s` ends, and wakes the waiters. The flag,
  // rather than asking `s` with the queue's lock held, keeps the signals' own lock out
  // of this one.
  base::StopSignal::Subscription wakeOn(const base::StopSignal& s, bool& ended) {
    return s.onDone([this, &ended] {
      {
        std::lock_guard lock(mu_);
        ended = true;
      }
      hasValue_.notify_all();
      hasRoom_.notify_all();
    });
  }

  const std::size_t room_;
  mutable std::mutex mu_;
  std::condition_variable hasValue_;
  std::condition_variable hasRoom_;
  std::deque<T> values_;
  std::optional<base::StopSignal> onSend_;
};

}  // namespace vintrel::agent
