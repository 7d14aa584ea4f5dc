// The report as the dashboard receives it: Bound, then compact JSON.
#include <gtest/gtest.h>

#include <random>

#include "internal/base/json.h"
#include "internal/report/report.h"
#include "internal/report/report_fuzzing.h"

namespace vintrel::report {
namespace {

// Bound changes the report it is given, so the parameter is a copy and the caller's report stays
// as it was. When encoding fails, the empty text lets the calling test go on to its own
// comparison.
std::string written(Report r) {
  Bound(r);
  auto json = base::json::encode(r);
  EXPECT_TRUE(json.has_value()) << json.error().text();
  return json.value_or("");
}

// Fills every part, so that the golden text shows each member with a value. Nearly all values must
// come through unchanged; the exceptions are the expiry time and the escaped error text.
Report fullReport() {
  Report r;
  r.state = State::Running;
  r.sentAt = "2024-06-01T19:34:56Z";
  r.agent.version = "0.3.0";
  r.host = Host{
      .hostname = "studio-pc",
      .os = "Windows 11 Pro",
      .cpuModel = "AMD Ryzen 9 7950X 16-Core Processor",
      .cpuPercent = 12.5,
      .memUsedBytes = 17179869184,
      .memTotalBytes = 68719476736,
      .uptimeSeconds = 86400,
  };
  r.gpus = {GPU{
      .index = 0,
      .name = "NVIDIA GeForce RTX 4090",
      .driver = "552.22",
      .loadPercent = 97,
      .memUsedBytes = 20401094656,
      .memTotalBytes = 25757220864,
      .temperatureC = 71.5,
      .powerWatts = 402.25,
      .powerLimitWatts = 450,
      .fanPercent = 64,
  }};
  // The expiry has an offset and a fraction on purpose: 21:39:56.123+02:00 must be written as
  // 19:39:56Z, which shows that times inside nested lists are rewritten too.
  r.ollama = Ollama{
      .reachable = true,
      .error = std::nullopt,
      .version = "0.1.48",
      .loaded = {Model{
          .name = "llama3:8b",
          .sizeBytes = 6654289920,
          .vramBytes = 6654289920,
          .expiresAt = "2024-06-01T21:39:56.123+02:00",
          .contextLength = 8192,
      }},
      .installed = 12,
  };
  // Not reachable, yet with a version and jobs: the golden text expects them all to be kept, so
  // the flag must not blank the other members. In the error text, a hex escape swallows every hex
  // digit after it, so a character 0-9 or a-f placed right behind one would change the byte.
  r.comfy = Comfy{
      .reachable = false,
      // Everything the writer escapes: a quote, a backslash, <, >, &, a tab, a control
      // character, U+2028 and U+2029, a byte that is not UTF-8; and a character above
      // U+FFFF, which is not escaped.
      .error =
          "dial \"127.0.0.1:8188\" \\ <refused> & gone\t\x01\xE2\x80\xA8\xE2\x80\xA9\xFF "
          "\xF0\x9F\x98\x80",
      .version = "0.2.2",
      .vramBytes = 25757220864,
      .running = {Job{.id = "a1b2", .startedAt = "2024-06-01T19:30:00Z"}},
      .pending = 3,
      .recent = {Finished{
                     .id = "f00d", .finishedAt = "2024-06-01T19:20:00Z", .ok = true, .outputs = 4},
                 Finished{.id = "dead", .finishedAt = std::nullopt, .ok = false, .outputs = 0}},
  };
  return r;
}

// Compares whole texts, so the order of members counts as well as their values. Absent values must
// appear as null and empty lists as [], never be left out; the third case shows the same for parts
// that are present but hold only their defaults.
TEST(WriteTest, Golden) {
  Report absent;
  absent.state = State::Sleeping;
  absent.sentAt = "2024-06-01T19:34:56Z";
  // Copied after the state and time are set, so the two reports share the time and differ in state
  // and parts.
  Report absentInside = absent;
  absentInside.state = State::Stopping;
  absentInside.gpus = {GPU{}};
  absentInside.ollama = Ollama{};
  absentInside.comfy = Comfy{.running = {Job{}}, .recent = {Finished{}}};
  struct Case {
    const char* name;
    Report report;
    std::string want;
  };
  const Case cases[] = {
      {"fully populated", fullReport(),
       R"({"v":1,"state":"running","sentAt":"2024-06-01T19:34:56Z","agent":{"version":"0.3.0"},)"
       R"("host":{"hostname":"studio-pc","os":"Windows 11 Pro",)"
       R"("cpuModel":"AMD Ryzen 9 7950X 16-Core Processor","cpuPercent":12.5,)"
       R"("memUsedBytes":17179869184,"memTotalBytes":68719476736,"uptimeSeconds":86400},)"
       R"("gpus":[{"index":0,"name":"NVIDIA GeForce RTX 4090","driver":"552.22",)"
       R"("loadPercent":97,"memUsedBytes":20401094656,"memTotalBytes":25757220864,)"
       R"("temperatureC":71.5,"powerWatts":402.25,"powerLimitWatts":450,"fanPercent":64}],)"
       R"("ollama":{"reachable":true,"error":null,"version":"0.1.48",)"
       R"("loaded":[{"name":"llama3:8b","sizeBytes":6654289920,"vramBytes":6654289920,)"
       R"("expiresAt":"2024-06-01T19:39:56Z","contextLength":8192}],"installed":12},)"
       R"("comfy":{"reachable":false,)"
       R"("error":"dial \"127.0.0.1:8188\" \\ \u003crefused\u003e \u0026 gone\t\u0001)"
       R"(\u2028\u2029)"
       "\xEF\xBF\xBD \xF0\x9F\x98\x80"
       R"(",)"
       R"("version":"0.2.2","vramBytes":25757220864,)"
       R"("running":[{"id":"a1b2","startedAt":"2024-06-01T19:30:00Z"}],"pending":3,)"
       R"("recent":[{"id":"f00d","finishedAt":"2024-06-01T19:20:00Z","ok":true,"outputs":4},)"
       R"({"id":"dead","finishedAt":null,"ok":false,"outputs":0}]}})"},
      {"everything absent", absent,
       R"({"v":1,"state":"sleeping","sentAt":"2024-06-01T19:34:56Z","agent":{"version":""},)"
       R"("host":{"hostname":"","os":null,"cpuModel":null,"cpuPercent":null,)"
       R"("memUsedBytes":null,"memTotalBytes":null,"uptimeSeconds":null},)"
       R"("gpus":[],"ollama":null,"comfy":null})"},
      {"everything absent inside each part", absentInside,
       R"({"v":1,"state":"stopping","sentAt":"2024-06-01T19:34:56Z","agent":{"version":""},)"
       R"("host":{"hostname":"","os":null,"cpuModel":null,"cpuPercent":null,)"
       R"("memUsedBytes":null,"memTotalBytes":null,"uptimeSeconds":null},)"
       R"("gpus":[{"index":0,"name":"","driver":null,"loadPercent":null,)"
       R"("memUsedBytes":null,"memTotalBytes":null,"temperatureC":null,"powerWatts":null,)"
       R"("powerLimitWatts":null,"fanPercent":null}],)"
       R"("ollama":{"reachable":false,"error":null,"version":null,"loaded":[],"installed":null},)"
       R"("comfy":{"reachable":false,"error":null,"version":null,"vramBytes":null,)"
       R"("running":[{"id":"","startedAt":null}],"pending":0,)"
       R"("recent":[{"id":"","finishedAt":null,"ok":false,"outputs":0}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.report), c.want);
  }
}

// Numbers that Bound lets through are written so that they read back exactly.
TEST(WriteTest, NumbersAtTheirBounds) {
  // A percentage over its range is clamped, but a byte count over 2^53 is dropped: as a double,
  // 9007199254740993 would turn into 9007199254740992, a wrong number that looks right. The total,
  // exactly 2^53, is kept.
  Report r;
  r.host.cpuPercent = 100.7;  // becomes 100
  r.host.memTotalBytes = 9007199254740992;
  r.host.memUsedBytes = 9007199254740993;  // one past 2^53: null
  r.gpus = {GPU{.temperatureC = -50, .powerWatts = 5000, .fanPercent = 0.000001}};
  std::string json = written(r);
  // The comma or brace that ends each piece is part of the check: without it, "cpuPercent":100
  // would also match 100.7. The last piece demands plain decimals where a writer might choose an
  // exponent.
  for (const char* want :
       {R"("cpuPercent":100,)", R"("memUsedBytes":null,"memTotalBytes":9007199254740992,)",
        R"("temperatureC":-50,"powerWatts":5000,)", R"("fanPercent":0.000001})"}) {
    EXPECT_NE(json.find(want), std::string::npos) << want << " in " << json;
  }
}

// Hostile reports from fixed seeds: every bounded one keeps every limit, obeys the rules
// of Bound, is left as it is by a second Bound, and is written as JSON that parses
// back to exactly its values, well under the dashboard's 65536 bytes.
TEST(WriteTest, HostileReportsStayWithinTheLimits) {
  std::size_t largest = 0;
  for (std::uint64_t seed : {1u, 2u, 3u, 20240601u}) {
    // The standard fixes the output of mt19937_64, so a seed gives the same numbers on every
    // platform. The engine's state carries over between reports, so replaying report i means
    // making those before it as well.
    std::mt19937_64 engine(seed);
    fuzzing::Maker maker([&] { return engine(); });
    for (int i = 0; i < 60; ++i) {
      Report in = maker.report();
      // The input is kept beside the bounded copy because the checker compares the two.
      Report out = in;
      Bound(out);
      std::vector<std::string> problems = fuzzing::Checker().check(in, out);
      Report again = out;
      Bound(again);
      if (!(again == out)) problems.push_back("a second Bound changed the report");
      auto json = base::json::encode(out);
      // Size and content can only be checked when there is a text, so a failed encoding is noted
      // as a problem of its own.
      if (!json) {
        problems.push_back("not written: " + json.error().text());
      } else {
        largest = std::max(largest, json->size());
        if (json->size() >= 65536) problems.push_back("written report too large");
        for (std::string& p : fuzzing::JSONMatcher().match(out, *json)) problems.push_back(p);
      }
      // Asserted once per report, after all its checks, so that one failure lists everything wrong
      // with that report and then ends the test.
      ASSERT_TRUE(problems.empty())
          << "seed " << seed << " report " << i << ": " << testing::PrintToString(problems);
    }
  }
  // Goes into the test's result record without deciding pass or fail, and shows how near the
  // largest report comes to the limit. The cast cannot overflow, as each size was found to be
  // below 65536.
  RecordProperty("largestBytes", static_cast<int>(largest));
}

}  // namespace
}  // namespace vintrel::report
