// What checking a release's signature costs: SHA-512 of the whole executable (the part
// no Ed25519 check can skip, as the reference) against the whole check, for a large
// executable and for an empty one (the curve arithmetic alone).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "internal/release/ed25519.h"
#include "internal/release/signing/signing.h"

namespace vintrel::release {
namespace {

const std::string& executable(std::size_t size) {
  static std::string big;
  if (big.size() != size) {
    big.assign(size, '\0');
    for (std::size_t i = 0; i < size; ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  }
  return big;
}

signing::Seed seed() {
  signing::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}

void BM_Sha512Reference(benchmark::State& state) {
  const std::string& exe = executable(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[64];
  for (auto _ : state) {
    crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(exe.data()), exe.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Verify(benchmark::State& state) {
  const std::string& exe = executable(static_cast<std::size_t>(state.range(0)));
  auto key = signing::publicKeyOf(seed());
  auto sig = signing::sign(seed(), exe);
  std::string_view raw(reinterpret_cast<const char*>(sig->data()), sig->size());
  for (auto _ : state) {
    bool ok = verifyEd25519(*key, exe, raw);
    if (!ok) state.SkipWithError("the signature didn't verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Sha512Reference)->Arg(0)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)->Arg(0)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vintrel::release

BENCHMARK_MAIN();
