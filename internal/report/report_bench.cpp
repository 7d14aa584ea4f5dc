// Bounding and writing the largest report Bound lets through: 8 GPUs, 32 loaded models,
// 16 running and 10 finished jobs, every text at its limit and every number at its
// longest. Texts come in plain letters and in characters the writer must escape
// (each "<" becomes six bytes), the worst case for the written size.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/json.h"
#include "internal/report/report.h"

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

void boundAndWrite(benchmark::State& state, std::string_view piece) {
  const Report in = largest(piece);
  std::size_t bytes = 0;
  for (auto _ : state) {
    Report r = in;
    Bound(r);
    auto json = base::json::encode(r);
    if (!json) {
      state.SkipWithError(json.error().text().c_str());
      return;
    }
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Copying the input is part of each round, as it is for the collector's report.
void boundOnly(benchmark::State& state, std::string_view piece) {
  const Report in = largest(piece);
  for (auto _ : state) {
    Report r = in;
    Bound(r);
    benchmark::DoNotOptimize(r);
  }
}

void writeOnly(benchmark::State& state, std::string_view piece) {
  Report r = largest(piece);
  Bound(r);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = base::json::encode(r);
    bytes = json ? json->size() : 0;
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(boundAndWrite, letters, "a");
BENCHMARK_CAPTURE(boundAndWrite, escaped, "<");
BENCHMARK_CAPTURE(boundAndWrite, astral, "\xF0\x9F\x98\x80");
BENCHMARK_CAPTURE(boundOnly, letters, "a");
BENCHMARK_CAPTURE(boundOnly, escaped, "<");
BENCHMARK_CAPTURE(boundOnly, astral, "\xF0\x9F\x98\x80");
BENCHMARK_CAPTURE(writeOnly, letters, "a");
BENCHMARK_CAPTURE(writeOnly, escaped, "<");

}  // namespace
}  // namespace vintrel::report

BENCHMARK_MAIN();
