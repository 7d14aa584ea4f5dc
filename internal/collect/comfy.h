// The reader of a local ComfyUI server: whether it answers, its version, the video
// memory it sees, the jobs running now (each with the time the agent first saw it
// running), how many wait, and the jobs finished most recently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/stop.h"
#include "internal/net/http.h"
#include "internal/report/report.h"

namespace vintrel::collect {

// The answer of "/queue", as slices of it. Each entry is, on current servers, [number,
// prompt id, prompt graph, extra data, outputs to run]; older servers send fewer
// elements, and a hostile one anything, so the lists are walked in the answer itself
// and only what is needed is taken from them.
struct comfyQueue {
  std::string_view Running;  // "queue_running": a list, or empty
  std::string_view Pending;  // "queue_pending": a list, or empty
};
// The queue of an answer; absent when it is not JSON, or a member is not a list.
std::optional<comfyQueue> parseQueue(std::string_view body);

struct comfyStatus {
  std::string StatusStr;
  bool Completed = false;  // read, not used
  // A list of messages, each a list [type, data]; raw for the same reason as the queue.
  base::json::Raw Messages;
  static void jsonFields(auto& self, auto&& field) {
    field("status_str", self.StatusStr);
    field("completed", self.Completed);
    field("messages", self.Messages);
  }
};

// One entry of "/history"; the prompt graph it repeats is not read.
struct comfyHistoryEntry {
  // Node id to output name ("images", "gifs", "audio", ...) to a list of files.
  std::map<std::string, std::map<std::string, base::json::Raw>> Outputs;
  std::optional<comfyStatus> Status;
  static void jsonFields(auto& self, auto&& field) {
    field("outputs", self.Outputs);
    field("status", self.Status);
  }
};

// Prompt id to entry.
using comfyHistory = std::map<std::string, comfyHistoryEntry>;

// Whether every status message of the entry is a list (or null).
bool wellFormed(const comfyHistoryEntry& e);

// A point in time in milliseconds, as ComfyUI counts them: it holds every signed 64-bit
// count, beyond the years 1 to 9999 that report::TimePoint is used for.
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;
inline constexpr Millis kZeroMillis =
    std::chrono::time_point_cast<std::chrono::milliseconds>(report::ZeroTime);

// A message's timestamp in milliseconds, truncated toward zero; one whose whole part
// does not fit 64 bits (or that is not a number) is the smallest count of all.
Millis millisOf(double timestamp);
// Time of report for a time in milliseconds: absent for the zero time and outside the
// years 1 to 9999 (without ever converting a time that is out of range).
std::optional<std::string> timeOf(Millis t);

// The prompt id of a raw queue entry (its second element, as text), or empty.
std::string promptID(std::string_view entry);
// When a history entry finished: its last end message (success, interrupted, error),
// else its latest message, else the zero time.
Millis finishedAt(const comfyHistoryEntry& e);
// The number of output files (records with a "filename") of a history entry.
std::int64_t countOutputs(const comfyHistoryEntry& e);

// A finished job and its finishing time, for sorting.
struct job {
  report::Finished finished;
  Millis at = kZeroMillis;
};
job jobOf(std::string id, const comfyHistoryEntry& e);
// The jobs of a history, newest first; equal times in byte order of their ids.
std::vector<report::Finished> finished(const comfyHistory& h);
// The same of a "/history" answer, read one entry at a time, so that only the entry
// being read is held whole; absent when the answer is not a history.
std::optional<std::vector<report::Finished>> finishedOf(
    std::string_view body, const base::StopSignal& stop = base::StopSignal());

class Comfy {
 public:
  using Clock = std::function<report::TimePoint()>;

  Comfy(std::string base, std::shared_ptr<const net::Client> client, Clock now = {})
      : Base(std::move(base)), Client(std::move(client)), Now(std::move(now)) {}
  Comfy(const Comfy&) = delete;
  Comfy& operator=(const Comfy&) = delete;

  std::string Base;                           // the server's address as configured
  std::shared_ptr<const net::Client> Client;  // from NewAppClient, shared
  Clock Now;                                  // absent: the system clock

  // The server's section of a report, read within 2 s under `ctx`. Never fails: a server
  // that does not answer gives a section that is not reachable, with Describe's words.
  report::Comfy Read(const base::StopSignal& ctx);

  // Whether a ComfyUI server answers at Base: its "/system_stats" has a version or a
  // device. Never an error.
  bool Answers(const base::StopSignal& ctx) const;

 private:
  // The running jobs of these prompt ids, each with the time it was first seen.
  std::vector<report::Job> running(const std::vector<std::string>& ids);
  // Drops the memory of running jobs: after the server was away, a job running at the
  // next look has an unknown start.
  void forget();

  report::TimePoint now() const;

  std::mutex mu;
  bool looked = false;  // the running jobs were looked at since start or the last forget
  std::optional<std::map<std::string, report::TimePoint>> seen;  // id to first seen
};

}  // namespace vintrel::collect
