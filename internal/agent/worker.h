// A thread kept for one task at a time, so that what runs beside the caller at every
// report (one server's reading) does not pay for a new thread each time: under Wine a
// thread costs milliseconds of CPU to make and its stack while it lives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vintrel::agent {

class Worker {
 public:
  Worker() = default;
  // Waits for the task in hand, then ends the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Names one task that start accepted.
  using Ticket = std::uint64_t;

  // Hands `task` to the worker's thread, made on first use. Absent, with nothing
  // started, when a task is in hand already or no thread can be made: the caller then
  // finds another way to run it. `task` must not throw.
  [[nodiscard]] std::optional<Ticket> start(std::function<void()> task);
  // Waits until the task of `ticket` has finished.
  void wait(Ticket ticket);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable changed_;
  std::function<void()> task_;  // handed over, not yet taken by the thread
  Ticket started_ = 0;          // tasks accepted
  Ticket finished_ = 0;         // tasks finished; one less than started_ while busy
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace vintrel::agent
