// How long the GPU counters' aggregation takes over a busy PC's instance list (5,000
// names: many processes, several adapters), against the same aggregation matched with
// std::regex, the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/collect/counters.h"

namespace vintrel::collect {
namespace {

constexpr int instances = 5000;

// As Windows names them: every process using an adapter lists each of its engines.
std::vector<pdhSample> engineSamples() {
  const char* luids[] = {"0x00000000_0x0000D1A2", "0x00000000_0x0001F3C4", "0x00000000_0x00010B7E"};
  const char* types[] = {
      "3D",        "Copy",     "VideoDecode", "VideoEncode", "VideoProcessing", "Compute_0",
      "Compute_1", "Security", "Overlay",     "Timer",       "Crypto",          "LegacyOverlay"};
  std::vector<pdhSample> list;
  char name[128];
  for (int pid = 1000; list.size() < instances; pid += 7) {
    for (int a = 0; a < 3 && list.size() < instances; ++a) {
      if (pid % (a + 2) != 0 && a != 0) continue;
      for (int eng = 0; eng < 12 && list.size() < instances; ++eng) {
        std::snprintf(name, sizeof name, "pid_%d_luid_%s_phys_0_eng_%d_engtype_%s", pid, luids[a],
                      eng, types[eng]);
        double v = (pid + eng) % 9 == 0 ? ((pid * 31 + eng) % 400) / 10.0 : 0;
        list.push_back({name, v});
      }
    }
  }
  return list;
}

// The memory counter lists one instance per physical adapter, so a PC has a handful; 5,000
// over eight LUIDs is the same work per name at the size of the engine list.
std::vector<pdhSample> memorySamples() {
  std::vector<pdhSample> list;
  char name[64];
  for (int i = 0; list.size() < instances; ++i) {
    std::snprintf(name, sizeof name, "luid_0x00000000_0x%08X_phys_%d", 0xD1A2 + i % 8, i / 8);
    list.push_back({name, 1.5e9 + i});
  }
  return list;
}

const std::regex& enginePattern() {
  static const std::regex re(
      R"(^pid_\d+_luid_(0x[0-9a-fA-F]{8}_0x[0-9a-fA-F]{8})_phys_(\d+)_eng_(\d+)_engtype_)");
  return re;
}
const std::regex& memoryPattern() {
  static const std::regex re(R"(^luid_(0x[0-9a-fA-F]{8}_0x[0-9a-fA-F]{8})_phys_\d+$)");
  return re;
}

std::string lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// The reference: the same rules with the patterns compiled once by std::regex.
loadMap regexLoad(const std::vector<pdhSample>& list) {
  std::unordered_map<std::string, double> sums;
  std::smatch m;
  for (const pdhSample& s : list) {
    if (!(s.value >= 0) || !std::regex_search(s.instance, m, enginePattern())) continue;
    sums[lower(m[1].str()) + "_" + m[2].str() + "_" + m[3].str()] += s.value;
  }
  loadMap load;
  for (const auto& [k, sum] : sums) {
    double f = std::min(std::round(sum), 100.0);
    auto [it, added] = load.try_emplace(k.substr(0, 21), f);
    if (!added) it->second = std::max(it->second, f);
  }
  return load;
}

usageMap regexUsage(const std::vector<pdhSample>& list) {
  usageMap used;
  std::smatch m;
  for (const pdhSample& s : list) {
    if (!(s.value >= 0) || !std::regex_search(s.instance, m, memoryPattern())) continue;
    used[lower(m[1].str())] += static_cast<std::uint64_t>(s.value);
  }
  return used;
}

void BM_GpuLoad(benchmark::State& state) {
  auto list = engineSamples();
  for (auto _ : state) benchmark::DoNotOptimize(gpuLoad(list));
  state.SetItemsProcessed(state.iterations() * instances);
}
BENCHMARK(BM_GpuLoad)->Unit(benchmark::kMicrosecond);

void BM_GpuLoadRegexReference(benchmark::State& state) {
  auto list = engineSamples();
  if (regexLoad(list) != gpuLoad(list)) state.SkipWithError("the two disagree");
  for (auto _ : state) benchmark::DoNotOptimize(regexLoad(list));
  state.SetItemsProcessed(state.iterations() * instances);
}
BENCHMARK(BM_GpuLoadRegexReference)->Unit(benchmark::kMicrosecond);

void BM_DedicatedUsage(benchmark::State& state) {
  auto list = memorySamples();
  for (auto _ : state) benchmark::DoNotOptimize(dedicatedUsage(list));
  state.SetItemsProcessed(state.iterations() * instances);
}
BENCHMARK(BM_DedicatedUsage)->Unit(benchmark::kMicrosecond);

void BM_DedicatedUsageRegexReference(benchmark::State& state) {
  auto list = memorySamples();
  if (regexUsage(list) != dedicatedUsage(list)) state.SkipWithError("the two disagree");
  for (auto _ : state) benchmark::DoNotOptimize(regexUsage(list));
  state.SetItemsProcessed(state.iterations() * instances);
}
BENCHMARK(BM_DedicatedUsageRegexReference)->Unit(benchmark::kMicrosecond);

// The memory counter's instances are few; over the engine names none match, which is
// what the memory rule costs when handed the wrong list.
void BM_DedicatedUsageOverEngineNames(benchmark::State& state) {
  auto list = engineSamples();
  for (auto _ : state) benchmark::DoNotOptimize(dedicatedUsage(list));
  state.SetItemsProcessed(state.iterations() * instances);
}
BENCHMARK(BM_DedicatedUsageOverEngineNames)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vintrel::collect

BENCHMARK_MAIN();
