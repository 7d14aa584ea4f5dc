// How fast a report-sized document is written and read, and a large answer of a local
// server read.
#include <benchmark/benchmark.h>

#include "internal/base/json.h"

namespace vintrel::base::json {
namespace {

struct GPU {
  std::int64_t index = 0;
  // The < and > have to be escaped when written, so each name also costs the encoder its escaping
  // work.
  std::string name = "NVIDIA GeForce RTX 4090 <founders>";
  std::optional<std::string> driver = "560.94";
  std::optional<double> loadPercent = 37.5;
  // Both sizes need more than 32 bits: 8589934592 is 8 * 2^30.
  std::optional<std::uint64_t> memUsedBytes = 8589934592;
  std::optional<std::uint64_t> memTotalBytes = 25769803776;
  std::optional<double> temperatureC = 61;
  // Left empty, so it is written as null, and reading that null back leaves it empty.
  std::optional<double> powerWatts;
  static void jsonFields(auto& self, auto&& field) {
    field("index", self.index);
    field("name", self.name);
    field("driver", self.driver);
    field("loadPercent", self.loadPercent);
    field("memUsedBytes", self.memUsedBytes);
    field("memTotalBytes", self.memTotalBytes);
    field("temperatureC", self.temperatureC);
    field("powerWatts", self.powerWatts);
  }
};

struct Report {
  std::int64_t v = 1;
  std::string state = "running";
  std::string sentAt = "2024-06-01T19:34:56Z";
  std::vector<GPU> gpus = std::vector<GPU>(8);
  std::map<std::string, Raw> extra;
  static void jsonFields(auto& self, auto&& field) {
    field("v", self.v);
    field("state", self.state);
    field("sentAt", self.sentAt);
    field("gpus", self.gpus);
    field("extra", self.extra);
  }
};

void BM_EncodeReport(benchmark::State& state) {
  Report r;
  // The record is built once outside the loop, so a pass times only encode, including the
  // allocation of its output string.
  for (auto _ : state) benchmark::DoNotOptimize(encode(r));
}
BENCHMARK(BM_EncodeReport);

void BM_DecodeReport(benchmark::State& state) {
  std::string text = *encode(Report{});
  for (auto _ : state) {
    // A fresh record for each pass keeps one read from filling the results of the last; building
    // its eight default GPUs is part of the measured time.
    Report r;
    benchmark::DoNotOptimize(decode(text, r));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeReport);

// Mostly members that are skipped or kept raw, as in a history answer.
void BM_DecodeLargeAnswer(benchmark::State& state) {
  std::string text = R"({"gpus":[)";
  for (int i = 0; i < 20000; ++i) {
    text += R"({"index":1,"name":"x","unknown":{"a":[1,2,3,"\u00e9"]},"loadPercent":0.5},)";
  }
  // The empty object takes up the last comma and makes 20001 elements; it keeps the GPU defaults.
  // Both members of extra are kept as Raw text.
  text += R"({}],"extra":{"a":[1,2,{"b":null}],"c":"d"}})";
  for (auto _ : state) {
    Report r;
    benchmark::DoNotOptimize(decode(text, r));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeLargeAnswer);

}  // namespace
}  // namespace vintrel::base::json

BENCHMARK_MAIN();
