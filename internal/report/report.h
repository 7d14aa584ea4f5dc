// The report document: what the agent sends the dashboard about this PC, and Bound,
// which holds every report to what the dashboard accepts just before it leaves. The
// records list their members in the order they are written (see base/json.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/report/time.h"

namespace vintrel::report {

// Why a report is sent: regularly, or as the last one before the machine sleeps or
// the agent stops.
enum class State { Running, Sleeping, Stopping };

// "running", "sleeping" or "stopping".
std::string_view stateText(State s);
// The state of one of those texts, exactly; absent for any other.
std::optional<State> parseState(std::string_view text);

struct Agent {
  std::string version;

  static void jsonFields(auto& self, auto&& field) { field("version", self.version); }
  bool operator==(const Agent&) const = default;
};

struct Host {
  std::string hostname;
  std::optional<std::string> os;
  std::optional<std::string> cpuModel;
  std::optional<double> cpuPercent;
  std::optional<std::uint64_t> memUsedBytes;
  std::optional<std::uint64_t> memTotalBytes;
  std::optional<std::uint64_t> uptimeSeconds;

  static void jsonFields(auto& self, auto&& field) {
    field("hostname", self.hostname);
    field("os", self.os);
    field("cpuModel", self.cpuModel);
    field("cpuPercent", self.cpuPercent);
    field("memUsedBytes", self.memUsedBytes);
    field("memTotalBytes", self.memTotalBytes);
    field("uptimeSeconds", self.uptimeSeconds);
  }
  bool operator==(const Host&) const = default;
};

struct GPU {
  std::int64_t index = 0;  // 0 to 15
  std::string name;
  std::optional<std::string> driver;
  std::optional<double> loadPercent;
  std::optional<std::uint64_t> memUsedBytes;
  std::optional<std::uint64_t> memTotalBytes;
  std::optional<double> temperatureC;
  std::optional<double> powerWatts;
  std::optional<double> powerLimitWatts;
  std::optional<double> fanPercent;

  static void jsonFields(auto& self, auto&& field) {
    field("index", self.index);
    field("name", self.name);
    field("driver", self.driver);
    field("loadPercent", self.loadPercent);
    field("memUsedBytes", self.memUsedBytes);
    field("memTotalBytes", self.memTotalBytes);
    field("temperatureC", self.temperatureC);
    field("powerWatts", self.powerWatts);
    field("powerLimitWatts", self.powerLimitWatts);
    field("fanPercent", self.fanPercent);
  }
  bool operator==(const GPU&) const = default;
};

// A model Ollama holds loaded.
struct Model {
  std::string name;
  std::optional<std::uint64_t> sizeBytes;
  std::optional<std::uint64_t> vramBytes;
  std::optional<std::string> expiresAt;  // in the form of Time
  std::optional<std::int64_t> contextLength;

  static void jsonFields(auto& self, auto&& field) {
    field("name", self.name);
    field("sizeBytes", self.sizeBytes);
    field("vramBytes", self.vramBytes);
    field("expiresAt", self.expiresAt);
    field("contextLength", self.contextLength);
  }
  bool operator==(const Model&) const = default;
};

struct Ollama {
  bool reachable = false;
  std::optional<std::string> error;  // why reading the server failed
  std::optional<std::string> version;
  std::vector<Model> loaded;
  std::optional<std::int64_t> installed;  // number of installed models

  static void jsonFields(auto& self, auto&& field) {
    field("reachable", self.reachable);
    field("error", self.error);
    field("version", self.version);
    field("loaded", self.loaded);
    field("installed", self.installed);
  }
  bool operator==(const Ollama&) const = default;
};

// A ComfyUI job running now.
struct Job {
  std::string id;
  std::optional<std::string> startedAt;  // when first seen running, in the form of Time

  static void jsonFields(auto& self, auto&& field) {
    field("id", self.id);
    field("startedAt", self.startedAt);
  }
  bool operator==(const Job&) const = default;
};

// A ComfyUI job finished recently.
struct Finished {
  std::string id;
  std::optional<std::string> finishedAt;  // in the form of Time
  bool ok = false;
  std::int64_t outputs = 0;  // number of output files

