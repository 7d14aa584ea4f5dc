// How long one Read of the host reader takes over recorded Windows answers, against the
// reference of assembling the same section from the same answers by hand (the floor: the
// inputs' own cost, without the reader's lock, calls and rules).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/collect/host.h"

namespace vintrel::collect {
namespace {

// Answers as a busy 16-thread PC gave them: each GetSystemTimes a little later.
struct recorded {
  std::string hostname = "studio-pc-07";
  systemTimes t{400'000'000'000, 520'000'000'000, 130'000'000'000};
  memoryFigures mem{68'400'000'000, 21'300'000'000};
  std::uint64_t ticks = 1'234'567'890;

  void advance() {
    t.idle += 1'180'000;
    t.kernel += 1'420'000;
    t.user += 780'000;
    ticks += 1000;
  }
};

class recordedSystem final : public hostSystem {
 public:
  explicit recordedSystem(recorded* r) : r_(r) {}
  std::optional<std::vector<std::optional<std::string>>> machineStrings(
      std::string_view subkey, std::span<const std::string_view>) override {
    if (subkey.starts_with("SOFTWARE")) {
      return std::vector<std::optional<std::string>>{"Windows 10 Pro", "22631", "23H2"};
    }
    return std::vector<std::optional<std::string>>{"13th Gen Intel(R) Core(TM) i7-13700K      "};
  }
  std::string hostname() override { return r_->hostname; }
  std::optional<systemTimes> times() override {
    r_->advance();
    return r_->t;
  }
  std::optional<memoryFigures> memory() override { return r_->mem; }
  std::uint64_t tickCount() override { return r_->ticks; }

 private:
  recorded* r_;
};

void BM_HostRead(benchmark::State& state) {
  recorded r;
  std::unique_ptr<Host> host = newHost(std::make_unique<recordedSystem>(&r));
  for (auto _ : state) benchmark::DoNotOptimize(host->Read());
}
BENCHMARK(BM_HostRead);

void BM_HostReadReference(benchmark::State& state) {
  recorded r;
  const std::string os = "Windows 11 Pro 23H2";
  const std::string model = "13th Gen Intel(R) Core(TM) i7-13700K";
  systemTimes prev = r.t;
  for (auto _ : state) {
    r.advance();
    report::Host h;
    h.hostname = r.hostname;
    h.os = os;
    h.cpuModel = model;
    const std::uint64_t total = (r.t.kernel + r.t.user) - (prev.kernel + prev.user);
    const std::uint64_t idle = r.t.idle - prev.idle;
    h.cpuPercent = static_cast<double>(total - idle) / static_cast<double>(total) * 100;
    prev = r.t;
    h.memTotalBytes = r.mem.totalPhys;
    h.memUsedBytes = r.mem.totalPhys - r.mem.availPhys;
    h.uptimeSeconds = r.ticks / 1000;
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HostReadReference);

}  // namespace
}  // namespace vintrel::collect

BENCHMARK_MAIN();
