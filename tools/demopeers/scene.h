// What the demo's Ollama and ComfyUI servers answer: a made-up but plausible working
// day of a PC that runs local AI work, told as a pure function of the time, so that the
// answers change as a real server's do and the same moment always gives the same answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vintrel::demopeers {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The story begins this long before the peers start, so that their first answers
// already have finished jobs and models loaded a while ago.
inline constexpr std::chrono::seconds kLeadIn{300};

// One ComfyUI job of the story. Jobs run one after another without a gap, each for a
// length of its own; a few of them fail.
struct Job {
  std::int64_t number = 0;
  std::string id;  // the prompt id, a UUID as ComfyUI makes them
  Time start;
  Time end;
  bool ok = true;
  int outputs = 0;  // images saved; none when the job failed
};

// The story from `epoch` on, as the servers would answer at a moment of it.
class Scene {
 public:
  explicit Scene(Time epoch) : epoch_(epoch) {}

  Time epoch() const { return epoch_; }

  // Job `number` (from 0), with its times.
  Job job(std::int64_t number) const;
  // The job running at `now` (the first one before the story begins).
  Job runningAt(Time now) const;
  // How many jobs wait behind the running one.
  int waitingBehind(std::int64_t running) const;

  // Ollama's answers.
  std::string ollamaVersion() const;
  std::string ollamaPS(Time now) const;
  std::string ollamaTags() const;

  // ComfyUI's answers. `maxItems` is "/history"'s max_items: the most recent jobs.
  std::string comfyStats(Time now) const;
  std::string comfyQueue(Time now) const;
  std::string comfyHistory(Time now, std::size_t maxItems) const;

 private:
  Time epoch_;
};

// `t` as Go writes a time: RFC 3339 with nanoseconds and the local zone's offset, as
// Ollama sends "expires_at".
std::string goTime(Time t);

}  // namespace vintrel::demopeers
