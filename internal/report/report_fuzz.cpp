// libFuzzer target for Bound and the writer: the input's bytes choose a hostile report
// (see report_fuzzing.h); it is bounded, checked against every limit and rule, written,
// and parsed back. The whole input is also read as a timestamp text. Any problem aborts.
//
// Not part of the default build or CI. Configure a build of its own with VINTREL_FUZZ
// and VINTREL_SANITIZE on, build the target report_fuzz, and run it, for example
// `build/fuzz/internal/report/report_fuzz -max_total_time=300`. The CMake flags:
// - clang 16 or later (earlier ones cannot compile libstdc++'s std::expected):
//   -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
//   -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
// - g++, which has no coverage counters of its own: the target links clang's libFuzzer
//   runtime and is guided by the values compared, so run it with -use_value_profile=1:
//   -DCMAKE_CXX_FLAGS=-fsanitize-coverage=trace-cmp
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/json.h"
#include "internal/report/report.h"
#include "internal/report/report_fuzzing.h"

namespace {

using namespace vintrel;

[[noreturn]] void fail(const std::vector<std::string>& problems) {
  for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
  std::abort();
}

void checkTimeText(const std::string& in) {
  std::optional<std::string> out = report::timeText(in);
  if (out && (out->size() != 20 || report::timeText(*out) != out)) {
    fail({"timeText(" + in + ") gave " + *out + ", which does not read back as itself"});
  }
  std::optional<std::string> inPlace = in;
  report::rewriteTime(inPlace);
  if (inPlace != out) fail({"rewriteTime(" + in + ") doesn't agree with timeText"});
}

}  // namespace

#if !defined(__clang__)
// g++ also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkTimeText(std::string(reinterpret_cast<const char*>(data), size));

  // Eight bytes a choice; zeros once the input runs out, which make everything empty.
  std::size_t pos = 0;
  report::fuzzing::Maker maker([&]() -> std::uint64_t {
    std::uint64_t v = 0;
    std::size_t n = std::min<std::size_t>(8, size - pos);
    std::memcpy(&v, data + pos, n);
    pos += n;
    return v;
  });
  report::Report in = maker.report();
  report::Report out = in;
  report::Bound(out);
  std::vector<std::string> problems = report::fuzzing::Checker().check(in, out);
  report::Report again = out;
  report::Bound(again);
  if (!(again == out)) problems.push_back("a second Bound changed the report");
  auto json = base::json::encode(out);
  if (!json) {
    problems.push_back("not written: " + json.error().text());
  } else {
    if (json->size() >= 65536) problems.push_back("written report too large");
    for (std::string& p : report::fuzzing::JSONMatcher().match(out, *json)) {
      problems.push_back(p);
    }
  }
  if (!problems.empty()) fail(problems);
  return 0;
}
