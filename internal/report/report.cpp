#include "internal/report/report.h"

#include <algorithm>
#include <cstring>

#include "internal/base/utf.h"

namespace vintrel::report {
namespace {

void cut(std::string& s, std::size_t units) { s.resize(cutText(s, units).size()); }

void cut(std::optional<std::string>& s, std::size_t units) {
  if (s) cut(*s, units);
}

void capCounts(std::optional<std::uint64_t>& n) { n = capCount(n); }

// The size of the start of `s` that is ASCII, eight bytes at a time where it can.
std::size_t asciiPrefix(std::string_view s) {
  std::size_t i = 0;
  for (; s.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Absent unless from `lo` to `hi` inclusive; NaN fails every comparison and so the test.
void keepWithin(std::optional<double>& v, double lo, double hi) {
  if (v && !(*v >= lo && *v <= hi)) v.reset();
}

// For a count that may be absent: absent below 0 and, so that it stays exact as a
// double, above MaxCount.
void countOrAbsent(std::optional<std::int64_t>& n) {
  if (n && (*n < 0 || static_cast<std::uint64_t>(*n) > MaxCount)) n.reset();
}

// For a count that is always written: held to 0 to MaxCount.
void clampCount(std::int64_t& n) {
  n = std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(MaxCount));
}

void boundHost(Host& h) {
  cut(h.hostname, Limits::hostname);
  cut(h.os, Limits::os);
  cut(h.cpuModel, Limits::cpuModel);
  h.cpuPercent = percent(h.cpuPercent);
  capCounts(h.memUsedBytes);
  capCounts(h.memTotalBytes);
  capCounts(h.uptimeSeconds);
}

// Keeps, in place and in order, the first Limits::gpus GPUs whose index is valid.
void boundGPUs(std::vector<GPU>& gpus) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < gpus.size() && kept < Limits::gpus; ++i) {
    GPU& g = gpus[i];
    if (g.index < 0 || g.index > Limits::gpuIndexMax) continue;
    cut(g.name, Limits::gpuName);
    cut(g.driver, Limits::gpuDriver);
    g.loadPercent = percent(g.loadPercent);
    g.fanPercent = percent(g.fanPercent);
    capCounts(g.memUsedBytes);
    capCounts(g.memTotalBytes);
    keepWithin(g.temperatureC, -50, 150);
    keepWithin(g.powerWatts, 0, 5000);
    keepWithin(g.powerLimitWatts, 0, 5000);
    if (i != kept) gpus[kept] = std::move(g);
    ++kept;
  }
  gpus.erase(gpus.begin() + static_cast<std::ptrdiff_t>(kept), gpus.end());
}

void boundOllama(Ollama& o) {
  cut(o.error, Limits::error);
  cut(o.version, Limits::serverVersion);
  if (o.loaded.size() > Limits::loaded) o.loaded.resize(Limits::loaded);
  for (Model& m : o.loaded) {
    cut(m.name, Limits::modelName);
    capCounts(m.sizeBytes);
    capCounts(m.vramBytes);
    rewriteTime(m.expiresAt);
    countOrAbsent(m.contextLength);
  }
  countOrAbsent(o.installed);
}

void boundComfy(Comfy& c) {
  cut(c.error, Limits::error);
  cut(c.version, Limits::serverVersion);
  capCounts(c.vramBytes);
  if (c.running.size() > Limits::running) c.running.resize(Limits::running);
  for (Job& j : c.running) {
    cut(j.id, Limits::jobID);
    rewriteTime(j.startedAt);
  }
  clampCount(c.pending);
  if (c.recent.size() > Limits::recent) c.recent.resize(Limits::recent);
  for (Finished& f : c.recent) {
    cut(f.id, Limits::jobID);
    rewriteTime(f.finishedAt);
    clampCount(f.outputs);
  }
}

}  // namespace

std::string_view stateText(State s) {
  switch (s) {
    case State::Running:
      return "running";
    case State::Sleeping:
      return "sleeping";
    case State::Stopping:
      return "stopping";
  }
  return "running";
}

std::optional<State> parseState(std::string_view text) {
  for (State s : {State::Running, State::Sleeping, State::Stopping}) {
    if (text == stateText(s)) return s;
  }
  return std::nullopt;
}

std::string_view cutText(std::string_view text, std::size_t units) {
  // A UTF-16 unit takes at least one byte, so a text of no more bytes than units fits.
  if (text.size() <= units) return text;
  // When the first `units` bytes are ASCII they are the cut, whatever follows.
  std::size_t pos = asciiPrefix(text.substr(0, units));
  if (pos == units) return text.substr(0, units);
  // Only as far as the limit: what lies beyond it is never looked at.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t used = pos;
  while (used < units && pos < size) {
    if (p[pos] < 0x80) {
      ++used;
      ++pos;
      continue;
    }
    // A byte that begins no character counts as one unit, as it stays.
    std::size_t n = base::sequenceSize(p + pos, size - pos);
    std::size_t width = n == 4 ? 2 : 1;
    if (used + width > units) break;
    used += width;
    pos += n == 0 ? 1 : n;
  }
  return text.substr(0, pos);
}

std::optional<std::uint64_t> capCount(std::optional<std::uint64_t> n) {
  if (n && *n > MaxCount) return std::nullopt;
  return n;
}

std::optional<double> percent(std::optional<double> v) {
  if (!v || !(*v >= 0 && *v <= 101)) return std::nullopt;
  return std::min(*v, 100.0);
}

void Bound(Report& r) {
  cut(r.agent.version, Limits::agentVersion);
  boundHost(r.host);
  boundGPUs(r.gpus);
  if (r.ollama) boundOllama(*r.ollama);
  if (r.comfy) boundComfy(*r.comfy);
}

}  // namespace vintrel::report
