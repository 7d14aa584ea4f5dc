#include "internal/collect/comfy.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/collect/http.h"
#include "internal/collect/raw_json.h"

namespace vintrel::collect {

namespace {

using std::chrono::milliseconds;

// A message's data; the rest of it (prompt id, node lists, the error's trace) is unread.
struct messageData {
  std::optional<double> Timestamp;
  static void jsonFields(auto& self, auto&& field) { field("timestamp", self.Timestamp); }
};

// One file of an output list.
struct outputFile {
  std::optional<std::string> Filename;
  static void jsonFields(auto& self, auto&& field) { field("filename", self.Filename); }
};

// The first and last point of the years that Time of report can show, in milliseconds.
constexpr Millis kFirstShown = kZeroMillis;
constexpr Millis kLastShown = std::chrono::time_point_cast<milliseconds>(
    std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} - milliseconds{1});

bool listOrNothing(std::string_view raw) {
  raw::Kind k = raw::kindOf(raw);
  return k == raw::Kind::List || k == raw::Kind::Null || k == raw::Kind::Missing;
}

bool endsJob(std::string_view type) {
  return type == "execution_success" || type == "execution_interrupted" ||
         type == "execution_error";
}

// The files of one output list, or 0 when it is not a list of records.
std::int64_t countFiles(std::string_view list) {
  if (!listOrNothing(list)) return 0;
  std::int64_t n = 0;
  bool records = true;
  raw::forEachElement(list, [&](std::string_view e) {
    raw::Kind k = raw::kindOf(e);
    if (k == raw::Kind::Null) return true;  // a null record is an empty one
    outputFile f;
    if (k != raw::Kind::Object || !base::json::decode(e, f)) {
      records = false;
      return false;
    }
    if (f.Filename) ++n;
    return true;
  });
  return records ? n : 0;
}

}  // namespace

bool comfyQueue::wellFormed() const {
  return listOrNothing(Running.text) && listOrNothing(Pending.text);
}

bool wellFormed(const comfyHistory& h) {
  for (const auto& [id, e] : h) {
    if (!e.Status) continue;
    const std::string& messages = e.Status->Messages.text;
    if (!listOrNothing(messages)) return false;
    bool lists = true;
    raw::forEachElement(messages, [&](std::string_view m) {
      lists = listOrNothing(m);
      return lists;
    });
    if (!lists) return false;
  }
  return true;
}

Millis millisOf(double timestamp) {
  // -2^63 is a 64-bit count; 2^63 is not. NaN fails both tests.
  constexpr double lo = -9223372036854775808.0;
  constexpr double hi = 9223372036854775808.0;
  if (!(timestamp >= lo && timestamp < hi)) {
    return Millis(milliseconds(std::numeric_limits<std::int64_t>::min()));
  }
  return Millis(milliseconds(static_cast<std::int64_t>(timestamp)));
}

std::optional<std::string> timeOf(Millis t) {
  // Checked first: a time in milliseconds far from now has no microsecond count.
  if (t <= kFirstShown || t > kLastShown) return std::nullopt;
  return report::Time(std::chrono::time_point_cast<report::TimePoint::duration>(t));
}

std::string promptID(std::string_view entry) {
  auto id = raw::element(entry, 1);
  if (!id) return {};
  return raw::text(*id).value_or(std::string());
}

Millis finishedAt(const comfyHistoryEntry& e) {
  if (!e.Status) return kZeroMillis;
  Millis latest = kZeroMillis;
  Millis end = kZeroMillis;
  raw::forEachElement(e.Status->Messages.text, [&](std::string_view message) {
    auto typeRaw = raw::element(message, 0);
    auto dataRaw = raw::element(message, 1);
    if (!typeRaw || !dataRaw) return true;
    auto type = raw::text(*typeRaw);
    messageData data;
    if (!type || !base::json::decode(*dataRaw, data) || !data.Timestamp) return true;
    Millis t = millisOf(*data.Timestamp);
    if (t > latest) latest = t;
    if (endsJob(*type)) end = t;
    return true;
  });
  return end != kZeroMillis ? end : latest;
}

