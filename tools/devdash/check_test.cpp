/*
 * Tests checkReport against what the agent's own code writes, and isTime on its own. written()
 * sends a Report through Bound and the encoder, so the accepting tests fail when the agent's
 * limits and the dashboard's tables drift apart. The refusing tests start from the same full
 * report and put in one kind of fault, as a change to the parsed value or, where a parsed value
 * couldn't hold the fault, as raw text. utf16Length is covered through the length limits.
 */
#include "tools/devdash/check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/report/report.h"

namespace vintrel::devdash {
namespace {

using Json = nlohmann::ordered_json;

// The agent's own writing: Bound, then its compact JSON.
std::string written(report::Report r) {
  // Bound changes the report in place; r is a copy, so the caller's report stays as it was.
  report::Bound(r);
  auto json = base::json::encode(r);
  EXPECT_TRUE(json.has_value()) << json.error().text();
  // If encoding failed, the expectation above has recorded it and the test goes on with an empty
  // body instead of reading a missing value.
  return json.value_or("");
}

// Gives each list exactly one entry and fills in both servers. The cases below rely on this when
// they change entry [0] or add entries to go one over a cap.
report::Report fullReport() {
  report::Report r;
  r.sentAt = "2024-06-01T19:34:56Z";
  r.agent.version = "0.3.0";
  r.host = {.hostname = "studio-pc",
            .os = "Windows 11 Pro",
            .cpuModel = "AMD Ryzen 9 7950X",
            .cpuPercent = 12.5,
            .memUsedBytes = 17179869184,
            .memTotalBytes = 68719476736,
            .uptimeSeconds = 86400};
  r.gpus = {{.index = 0,
             .name = "NVIDIA GeForce RTX 4090",
             .driver = "552.22",
             .loadPercent = 97,
             .memUsedBytes = 20401094656,
             .memTotalBytes = 25757220864,
             .temperatureC = 71.5,
             .powerWatts = 402.25,
             .powerLimitWatts = 450,
             .fanPercent = 64}};
  // expiresAt has an offset here, a form isTime refuses. The report is accepted only if writing
  // turns it into UTC, 2024-06-01T19:39:56Z, or drops it.
  r.ollama = report::Ollama{.reachable = true,
                            .version = "0.1.48",
                            .loaded = {{.name = "llama3:8b",
                                        .sizeBytes = 6654289920,
                                        .vramBytes = 6654289920,
                                        .expiresAt = "2024-06-01T21:39:56+02:00",
                                        .contextLength = 8192}},
                            .installed = 12};
  r.comfy = report::Comfy{
      .reachable = true,
      .version = "0.2.2",
      .vramBytes = 25757220864,
      .running = {{.id = "a1", .startedAt = "2024-06-01T19:30:00Z"}},
      .pending = 2,
      .recent = {{.id = "a0", .finishedAt = "2024-06-01T19:29:00Z", .ok = true, .outputs = 4}}};
  return r;
}

// n counts copies, not bytes: 41 times "é" makes 82 bytes but 41 UTF-16 units, the measure the
// limits use.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Whatever the agent's Bound lets out, the dashboard takes: the two agree on every
// limit, including values Bound had to cut or drop.
TEST(DevdashCheck, AcceptsWhatTheAgentSends) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Applied before Bound, so a case may set values that are out of bounds.
    std::function<void(report::Report&)> change;
  };
  const Case cases[] = {
      {"full", [](report::Report&) {}},
      {"bare",
       [](report::Report& r) {
         // Everything left at its default must pass as well. Only sentAt has to be set, since it
         // can be neither null nor empty.
         r = report::Report{};
         r.sentAt = "2024-06-01T19:34:56Z";
       }},
      {"sleeping",
       [](report::Report& r) {
         // checkReport wants both servers null in any state but running, so they are taken out
         // along with the change of state.
         r.state = report::State::Sleeping;
         r.ollama.reset();
         r.comfy.reset();
       }},
      {"texts at and over their limits",
       [](report::Report& r) {
         r.host.hostname = repeat("\U0001F600", 40);  // 80 units, cut to 64
         r.host.os = std::string(80, 'o');
         r.host.cpuModel = std::string(200, 'c');
         // One unit over the limit of 40. The case mixes such texts with others exactly at their
         // limit, like os with 80 and the model name with 120.
         r.agent.version = repeat("é", 41);
         r.gpus[0].name = std::string(81, 'g');
         r.ollama->error = std::string(300, 'e');
         r.ollama->loaded[0].name = std::string(120, 'm');
         r.comfy->running[0].id = std::string(65, 'j');
       }},
      {"lists over their caps",
       [](report::Report& r) {
         r.gpus.clear();
         // The lists all exceed their caps: 13 GPUs for 8, 40 models for 32, 20 running jobs for
         // 16 and 12 recent ones for 10. The GPU added last also has an index above the 15 that
         // kGPU allows.
         for (int i = 0; i < 12; ++i) r.gpus.push_back({.index = i, .name = "g"});
         r.gpus.push_back({.index = 20, .name = "far"});
         r.ollama->loaded.assign(40, {.name = "m"});
         r.comfy->running.assign(20, {.id = "r"});
         r.comfy->recent.assign(12, {.id = "f"});
       }},
      {"numbers at and beyond their ranges",
       [nan](report::Report& r) {
         r.host.cpuPercent = 100.7;
         r.host.memTotalBytes = report::MaxCount;
         r.host.memUsedBytes = report::MaxCount + 1;
         r.gpus[0].index = 15;
         r.gpus[0].temperatureC = -50;
         r.gpus[0].powerWatts = 5000;
         // JSON can't express infinity, nor the NaN on the next line, so the body is accepted only
         // if neither reaches the text as a number.
         r.gpus[0].powerLimitWatts = std::numeric_limits<double>::infinity();
         r.gpus[0].loadPercent = nan;
         r.gpus[0].fanPercent = 0;
         r.ollama->installed = -3;
         r.ollama->loaded[0].contextLength = std::numeric_limits<std::int64_t>::max();
         r.comfy->pending = -1;
         r.comfy->recent[0].outputs = std::numeric_limits<std::int64_t>::max();
       }},
      {"timestamps rewritten or dropped",
       [](report::Report& r) {
         // In UTC this is 19:34:56 on the same day, with a fraction that the accepted form has no
         // room for.
         r.ollama->loaded[0].expiresAt = "2024-06-01T12:34:56.987-07:00";
         r.comfy->running[0].startedAt = "yesterday";
         // Written in year 0, but two hours later in UTC, at 0001-01-01T01:00:00Z, it falls in
         // year 1, the first that isTime accepts.
         r.comfy->recent[0].finishedAt = "0000-12-31T23:00:00-02:00";
       }},
      {"servers unreachable",
       [](report::Report& r) {
         // An unreachable server is still an object, not null. Its list of models has to be
         // written as an empty list, since kOllama doesn't allow null there.
         r.ollama = report::Ollama{.reachable = false, .error = "connection refused"};
         r.comfy = report::Comfy{.reachable = false, .error = "timed out"};
       }},
      {"text the writer escapes", [](report::Report& r) { r.host.os = "<b>&\u2028\"\\\x01"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh report for each case, so that no change carries over into the next.
    report::Report r = fullReport();
    c.change(r);
    std::string body = written(r);
    ReportCheck check = checkReport(body);
    EXPECT_TRUE(check.ok()) << body << "\n"
                            << check.error << ": " << ::testing::PrintToString(check.issues);
  }
}

TEST(DevdashCheck, KeepsWhatThePCRecordNeeds) {
  report::Report r = fullReport();
  r.state = report::State::Stopping;
  // Without these two resets the report would be refused, as only a running agent may send its
  // servers.
  r.ollama.reset();
  r.comfy.reset();
  ReportCheck check = checkReport(written(r));
  // A refused report leaves the three fields empty, so comparing them would only repeat the
  // failure.
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check.state, "stopping");
  EXPECT_EQ(check.agentVersion, "0.3.0");
  EXPECT_EQ(check.hostname, "studio-pc");
}

// Documents the agent never writes, each with the issue that names the fault.
TEST(DevdashCheck, RefusesWhatTheAgentNeverSends) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    // The start of the expected issue, path included; the rest of the message may be left out.
    std::string issue;
  };
  const Case cases[] = {
      {"v 2", [](Json& j) { j["v"] = 2; }, "v: should be 1, not 2"},
      {"v as text", [](Json& j) { j["v"] = "1"; }, "v: should be a whole number, not text"},
      {"unknown state", [](Json& j) { j["state"] = "paused"; },
       "state: \"paused\" is not one of running, sleeping, stopping"},
      {"sentAt with an offset", [](Json& j) { j["sentAt"] = "2024-06-01T21:34:56+02:00"; },
       "sentAt: \"2024-06-01T21:34:56+02:00\" is not a UTC time"},
      {"sentAt with a fraction", [](Json& j) { j["sentAt"] = "2024-06-01T19:34:56.5Z"; },
       "sentAt: \"2024-06-01T19:34:56.5Z\" is not a UTC time"},
      {"sentAt null", [](Json& j) { j["sentAt"] = nullptr; }, "sentAt: should be text, not null"},
      {"sentAt missing", [](Json& j) { j.erase("sentAt"); }, "sentAt: missing"},
      {"agent version too long", [](Json& j) { j["agent"]["version"] = std::string(41, 'v'); },
       "agent.version: 41 UTF-16 units, more than 40"},
      {"hostname of astral characters",
       [](Json& j) { j["host"]["hostname"] = repeat("\U0001F600", 33); },
       "host.hostname: 66 UTF-16 units, more than 64"},
      {"hostname null", [](Json& j) { j["host"]["hostname"] = nullptr; },
       "host.hostname: should be text, not null"},
      {"os a number", [](Json& j) { j["host"]["os"] = 11; },
       "host.os: should be text or null, not 11"},
      {"cpuPercent above 100", [](Json& j) { j["host"]["cpuPercent"] = 100.5; },
       "host.cpuPercent: 100.5 is above 100"},
      {"cpuPercent below 0", [](Json& j) { j["host"]["cpuPercent"] = -0.1; },
       "host.cpuPercent: -0.1 is below 0"},
      {"count above 2^53", [](Json& j) { j["host"]["memTotalBytes"] = 9007199254740993ULL; },
       "host.memTotalBytes: 9007199254740993 is above 9007199254740992"},
      {"count negative", [](Json& j) { j["host"]["uptimeSeconds"] = -1; },
       "host.uptimeSeconds: -1 is below 0"},
      {"count with a fraction", [](Json& j) { j["host"]["memUsedBytes"] = 1.5; },
       "host.memUsedBytes: should be a whole number or null, not 1.5"},
      {"unknown member", [](Json& j) { j["host"]["gpuCount"] = 1; },
       "host.gpuCount: not a member the report has"},
      {"members out of order",
       [](Json& j) {
         // Built anew because ordered_json keeps members in the order they were inserted. With os
         // put first, hostname follows a member that belongs after it and is the one named.
         Json host = Json::object();
         host["os"] = j["host"]["os"];
         for (const auto& [k, v] : j["host"].items()) {
           if (k != "os") host[k] = v;
         }
         j["host"] = host;
       },
       "host.hostname: out of order: it goes before os"},
      {"gpus null", [](Json& j) { j["gpus"] = nullptr; }, "gpus: should be a list, not null"},
      {"nine gpus",
       [](Json& j) {
         for (int i = 1; i < 9; ++i) {
           Json g = j["gpus"][0];
           // The copies get indexes 1 to 8, all within range, so the number of entries is the only
           // fault.
           g["index"] = i;
           j["gpus"].push_back(g);
         }
       },
       "gpus: 9 entries, more than 8"},
      {"gpu index 16", [](Json& j) { j["gpus"][0]["index"] = 16; },
       "gpus[0].index: 16 is above 15"},
      {"gpu not an object", [](Json& j) { j["gpus"].push_back("RTX"); },
       "gpus[1]: should be an object, not text"},
      {"temperature above 150", [](Json& j) { j["gpus"][0]["temperatureC"] = 150.1; },
       "gpus[0].temperatureC: 150.1 is above 150"},
      {"power above 5000", [](Json& j) { j["gpus"][0]["powerWatts"] = 5000.5; },
       "gpus[0].powerWatts: 5000.5 is above 5000"},
      {"fan above 100", [](Json& j) { j["gpus"][0]["fanPercent"] = 101; },
       "gpus[0].fanPercent: 101 is above 100"},
      {"loaded null", [](Json& j) { j["ollama"]["loaded"] = nullptr; },
       "ollama.loaded: should be a list, not null"},
      {"33 models",
       [](Json& j) {
         // 32 copies and the entry already there make 33, one over the cap.
         for (int i = 0; i < 32; ++i) j["ollama"]["loaded"].push_back(j["ollama"]["loaded"][0]);
       },
       "ollama.loaded: 33 entries, more than 32"},
      {"expiresAt not rewritten",
       [](Json& j) { j["ollama"]["loaded"][0]["expiresAt"] = "2024-06-01T21:39:56+02:00"; },
       "ollama.loaded[0].expiresAt: \"2024-06-01T21:39:56+02:00\" is not a UTC time"},
      {"installed negative", [](Json& j) { j["ollama"]["installed"] = -1; },
       "ollama.installed: -1 is below 0"},
      {"reachable null", [](Json& j) { j["ollama"]["reachable"] = nullptr; },
       "ollama.reachable: should be true or false, not null"},
      {"pending negative", [](Json& j) { j["comfy"]["pending"] = -2; },
       "comfy.pending: -2 is below 0"},
      {"pending null", [](Json& j) { j["comfy"]["pending"] = nullptr; },
       "comfy.pending: should be a whole number, not null"},
      {"17 running jobs",
       [](Json& j) {
         // 16 copies and the original make 17, one over.
         for (int i = 0; i < 16; ++i) j["comfy"]["running"].push_back(j["comfy"]["running"][0]);
       },
       "comfy.running: 17 entries, more than 16"},
      {"11 recent jobs",
       [](Json& j) {
         // Ten copies and the original make 11, one over.
         for (int i = 0; i < 10; ++i) j["comfy"]["recent"].push_back(j["comfy"]["recent"][0]);
       },
       "comfy.recent: 11 entries, more than 10"},
      {"job id too long", [](Json& j) { j["comfy"]["recent"][0]["id"] = std::string(65, 'x'); },
       "comfy.recent[0].id: 65 UTF-16 units, more than 64"},
      {"outputs negative", [](Json& j) { j["comfy"]["recent"][0]["outputs"] = -1; },
       "comfy.recent[0].outputs: -1 is below 0"},
      {"servers while stopping", [](Json& j) { j["state"] = "stopping"; },
       "ollama: should be null when the state is \"stopping\""},
      {"ollama missing", [](Json& j) { j.erase("ollama"); }, "ollama: missing"},
  };
  // Ordered parsing and dumping keep the agent's order of members. With a sorting JSON type the
  // order check would find a fault in every case.
  const Json base = Json::parse(written(fullReport()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = base;
    c.change(j);
    ReportCheck check = checkReport(j.dump());
    EXPECT_EQ(check.error, "invalid report");
    bool found = false;
    // A match at the start of any issue is enough, because one change can cause several: stopping
    // with both servers present reports ollama and comfy. It also lets the time cases leave out
    // the example that ends the message.
    for (const auto& i : check.issues) found = found || i.starts_with(c.issue);
    EXPECT_TRUE(found) << "wanted " << c.issue << "\ngot "
                       << ::testing::PrintToString(check.issues);
  }
}

