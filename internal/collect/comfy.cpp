#include "internal/collect/comfy.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/base/strings.h"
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

// Any object, none of it kept: for checking a whole answer.
struct anyObject {
  static void jsonFields(auto&, auto&&) {}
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

std::optional<comfyQueue> parseQueue(std::string_view body) {
  // The JSON reader checks the whole answer first (nothing of it is kept), so the walk
  // below only ever sees well-formed JSON.
  anyObject checked;
  if (!base::json::decode(body, checked)) return std::nullopt;
  comfyQueue q;
  bool ok = true;
  raw::forEachMember(body, [&](std::string_view key, std::string_view value) {
    auto name = raw::text(key);
    if (!name) return ok = false;
    // Names match as the JSON reader matches them; a later value replaces an earlier
    // one, and null leaves it as it was.
    std::string_view* member = nullptr;
    if (*name == "queue_running" ||
        (*name != "queue_pending" && base::equalFoldASCII(*name, "queue_running"))) {
      member = &q.Running;
    } else if (base::equalFoldASCII(*name, "queue_pending")) {
      member = &q.Pending;
    }
    if (member == nullptr) return true;
    switch (raw::kindOf(value)) {
      case raw::Kind::List:
        *member = value;
        return true;
      case raw::Kind::Null:
        return true;
      default:
        return ok = false;
    }
  });
  if (!ok) return std::nullopt;
  return q;
}

bool wellFormed(const comfyHistoryEntry& e) {
  if (!e.Status) return true;
  const std::string& messages = e.Status->Messages.text;
  if (!listOrNothing(messages)) return false;
  bool lists = true;
  raw::forEachElement(messages, [&](std::string_view m) {
    lists = listOrNothing(m);
    return lists;
  });
  return lists;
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

job jobOf(std::string id, const comfyHistoryEntry& e) {
  job j;
  j.at = finishedAt(e);
  j.finished.id = std::move(id);
  j.finished.finishedAt = timeOf(j.at);
  j.finished.ok = e.Status && e.Status->StatusStr == "success";
  j.finished.outputs = countOutputs(e);
  return j;
}

namespace {

// The order of the report's finished jobs: newest first, then by id.
bool newer(const job& a, const job& b) {
  if (a.at != b.at) return a.at > b.at;
  return a.finished.id < b.finished.id;
}

std::vector<report::Finished> newestFirst(std::vector<job>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), newer);
  std::vector<report::Finished> out;
  out.reserve(jobs.size());
  for (job& j : jobs) out.push_back(std::move(j.finished));
  return out;
}

}  // namespace

std::vector<report::Finished> finished(const comfyHistory& h) {
  std::vector<job> jobs;
  jobs.reserve(h.size());
  for (const auto& [id, e] : h) jobs.push_back(jobOf(id, e));
  return newestFirst(jobs);
}

std::optional<std::vector<report::Finished>> finishedOf(std::string_view body,
                                                        const base::StopSignal& stop) {
  // The answer is an object of entries (or null). Its punctuation is checked here and
  // each entry by the JSON reader, which together is the check of the whole answer.
  std::size_t at = raw::skipSpace(body, 0);
  if (body.substr(at, 4) == "null" && raw::skipSpace(body, at + 4) == body.size()) {
    return std::vector<report::Finished>{};
  }
  if (raw::kindOf(body) != raw::Kind::Object) return std::nullopt;

  // Only the newest entries a report holds are kept while the walk goes on. An id named
  // twice is one entry, the later (as the JSON reader fills a map); a later entry whose
  // earlier one was already let go can't bring back what that one pushed out.
  std::vector<job> jobs;
  bool entriesOK = true;
  std::size_t end = 0, seen = 0;
  bool wellPunctuated = raw::forEachMember(
      body,
      [&](std::string_view key, std::string_view entry) {
        if (++seen % kDecodeSlice == 0 && stop.done()) return entriesOK = false;
        std::string id;
        comfyHistoryEntry e;
        entriesOK = base::json::decode(key, id) && base::json::decode(entry, e) && wellFormed(e);
        if (!entriesOK) return false;
        std::erase_if(jobs, [&](const job& j) { return j.finished.id == id; });
        jobs.push_back(jobOf(std::move(id), e));
        std::stable_sort(jobs.begin(), jobs.end(), newer);
        if (jobs.size() > report::Limits::recent) jobs.pop_back();
        return true;
      },
      &end);
  // Nothing but white space may follow the history.
  if (!wellPunctuated || !entriesOK || end == 0 || raw::skipSpace(body, end) != body.size()) {
    return std::nullopt;
  }
  return newestFirst(jobs);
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

  auto stats = getStats(stop, *Client, Base);
  if (!stats) {
    out.error = Describe(stats.error());
    forget();
    return out;
  }

  std::vector<std::string> ids;
  {
    auto body = getBody(stop, *Client, Base, "/queue");
    std::optional<comfyQueue> queue;
    if (body) queue = parseQueue(*body);
    if (!queue) {
      // The server is up; only its queue could not be read, so its jobs are remembered.
      out.error = "queue: " + Describe(body ? errUnexpectedAnswer : body.error());
      return out;
    }
    // Only the running jobs a report holds are looked at, and remembered.
    raw::forEachElement(queue->Running, [&](std::string_view entry) {
      if (std::string id = promptID(entry); !id.empty()) ids.push_back(std::move(id));
      return ids.size() < report::Limits::running;
    });
    out.pending = static_cast<std::int64_t>(raw::count(queue->Pending));
  }

  out.reachable = true;
  out.version = std::move(stats->Version);
  out.vramBytes = stats->VRAMBytes;
  out.running = running(ids);

  if (auto body = getBody(stop, *Client, Base, "/history?max_items=8")) {
    if (auto recent = finishedOf(*body, stop)) out.recent = std::move(*recent);
  }
  return out;
}

}  // namespace vintrel::collect