std::int64_t countOutputs(const comfyHistoryEntry& e) {
  std::int64_t n = 0;
  for (const auto& [node, outputs] : e.Outputs) {
    for (const auto& [name, files] : outputs) n += countFiles(files.text);
  }
  return n;
}

std::vector<report::Finished> finished(const comfyHistory& h) {
  std::vector<job> jobs;
  jobs.reserve(h.size());
  for (const auto& [id, e] : h) {
    job j;
    j.at = finishedAt(e);
    j.finished.id = id;
    j.finished.finishedAt = timeOf(j.at);
    j.finished.ok = e.Status && e.Status->StatusStr == "success";
    j.finished.outputs = countOutputs(e);
    jobs.push_back(std::move(j));
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const job& a, const job& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.finished.id < b.finished.id;
  });
  std::vector<report::Finished> out;
  out.reserve(jobs.size());
  for (job& j : jobs) out.push_back(std::move(j.finished));
  return out;
}

report::TimePoint Comfy::now() const {
  if (Now) return Now();
  return std::chrono::time_point_cast<report::TimePoint::duration>(
      std::chrono::system_clock::now());
}

std::vector<report::Job> Comfy::running(const std::vector<std::string>& ids) {
  // The clock is read before the lock: nothing is called back while it is held.
  const report::TimePoint t = now();
  std::map<std::string, report::TimePoint> next;
  std::optional<std::map<std::string, report::TimePoint>> old;
  std::vector<report::Job> jobs;
  jobs.reserve(ids.size());
  {
    std::lock_guard lock(mu);
    const bool lookedBefore = std::exchange(looked, true);
    if (!seen) seen.emplace();
    for (const std::string& id : ids) {
      report::TimePoint first = lookedBefore ? t : report::ZeroTime;
      if (auto it = seen->find(id); it != seen->end()) first = it->second;
      next.insert_or_assign(id, first);
      jobs.push_back({id, report::Time(first)});
    }
    // Jobs no longer running are dropped; the old map is destroyed after the lock.
    old = std::exchange(seen, std::move(next));
  }
  return jobs;
}

void Comfy::forget() {
  std::optional<std::map<std::string, report::TimePoint>> old;
  std::lock_guard lock(mu);
  looked = false;
  old.swap(seen);
  // `old` is destroyed after the lock is released (declared before it).
}

report::Comfy Comfy::Read(const base::StopSignal& ctx) {
  // One deadline for all three requests, so the whole reading takes at most about 2 s.
  const base::StopSignal stop = ctx.withTimeout(kLocalLimit);
  report::Comfy out;

  comfyStats stats;
  if (auto r = getJSON(stop, *Client, Base, "/system_stats", stats); !r) {
    out.error = Describe(r.error());
    forget();
    return out;
  }

  std::vector<std::string> ids;
  {
    comfyQueue queue;
    auto r = getJSON(stop, *Client, Base, "/queue", queue);
    if (r && !queue.wellFormed()) r = std::unexpected(errUnexpectedAnswer);
    if (!r) {
      // The server is up; only its queue could not be read, so its jobs are remembered.
      out.error = "queue: " + Describe(r.error());
      return out;
    }
    raw::forEachElement(queue.Running.text, [&](std::string_view entry) {
      if (std::string id = promptID(entry); !id.empty()) ids.push_back(std::move(id));
      return true;
    });
    out.pending = static_cast<std::int64_t>(raw::count(queue.Pending.text));
  }

  out.reachable = true;
  out.version = std::move(stats.System.Version);
  std::optional<std::uint64_t> vram;
  for (const comfyDevice& d : stats.Devices) {
    // ROCm builds say "cuda" too; "cpu" and "mps" report system memory as their VRAM.
    if (d.Type == "cuda" && d.TorchVRAMTotal) vram = vram.value_or(0) + *d.TorchVRAMTotal;
  }
  out.vramBytes = vram;
  out.running = running(ids);

  comfyHistory history;
  if (getJSON(stop, *Client, Base, "/history?max_items=8", history) && wellFormed(history)) {
    out.recent = finished(history);
  }
  return out;
}

}  // namespace vintrel::collect