TEST(DevdashCheck, RefusesTextThatIsNotAReport) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    std::string issue;
  };
  // Cases cut this text as a string. Dropping its last character removes the closing brace, which
  // leaves it incomplete or makes room for one more member. The first "name": in it, opening quote
  // included, is that of gpus[0]; "hostname" doesn't match because its quote stands before the h.
  const std::string good = written(fullReport());
  // The two deep cases show how levels are counted. Bare lists reach the eighth level after seven
  // steps of [0]. Within the report the outer object is the first level and x the second, so six
  // steps follow x.
  const Case cases[] = {
      {"empty", "", "invalid JSON", "syntax error"},
      {"cut off", good.substr(0, good.size() - 1), "invalid JSON", "syntax error"},
      {"invalid UTF-8",
       R"({"v":1,"state":"run)"
       "\xff"
       R"("})",
       "invalid JSON", "ill-formed UTF-8"},
      {"a list", "[1,2]", "invalid report", "report: should be an object, not a list"},
      {"null", "null", "invalid report", "report: should be an object, not null"},
      {"nested deeply", std::string(30000, '[') + std::string(30000, ']'), "invalid report",
       "[0][0][0][0][0][0][0]: nested more than 8 levels deep"},
      {"nested deeply in a member",
       good.substr(0, good.size() - 1) + R"(,"x":)" + std::string(30000, '[') +
           std::string(30000, ']') + "}",
       "invalid report", "x[0][0][0][0][0][0]: nested more than 8 levels deep"},
      {"a member twice", R"({"v":1,"v":1})", "invalid report", "v: given twice"},
      {"a nested member twice",
       good.substr(0, good.find(R"("name":)")) + R"("name":"a",)" +
           good.substr(good.find(R"("name":)")),
       "invalid report", "gpus[0].name: given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCheck check = checkReport(c.body);
    EXPECT_EQ(check.error, c.error);
    bool found = false;
    // Searched anywhere in the issue, not just at its start, since the parser's messages give the
    // position before the words looked for.
    for (const auto& i : check.issues) found = found || i.find(c.issue) != std::string::npos;
    EXPECT_TRUE(found) << "wanted " << c.issue << "\ngot "
                       << ::testing::PrintToString(check.issues);
  }
}

