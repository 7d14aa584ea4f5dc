/*
 * Runs tasks one at a time on a single thread, with two counters under one mutex telling busy from
 * idle.
 */
#include "internal/agent/worker.h"

#include <system_error>
#include <utility>

namespace vintrel::agent {

Worker::~Worker() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return finished_ == started_; });
    quit_ = true;
  }
  changed_.notify_all();
  // Joined with the lock let go, since loop needs mu_ to see quit_ and return.
  if (thread_.joinable()) thread_.join();
}

std::optional<Worker::Ticket> Worker::start(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (finished_ != started_ || quit_) return std::nullopt;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }
  task_ = std::move(task);
  // Callers in wait share this condition variable, so waking just one waiter could miss the
  // thread.
  changed_.notify_all();
  return ++started_;
}

void Worker::wait(Ticket ticket) {
  std::unique_lock lock(mu_);
  // A later task may have finished too: ticket 1 still passes when finished_ is 2.
  changed_.wait(lock, [&] { return finished_ >= ticket; });
}

void Worker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || task_; });
    if (!task_) return;  // quit_ with nothing in hand
    std::function<void()> task = std::exchange(task_, nullptr);
    // Unlocked while the task runs, so start can refuse at once instead of blocking.
    lock.unlock();
    task();
    // The task and what it holds are gone before the caller hears it has finished.
    task = nullptr;
    lock.lock();
    ++finished_;
    changed_.notify_all();
  }
}

}  // namespace vintrel::agent
