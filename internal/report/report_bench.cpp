// Bounding and writing the largest report Bound lets through: 8 GPUs, 32 loaded models,
// 16 running and 10 finished jobs, every text at its limit and every number at its
// longest. Texts come in plain letters, in characters the writer must escape (each "<"
// becomes six bytes, the worst case for the written size) and in characters above
// U+FFFF (two UTF-16 units each, the slow path of the text rule).
//
// boundAndWrite is what the agent does with each report: Bound on the collector's own
// report, then the compact JSON. copyBoundAndWrite adds a copy of the report first.
//
// The reference is RapidJSON's Writer writing the same bounded report, when the build
// found RapidJSON's headers (rapidjsonWrite with its default settings,
// rapidjsonValidatingWrite checking UTF-8 as the agent's writer does). It escapes less
// (<, >, & and U+2028/2029 stay as they are), so for the "<" texts it writes a sixth of
// the bytes.
//
// Every benchmark counts the allocations of the work it times ("allocs", per round).
// The machine may be shared: compare min and median over repetitions, in one run, for
// example
//   report_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#if VINTREL_HAVE_RAPIDJSON
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

#include "internal/base/json.h"
#include "internal/report/report.h"

namespace {

// Every allocation through operator new, counted; the benchmarks run on one thread.
std::size_t allocations = 0;

void* allocate(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vintrel::report {
namespace {

// Twice the limit, so Bound cuts every text.
std::string over(std::size_t limit, std::string_view piece) {
  std::string s;
  for (std::size_t i = 0; i < 2 * limit; ++i) s += piece;
  return s;
}

Report largest(std::string_view piece) {
  auto t = [&](std::size_t limit) { return over(limit, piece); };
  const std::uint64_t big = MaxCount;
  // The longest numbers within their ranges: 17 significant digits in exponent form.
  const double tiny = 1.2345678901234567e-7;
  const std::string when = "2024-06-01T12:34:56.987654321-07:00";
  Report r;
  r.sentAt = "2024-06-01T19:34:56Z";
  r.agent.version = t(Limits::agentVersion);
  r.host = Host{t(Limits::hostname), t(Limits::os), t(Limits::cpuModel), tiny, big, big, big};
  for (int i = 0; i < 12; ++i) {
    r.gpus.push_back(
        GPU{15, t(Limits::gpuName), t(Limits::gpuDriver), tiny, big, big, -tiny, tiny, tiny, tiny});
  }
  Ollama o{true, t(Limits::error), t(Limits::serverVersion), {}, static_cast<std::int64_t>(big)};
  for (int i = 0; i < 40; ++i) {
    o.loaded.push_back(Model{t(Limits::modelName), big, big, when, static_cast<std::int64_t>(big)});
  }
  r.ollama = o;
  Comfy c{true, t(Limits::error), t(Limits::serverVersion), big, {}, static_cast<std::int64_t>(big),
          {}};
  for (int i = 0; i < 20; ++i) c.running.push_back(Job{t(Limits::jobID), when});
  for (int i = 0; i < 12; ++i) {
    c.recent.push_back(Finished{t(Limits::jobID), when, true, static_cast<std::int64_t>(big)});
  }
  r.comfy = c;
  return r;
}

Report bounded(std::string_view piece) {
  Report r = largest(piece);
  Bound(r);
  return r;
}

using Clock = std::chrono::steady_clock;

// Times one round of `work` by hand, so that what a round needs first (a fresh copy of
// the input) and what it leaves (the report, the text) stay outside the time.
class Round {
 public:
  explicit Round(benchmark::State& state) : state_(state) {}
  ~Round() {
    state_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs_), benchmark::Counter::kAvgIterations);
    if (bytes_ != 0) state_.counters["bytes"] = static_cast<double>(bytes_);
  }
  template <class F>
  void time(F&& work) {
    std::size_t before = allocations;
    auto start = Clock::now();
    work();
    auto took = Clock::now() - start;
    allocs_ += allocations - before;
    state_.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  void wrote(std::size_t bytes) { bytes_ = bytes; }

 private:
  benchmark::State& state_;
  std::size_t allocs_ = 0;
  std::size_t bytes_ = 0;
};

// What the agent does with each report: Bound on the collector's own report, then
// write it.
void boundAndWrite(benchmark::State& state, std::string_view piece) {
  const Report in = largest(piece);
  Round round(state);
  for (auto _ : state) {
    Report r = in;
    base::Result<std::string> json;
    round.time([&] {
      Bound(r);
      json = base::json::encode(r);
    });
    if (!json) {
      state.SkipWithError(json.error().text().c_str());
      return;
    }
    round.wrote(json->size());
  }
}

// The same with the copy of the input in the time, as the first measurements were made.
void copyBoundAndWrite(benchmark::State& state, std::string_view piece) {
  const Report in = largest(piece);
  Round round(state);
  for (auto _ : state) {
    base::Result<std::string> json;
    round.time([&] {
      Report r = in;
      Bound(r);
      json = base::json::encode(r);
    });
    benchmark::DoNotOptimize(json);
  }
}

void boundOnly(benchmark::State& state, std::string_view piece) {
  const Report in = largest(piece);
  Round round(state);
  for (auto _ : state) {
    Report r = in;
    round.time([&] { Bound(r); });
    benchmark::DoNotOptimize(r);
  }
}

void writeOnly(benchmark::State& state, std::string_view piece) {
  const Report r = bounded(piece);
  Round round(state);
  for (auto _ : state) {
    base::Result<std::string> json;
    round.time([&] { json = base::json::encode(r); });
    if (!json) {
      state.SkipWithError(json.error().text().c_str());
      return;
    }
    round.wrote(json->size());
  }
}

#if VINTREL_HAVE_RAPIDJSON

// RapidJSON's own allocator, counted like operator new.
class CountingAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(std::size_t n) {
    if (n == 0) return nullptr;
    ++allocations;
    return std::malloc(n);
  }
  void* Realloc(void* p, std::size_t, std::size_t n) {
    if (n == 0) {
      std::free(p);
      return nullptr;
    }
    ++allocations;
    return std::realloc(p, n);
  }
  static void Free(void* p) { std::free(p); }
};

using RapidBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, CountingAllocator>;

// The same document through RapidJSON, member by member.
template <class RapidWriter>
class Rapid {
 public:
  explicit Rapid(RapidWriter& w) : w_(w) {}

  void report(const Report& r) {
    w_.StartObject();
    key("v");
    w_.Int64(r.v);
    key("state");
    text(std::string(stateText(r.state)));
    key("sentAt");
    text(r.sentAt);
    key("agent");
    w_.StartObject();
    key("version");
    text(r.agent.version);
    w_.EndObject();
    key("host");
    host(r.host);
    key("gpus");
    w_.StartArray();
    for (const GPU& g : r.gpus) gpu(g);
    w_.EndArray();
    key("ollama");
    if (r.ollama) {
      ollama(*r.ollama);
    } else {
      w_.Null();
    }
    key("comfy");
    if (r.comfy) {
      comfy(*r.comfy);
    } else {
      w_.Null();
    }
    w_.EndObject();
  }

 private:
  template <std::size_t N>
  void key(const char (&name)[N]) {
    w_.Key(name, N - 1);
  }
  void text(const std::string& s) {
    w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  }
  void text(const std::optional<std::string>& s) { s ? text(*s) : null(); }
  void null() { w_.Null(); }
  void number(const std::optional<double>& d) { d ? (void)w_.Double(*d) : null(); }
  void count(const std::optional<std::uint64_t>& n) { n ? (void)w_.Uint64(*n) : null(); }
  void count(const std::optional<std::int64_t>& n) { n ? (void)w_.Int64(*n) : null(); }

  void host(const Host& h) {
    w_.StartObject();
    key("hostname");
    text(h.hostname);
    key("os");
    text(h.os);
    key("cpuModel");
    text(h.cpuModel);
    key("cpuPercent");
    number(h.cpuPercent);
    key("memUsedBytes");
    count(h.memUsedBytes);
    key("memTotalBytes");
    count(h.memTotalBytes);
    key("uptimeSeconds");
    count(h.uptimeSeconds);
    w_.EndObject();
  }

  void gpu(const GPU& g) {
    w_.StartObject();
    key("index");
    w_.Int64(g.index);
    key("name");
    text(g.name);
    key("driver");
    text(g.driver);
    key("loadPercent");
    number(g.loadPercent);
    key("memUsedBytes");
    count(g.memUsedBytes);
    key("memTotalBytes");
    count(g.memTotalBytes);
    key("temperatureC");
    number(g.temperatureC);
    key("powerWatts");
    number(g.powerWatts);
    key("powerLimitWatts");
    number(g.powerLimitWatts);
    key("fanPercent");
    number(g.fanPercent);
    w_.EndObject();
  }

  void ollama(const Ollama& o) {
    w_.StartObject();
    key("reachable");
    w_.Bool(o.reachable);
    key("error");
    text(o.error);
    key("version");
    text(o.version);
    key("loaded");
    w_.StartArray();
    for (const Model& m : o.loaded) {
      w_.StartObject();
      key("name");
      text(m.name);
      key("sizeBytes");
      count(m.sizeBytes);
      key("vramBytes");
      count(m.vramBytes);
      key("expiresAt");
      text(m.expiresAt);
      key("contextLength");
      count(m.contextLength);
      w_.EndObject();
    }
    w_.EndArray();
    key("installed");
    count(o.installed);
    w_.EndObject();
  }

  void comfy(const Comfy& c) {
    w_.StartObject();
    key("reachable");
    w_.Bool(c.reachable);
    key("error");
    text(c.error);
    key("version");
    text(c.version);
    key("vramBytes");
    count(c.vramBytes);
    key("running");
    w_.StartArray();
    for (const Job& j : c.running) {
      w_.StartObject();
      key("id");
      text(j.id);
      key("startedAt");
      text(j.startedAt);
      w_.EndObject();
    }
    w_.EndArray();
    key("pending");
    w_.Int64(c.pending);
    key("recent");
    w_.StartArray();
    for (const Finished& f : c.recent) {
      w_.StartObject();
      key("id");
      text(f.id);
      key("finishedAt");
      text(f.finishedAt);
      key("ok");
      w_.Bool(f.ok);
      key("outputs");
      w_.Int64(f.outputs);
      w_.EndObject();
    }
    w_.EndArray();
    w_.EndObject();
  }

  RapidWriter& w_;
};

template <unsigned Flags>
void rapidjsonWrite(benchmark::State& state, std::string_view piece) {
  using Writer = rapidjson::Writer<RapidBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                   CountingAllocator, Flags>;
  const Report r = bounded(piece);
  Round round(state);
  for (auto _ : state) {
    RapidBuffer buffer;
    bool complete = false;
    round.time([&] {
      Writer w(buffer);
      Rapid<Writer>(w).report(r);
      complete = w.IsComplete();
    });
    if (!complete) {
      state.SkipWithError("RapidJSON didn't write the whole report");
      return;
    }
    round.wrote(buffer.GetSize());
  }
}

#endif

void registerAll() {
  using Benchmark = void (*)(benchmark::State&, std::string_view);
  struct Named {
    const char* name;
    Benchmark run;
  };
  const Named benchmarks[] = {
    {"boundAndWrite", boundAndWrite},
    {"copyBoundAndWrite", copyBoundAndWrite},
    {"boundOnly", boundOnly},
    {"writeOnly", writeOnly},
#if VINTREL_HAVE_RAPIDJSON
    // The default Writer, and one that checks UTF-8 as the agent's writer does.
    {"rapidjsonWrite", rapidjsonWrite<rapidjson::kWriteDefaultFlags>},
    {"rapidjsonValidatingWrite", rapidjsonWrite<rapidjson::kWriteValidateEncodingFlag>},
#endif
  };
  const std::pair<const char*, std::string_view> pieces[] = {
      {"letters", "a"}, {"escaped", "<"}, {"astral", "\xF0\x9F\x98\x80"}};
  for (const Named& b : benchmarks) {
    for (const auto& [pieceName, piece] : pieces) {
      std::string name = std::string(b.name) + "/" + pieceName;
      benchmark::RegisterBenchmark(name.c_str(),
                                   [run = b.run, piece](benchmark::State& s) { run(s, piece); })
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond)
          ->ComputeStatistics("min", [](const std::vector<double>& v) {
            return *std::min_element(v.begin(), v.end());
          });
    }
  }
}

}  // namespace
}  // namespace vintrel::report

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vintrel::report::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