  static void jsonFields(auto& self, auto&& field) {
    field("id", self.id);
    field("finishedAt", self.finishedAt);
    field("ok", self.ok);
    field("outputs", self.outputs);
  }
  bool operator==(const Finished&) const = default;
};

struct Comfy {
  bool reachable = false;
  std::optional<std::string> error;  // why reading the server failed
  std::optional<std::string> version;
  std::optional<std::uint64_t> vramBytes;  // video memory of its device
  std::vector<Job> running;
  std::int64_t pending = 0;  // jobs waiting in the queue
  std::vector<Finished> recent;

  static void jsonFields(auto& self, auto&& field) {
    field("reachable", self.reachable);
    field("error", self.error);
    field("version", self.version);
    field("vramBytes", self.vramBytes);
    field("running", self.running);
    field("pending", self.pending);
    field("recent", self.recent);
  }
  bool operator==(const Comfy&) const = default;
};

struct Report {
  std::int64_t v = 1;  // the document's form
  State state = State::Running;
  std::string sentAt;  // when the report was assembled, in the form of Time
  Agent agent;
  Host host;
  std::vector<GPU> gpus;
  std::optional<Ollama> ollama;  // null when not watched or not running
  std::optional<Comfy> comfy;    // null when not watched or not running

  static void jsonFields(auto& self, auto&& field) {
    field("v", self.v);
    // The state goes out as its text. Nothing in the agent reads reports, and a reader
    // keeps the address of each member, so reading skips the state (it stays as it was).
    if constexpr (std::is_const_v<std::remove_reference_t<decltype(self)>>) {
      std::string state(stateText(self.state));
      field("state", state);
    }
    field("sentAt", self.sentAt);
    field("agent", self.agent);
    field("host", self.host);
    field("gpus", self.gpus);
    field("ollama", self.ollama);
    field("comfy", self.comfy);
  }
  bool operator==(const Report&) const = default;
};

// The limits Bound holds a report to.
struct Limits {
  static constexpr std::size_t agentVersion = 40;
  static constexpr std::size_t hostname = 64;
  static constexpr std::size_t os = 80;
  static constexpr std::size_t cpuModel = 80;
  static constexpr std::size_t gpuName = 80;
  static constexpr std::size_t gpuDriver = 40;
  static constexpr std::size_t error = 200;
  static constexpr std::size_t serverVersion = 40;
  static constexpr std::size_t modelName = 120;
  static constexpr std::size_t jobID = 64;
  static constexpr std::size_t gpus = 8;
  static constexpr std::int64_t gpuIndexMax = 15;
  static constexpr std::size_t loaded = 32;
  static constexpr std::size_t running = 16;
  static constexpr std::size_t recent = 10;
};

// 2^53: the largest count Bound lets through. Every integer up to it is exactly a
// double, so the dashboard reads each count exactly.
inline constexpr std::uint64_t MaxCount = std::uint64_t{1} << 53;

// The text rule: the longest start of `text` that is at most `units` UTF-16 code units
// long without splitting a character. A byte that is not valid UTF-8 counts as one
// unit and is kept (the JSON writer turns it into U+FFFD).
std::string_view cutText(std::string_view text, std::size_t units);

// The byte rule: absent above MaxCount.
std::optional<std::uint64_t> capCount(std::optional<std::uint64_t> n);

// A percentage: absent when absent, not a number, below 0 or above 101; otherwise at
// most 100 (readings a little over 100 are rounding, not nonsense).
std::optional<double> percent(std::optional<double> v);

// Holds the report to the dashboard's limits, in place: cuts texts, caps lists, drops
// implausible numbers and rewrites timestamps in the form of Time. Afterwards every
// number is finite, every integer at most MaxCount in magnitude, and the report can
// always be written.
void Bound(Report& r);

}  // namespace vintrel::report
