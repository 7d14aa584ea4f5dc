// What a signal with a deadline costs its caller: every HTTP exchange makes one and drops
// it long before the deadline. A plain child, which the deadline timer never sees, is the
// reference. Run under `strace -f -c -e trace=futex` to count the wake-ups as well.
#include <benchmark/benchmark.h>

#include "internal/base/stop.h"

namespace vintrel::base {
namespace {

using namespace std::chrono_literals;

void BM_ChildDropped(benchmark::State& state) {
  StopSignal root;
  for (auto _ : state) {
    StopSignal c = root.child();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ChildDropped);

// Each deadline is later than the one before, as with one timeout per exchange.
void BM_TimeoutDropped(benchmark::State& state) {
  StopSignal root;
  for (auto _ : state) {
    StopSignal c = root.withTimeout(1h);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_TimeoutDropped);

// An exchange as the HTTP client makes it: a deadline and a subscription to close the
// connection, both dropped when the answer is in.
void BM_TimeoutWithSubscription(benchmark::State& state) {
  StopSignal root;
  int closed = 0;
  for (auto _ : state) {
    StopSignal c = root.withTimeout(1h);
    auto sub = c.onDone([&closed] { ++closed; });
    benchmark::DoNotOptimize(c);
  }
  benchmark::DoNotOptimize(closed);
}
BENCHMARK(BM_TimeoutWithSubscription);

// The timer's worst case: every new deadline is the earliest, so each one must wake it.
void BM_EarlierDeadlineEachTime(benchmark::State& state) {
  StopSignal root;
  auto when = StopSignal::Clock::now() + 24h;
  for (auto _ : state) {
    when -= 1ms;
    StopSignal c = root.withDeadline(when);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_EarlierDeadlineEachTime);

}  // namespace
}  // namespace vintrel::base

BENCHMARK_MAIN();