TEST(DevdashCheck, ListsAtMostTwentyIssues) {
  Json j = Json::parse(written(fullReport()));
  j["gpus"] = Json::array();
  // Eight entries are exactly the cap, so the list's length adds no issue of its own to the count.
  for (int i = 0; i < 8; ++i) j["gpus"].push_back({{"index", 99}, {"name", 1}, {"driver", 2}});
  ReportCheck check = checkReport(j.dump());
  // The twenty kept issues and the closing line. It is an ASSERT because back() below needs a list
  // that isn't empty.
  ASSERT_EQ(check.issues.size(), kMaxIssues + 1);
  // Each GPU has the bad index, name and driver and misses seven members: 80 in all.
  EXPECT_EQ(check.issues.back(), "and 60 more");
}

TEST(DevdashTime, OnlyTheOneForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The pairs sit on either side of a limit: 29 February in a leap year and in a common one, year
  // 1 and year 0. "+024" has the right length but a sign where a digit belongs, and the empty text
  // must be refused by its length before a character is read.
  const Case cases[] = {
      {"2024-06-01T19:34:56Z", true},  {"0001-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59Z", true},  {"2024-02-29T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false}, {"0000-06-01T19:34:56Z", false},
      {"2024-13-01T19:34:56Z", false}, {"2024-06-31T19:34:56Z", false},
      {"2024-06-01T24:00:00Z", false}, {"2024-06-01T23:60:00Z", false},
      {"2024-06-01T23:59:60Z", false}, {"2024-06-01t19:34:56Z", false},
      {"2024-06-01T19:34:56z", false}, {"2024-06-01T19:34:56", false},
      {"2024-06-01 19:34:56Z", false}, {"2024-06-01T19:34:56+00:00", false},
      {"+024-06-01T19:34:56Z", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isTime(c.text), c.ok);
  }
}

}  // namespace
}  // namespace vintrel::devdash
