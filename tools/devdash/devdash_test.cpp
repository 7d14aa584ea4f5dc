// The dashboard served in this process on a free loopback port, driven by the agent's
// own dashboard client where the agent would speak, and by plain requests where the
// agent never would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/dashboard/client.h"
#include "internal/net/http.h"
#include "internal/report/report.h"
#include "tools/devdash/dashboard.h"
#include "tools/devdash/server.h"
#include "tools/devdash/store.h"

// posix_spawn below passes this on, so the program under test inherits the environment. It is
// declared outside the namespaces because inside the unnamed one it would name a different
// variable.
extern char** environ;

namespace vintrel::devdash {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Several expectations and raw pairing bodies below spell this version out as "0.3.0", so they
// have to change along with it.
constexpr std::string_view kVersion = "0.3.0";

// The values come back in later expectations: 12.5 and 97 as the load sample of the page's
// history, and sentAt as the very second at which the fixture's clock starts.
report::Report sampleReport(std::string hostname = "studio-pc") {
  report::Report r;
  r.sentAt = "2024-06-01T19:34:56Z";
  r.agent.version = std::string(kVersion);
  r.host = {.hostname = std::move(hostname), .os = "Windows 11 Pro", .cpuPercent = 12.5};
  r.gpus = {{.index = 0, .name = "NVIDIA GeForce RTX 4090", .loadPercent = 97}};
  r.ollama = report::Ollama{.reachable = true, .version = "0.1.48", .installed = 3};
  r.comfy = report::Comfy{.reachable = false, .error = "connection refused"};
  // The dashboard accepts a report only in the form Bound leaves it in, so a test that changes the
  // GPU list afterwards calls it again.
  report::Bound(r);
  return r;
}

std::string reportText(const report::Report& r) {
  auto text = base::json::encode(r);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// A folder of its own for each test, removed with what is in it when the fixture goes.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X's in place, so it needs a string it may change, not
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "devdash-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    fs::remove_all(path, ec);
  }
};

// Each test gets a fresh database, dashboard and server on a port of their own. Time as the
// dashboard sees it stands still until a test moves clock_, so ages and expiries are exact; stalls
// and timeouts run in real time.
class DevdashServer : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Takes the options by value because it puts the test's clock into them, whatever the caller had
  // set as `now`. SetUp has already called it with the defaults, so a test wanting other options
  // goes through restart.
  void start(Options o = {}) {
    keep_ = o.keepReports;
    o.now = [this] { return clock_.load(); };
    auto store = Store::open(db());
    ASSERT_TRUE(store.has_value()) << store.error().text();
    dashboard_ = std::make_unique<Dashboard>(std::move(*store), o);
    server_ = std::make_unique<Server>(*dashboard_);
    // Port 0 lets the system choose a free port; the result is the port really bound, which base()
    // needs.
    auto port = server_->start({"127.0.0.1", 0});
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
  }

  // Stops the dashboard and starts a new one on the same file.
  void restart(Options o = {}) {
    // The server was given a reference to the dashboard, so it goes first. The dashboard owns the
    // store, so resetting it lets go of the database before start opens the file again.
    server_.reset();
    dashboard_.reset();
    start(o);
  }

  std::string db() const { return (dir_.path / "devdash.db").string(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Made anew for each call, since the port may be another one after a restart.
  dashboard::Client client() const { return dashboard::New(base(), kVersion); }

  // Sends what the test asks for, without the agent's client shaping it. A request that gets no
  // answer fails the test but returns an empty response, so the caller can go on reading it.
  net::Response raw(std::string method, std::string path, std::string body = "",
                    net::Headers headers = {}) {
    net::Request req;
    req.method = std::move(method);
    req.url = base() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto res = http_.send(base::StopSignal().withTimeout(10s), std::move(req), 1 << 20);
    EXPECT_TRUE(res.has_value()) << res.error().text();
    return res.value_or(net::Response{});
  }

  // A null body is sent as no body at all. The status is checked here, so a test that expects a
  // refusal passes its status and may ignore the result; an answer that isn't JSON fails the test
  // and gives null.
  Json control(std::string method, std::string path, const Json& body = nullptr, int status = 200) {
    auto res = raw(std::move(method), "/control" + path, body.is_null() ? "" : body.dump(),
                   {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, status) << path << ": " << res.body;
    try {
      return Json::parse(res.body);
    } catch (const std::exception&) {
      ADD_FAILURE() << path << " answered " << res.body;
      return nullptr;
    }
  }

  // The default is an empty object, not null: control would send null as an empty body, while this
  // asks with "{}" for a random code with the default validity.
  std::string newCode(Json request = Json::object()) {
    return control("POST", "/codes", request)["code"].get<std::string>();
  }

  // Goes the whole way: a code from the control endpoint, then the agent's own client to use it.
  // On failure the token comes back empty.
  dashboard::PairResponse pair(std::string hostname = "studio-pc") {
    auto r = client().Pair(base::StopSignal().withTimeout(10s), newCode(), hostname, kVersion);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(dashboard::PairResponse{});
  }

  // A refusal comes back as an error and doesn't fail the test, so the caller decides which
  // outcome is right. The 10 s limit is added to whatever stop the caller passes, and the shorter
  // of the two ends the request.
  base::Result<dashboard::ReportResponse> send(std::string_view token,
                                               const report::Report& r = sampleReport(),
                                               base::StopSignal stop = base::StopSignal()) {
    dashboard::ReportResponse answer;
    auto sent = client().post(stop.withTimeout(10s), dashboard::kReportPath, token, r, answer);
    if (!sent) return std::unexpected(sent.error());
    return answer;
  }

  // The report endpoint's answer to this body, sent as the agent would send it.
  net::Response post(std::string body, std::string_view token,
                     std::string contentType = "application/json") {
    net::Headers h{{"Content-Type", contentType}};
    // An empty token leaves the header out altogether, which is what the "no token" case needs.
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + std::string(token)});
    return raw("POST", std::string(dashboard::kReportPath), std::move(body), h);
  }

  // Looks for the name the dashboard gave, not the host name: the second PC called "studio-pc" has
  // to be asked for as "studio-pc (2)".
  std::int64_t pcID(const std::string& name) {
    for (const auto& pc : control("GET", "/pcs")) {
      if (pc["name"] == name) return pc["id"].get<std::int64_t>();
    }
    ADD_FAILURE() << "no PC " << name;
    return 0;
  }

  // Members are destroyed in reverse order, so being first keeps the folder until the server and
  // the dashboard have let go of the files in it.
  TempDir dir_;
  // Atomic because the server reads it while answering, as the test's own thread moves it.
  std::atomic<Seconds> clock_{1717270496};  // 2024-06-01T19:34:56Z
  std::size_t keep_ = 100;
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  // Gone before the server, so that no idle connection of its holds up the stop.
  net::Client http_{net::Settings{.proxy = net::Proxy::None}};
};

// The status and message of the dashboard's refusal that `r` failed with.
template <class T>
std::pair<int, std::string> refusal(const base::Result<T>& r) {
  if (r) return {200, ""};
  const auto* e = r.error().template as<dashboard::Error>();
  // Status 0 marks a failure that isn't a refusal by the dashboard, such as a timeout or an answer
  // the client couldn't make sense of.
  if (!e) return {0, r.error().text()};
  return {e->Status, e->Message};
}

TEST_F(DevdashServer, PairsAndKeepsTheReport) {
  auto paired = pair("studio-pc");
  EXPECT_EQ(paired.name, "studio-pc");
  EXPECT_EQ(paired.reportPath, "/api/agents/report");
  // The default of Options::intervalSeconds; neither the code nor the fixture asks for another.
  EXPECT_EQ(paired.intervalSeconds, 10);

  report::Report r = sampleReport();
  auto answer = send(paired.token, r);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->intervalSeconds, 10);

  std::int64_t id = pcID("studio-pc");
  Json pc = control("GET", "/pcs/" + std::to_string(id));
  EXPECT_EQ(pc["hostname"], "studio-pc");
  EXPECT_EQ(pc["agentVersion"], "0.3.0");
  EXPECT_EQ(pc["reports"], 1);
  EXPECT_EQ(pc["lastState"], "running");
  EXPECT_EQ(pc["lastReportAt"], "2024-06-01T19:34:56Z");
  ASSERT_EQ(pc["tokens"].size(), 1u);
  EXPECT_EQ(pc["tokens"][0]["revoked"], false);

  Json latest = control("GET", "/pcs/" + std::to_string(id) + "/report");
  // Compared as text: ordered_json keeps the members in the order they arrived, so a member moved,
  // lost or rewritten on its way through the store would show.
  EXPECT_EQ(latest["report"].dump(), reportText(r));
}

TEST_F(DevdashServer, PairingRefusals) {
  std::string used = newCode();
  ASSERT_TRUE(client().Pair(base::StopSignal(), used, "a", kVersion).has_value());
  std::string expiring = newCode({{"validSeconds", 60}});
  // One second past the 60 the code was valid for. The first code had been used before the clock
  // moved, so the two cases fail for different reasons.
  clock_ += 61;
  const std::string unknown =
      "unknown pairing code: it may have been used or have expired; make a new one";
  struct Case {
    const char* name;
    std::string code;
    std::string message;
  };
  // The first three codes are well formed and get as far as the store, which gives one and the
  // same message for used, expired and unknown. The other three are stopped earlier by isCode,
  // hence the other message.
  const Case cases[] = {
      {"used once already", used, unknown},
      {"expired", expiring, unknown},
      {"never made", "ABCD-2345", unknown},
      {"lower case", "abcd-2345", "invalid pairing request"},
      {"no hyphen", "ABCD2345", "invalid pairing request"},
      {"empty", "", "invalid pairing request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client().Pair(base::StopSignal(), c.code, "b", kVersion);
    EXPECT_EQ(refusal(r), std::make_pair(400, c.message));
  }
  // Only the first pairing made a PC.
  EXPECT_EQ(control("GET", "/pcs").size(), 1u);
}

TEST_F(DevdashServer, PairingRequestsTheAgentNeverSends) {
  std::string code = newCode();
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
    std::string issue;
  };
  // Four of the bodies carry the real code: no hostname, an unknown member, out of order and not
  // declared JSON. If a refused request used it up, the pairing at the end would fail.
  const Case cases[] = {
      {"not JSON", "{", "application/json", 400, "syntax error"},
      {"a list", "[]", "application/json", 400, "the request should be an object"},
      {"no hostname", R"({"agentVersion":"0.3.0","code":")" + code + R"("})", "application/json",
       400, "hostname: missing"},
      {"code a number", R"({"agentVersion":"0.3.0","code":7,"hostname":"h"})", "application/json",
       400, "code: should be text"},
      {"an unknown member",
       R"({"agentVersion":"0.3.0","code":")" + code + R"(","hostname":"h","os":"x"})",
       "application/json", 400, "os: not a member of a pairing request"},
      {"out of order", R"({"code":")" + code + R"(","agentVersion":"0.3.0","hostname":"h"})",
       "application/json", 400, "agentVersion: out of order"},
      {"not declared JSON", R"({"agentVersion":"0.3.0","code":")" + code + R"(","hostname":"h"})",
       "text/plain", 415, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = raw("POST", "/api/agents/pair", c.body, {{"Content-Type", c.contentType}});
    EXPECT_EQ(res.status, c.status);
    Json j = Json::parse(res.body);
    if (!c.issue.empty()) {
      ASSERT_FALSE(j["issues"].empty()) << res.body;
      // Looks for a part of the first issue, as the text for broken JSON is the parser's own and
      // holds more than these words.
      EXPECT_NE(j["issues"][0].get<std::string>().find(c.issue), std::string::npos) << res.body;
    }
  }
  // None of them used the code.
  EXPECT_TRUE(client().Pair(base::StopSignal(), code, "h", kVersion).has_value());
}

TEST_F(DevdashServer, NamesAndPairingAgain) {
  auto first = pair("studio-pc");
  auto second = pair("studio-pc");
  // The host name was taken already, so the dashboard numbers the second PC instead of joining it
  // to the first.
  EXPECT_EQ(second.name, "studio-pc (2)");
  // Name and interval travel with the code: the PC that uses it gets them in place of its host
  // name and the default of 10 s.
  std::string named = newCode({{"name", "Render box"}, {"intervalSeconds", 45}});
  auto third = client().Pair(base::StopSignal(), named, "studio-pc", kVersion);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->name, "Render box");
  EXPECT_EQ(third->intervalSeconds, 45);

  // A code made for a PC pairs that PC again: same name, a new token, the old refused.
  std::int64_t id = pcID("studio-pc");
  auto again = client().Pair(base::StopSignal(), newCode({{"pc", id}}), "studio-pc", kVersion);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, "studio-pc");
  EXPECT_NE(again->token, first.token);
  EXPECT_EQ(refusal(send(first.token)), std::make_pair(401, std::string("unknown token")));
  EXPECT_TRUE(send(again->token).has_value());
  // Pairing the first PC again ended that PC's old token and left the other PC's alone.
  EXPECT_TRUE(send(second.token).has_value());
  // "studio-pc", "studio-pc (2)" and "Render box": the pairing by PC id added none.
  EXPECT_EQ(control("GET", "/pcs").size(), 3u);
  // No PC has this id, so newCode refuses before it makes a code.
  control("POST", "/codes", {{"pc", 99}}, 400);
}

// Sends the same good report under tokens in different conditions, then faulty bodies under a good
// token, so that each case has a single reason to be refused.
TEST_F(DevdashServer, ReportRefusals) {
  auto paired = pair();
  auto revoked = pair("old-pc");
  control("POST", "/revoke", {{"token", revoked.token}});
  auto paused = pair("paused-pc");
  control("POST", "/pcs/" + std::to_string(pcID("paused-pc")), {{"paused", true}});
  std::string good = reportText(sampleReport());
  // Changes the last character of the secret and leaves the id as it was, so the token's record is
  // found and the comparison of digests is what refuses it. A token ending in "0" gets "1", any
  // other gets "0".
  std::string wrongSecret =
      paired.token.substr(0, paired.token.size() - 1) + (paired.token.back() == '0' ? "1" : "0");
  Json invalid = Json::parse(good);
  invalid["gpus"][0]["index"] = 16;
  // Set after the GPU's index, yet its issue is expected first: assigning to a member that exists
  // keeps its place, and issues follow the order of the document.
  invalid["v"] = 2;

  struct Case {
    const char* name;
    std::string body;
    std::string token;
    std::string contentType;
    int status;
    std::string error;
    std::vector<std::string> issues;
  };
  // An unknown id, a wrong secret and a revoked token get the same status and text, so the answer
  // doesn't tell which it was.
  const Case cases[] = {
      {"no token", good, "", "application/json", 401, "no token: pair this PC first"},
      {"not a token", good, "abc", "application/json", 401, "unknown token"},
      {"another secret", good, wrongSecret, "application/json", 401, "unknown token"},
      {"revoked", good, revoked.token, "application/json", 401, "unknown token"},
      {"paused", good, paused.token, "application/json", 403, "this PC is paused"},
      {"not JSON", "{\"v\":", paired.token, "application/json", 400, "invalid JSON"},
      {"invalid report",
       invalid.dump(),
       paired.token,
       "application/json",
       400,
       "invalid report",
       {"v: should be 1, not 2", "gpus[0].index: 16 is above 15"}},
      {"not declared JSON", good, paired.token, "text/plain", 415,
       "the body should be JSON, sent as application/json"},
      {"too large", std::string(70000, ' ') + good, paired.token, "application/json", 413,
       "the body is more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.body, c.token, c.contentType);
    EXPECT_EQ(res.status, c.status);
    Json j = Json::parse(res.body);
    EXPECT_EQ(j["error"], c.error);
    if (!c.issues.empty()) {
      EXPECT_EQ(j["issues"], Json(c.issues));
    }
  }
  // The limit is the agent's own: 65536 bytes are taken, one more is not.
  std::string padded = std::string(dashboard::kMaxBody - good.size(), ' ') + good;
  // Spaces before a JSON document are allowed, so the padded report differs from the good one in
  // nothing but its length. It is filled to exactly kMaxBody bytes, and the next line adds one.
  EXPECT_EQ(post(padded, paired.token).status, 200);
  EXPECT_EQ(post(" " + padded, paired.token).status, 413);
  // The authorization scheme is matched without regard to case.
  EXPECT_EQ(raw("POST", "/api/agents/report", good,
                {{"Content-Type", "application/json"}, {"Authorization", "bearer " + paired.token}})
                .status,
            200);
  // The padded report of exactly the limit and the one with the lower-case scheme; the refused
  // ones were not counted.
  EXPECT_EQ(control("GET", "/pcs/" + std::to_string(pcID("studio-pc")))["reports"], 2);
}

TEST_F(DevdashServer, ControlSetsIntervalAndPause) {
  auto paired = pair();
  std::string pc = "/pcs/" + std::to_string(pcID("studio-pc"));
  // Values far from the usual ones, 0 included, are stored and handed on as they are, so the agent
  // can be tested with any of them.
  for (std::int64_t n : {1, 0, 900, 30}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(control("POST", pc, {{"intervalSeconds", n}})["intervalSeconds"], n);
    auto answer = send(paired.token);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->intervalSeconds, n);
  }
  control("POST", pc, {{"paused", true}});
  // A pause refuses reports without ending the pairing: the same token works again as soon as it
  // is lifted.
  EXPECT_EQ(refusal(send(paired.token)).first, 403);
  control("POST", pc, {{"paused", false}});
  EXPECT_TRUE(send(paired.token).has_value());
  control("POST", pc, {{"intervalSeconds", "soon"}}, 400);
  // An unknown PC is a 404, while a value of the wrong type, just above, is a 400.
  control("POST", "/pcs/77", {{"intervalSeconds", 5}}, 404);
}

TEST_F(DevdashServer, RevokesByTokenIdOrPC) {
  auto a = pair("a");
  auto b = pair("b");
  // A token has three characters, then its id of 16, and its secret after the last underscore.
  std::string idOfA = a.token.substr(3, 16);
  EXPECT_EQ(control("POST", "/revoke", {{"token", idOfA}})["revoked"], 1);
  // The count is of tokens newly revoked, so the same id a second time gives 0 and is no error.
  EXPECT_EQ(control("POST", "/revoke", {{"token", idOfA}})["revoked"], 0);
  EXPECT_EQ(refusal(send(a.token)).first, 401);
  EXPECT_TRUE(send(b.token).has_value());
  EXPECT_EQ(control("POST", "/revoke", {{"pc", pcID("b")}})["revoked"], 1);
  EXPECT_EQ(refusal(send(b.token)).first, 401);
  // Naming neither a token nor a PC is refused, so it can't be mistaken for having revoked
  // nothing.
  control("POST", "/revoke", Json::object(), 400);
}

// Each scripted answer as the agent's client sees it.
TEST_F(DevdashServer, ScriptedAnswers) {
  auto paired = pair();
  struct Case {
    const char* name;
    Json script;
    int status;  // of the dashboard's Error; 200 for success, 0 for any other failure
    std::string text;
  };
  // Where a script gives no error text in JSON, the client falls back on the standard phrase of
  // the status: an HTML 502 reads "Bad Gateway". Garbage and redirects aren't the dashboard's own
  // refusals, so they come as another kind of error, with status 0 here.
  const Case cases[] = {
      {"400 with a message",
       {{"status", 400}, {"error", "invalid report"}, {"issues", {"a", "b"}}},
       400,
       "the dashboard answered 400: invalid report (a; b)"},
      {"401", {{"status", 401}}, 401, "the dashboard answered 401: Unauthorized"},
      {"403",
       {{"status", 403}, {"error", "this PC is paused"}},
       403,
       "the dashboard answered 403: this PC is paused"},
      {"429",
       {{"status", 429}, {"error", "slow down"}, {"headers", {{"Retry-After", "30"}}}},
       429,
       "the dashboard answered 429: slow down"},
      {"502 as HTML",
       {{"status", 502}, {"body", "<html>down</html>"}},
       502,
       "the dashboard answered 502: Bad Gateway"},
      {"503 with no body",
       {{"status", 503}, {"body", ""}},
       503,
       "the dashboard answered 503: Service Unavailable"},
      {"garbage",
       {{"garbage", true}},
       0,
       "that address answered, but not as the dashboard: is it the right one?"},
      {"redirect",
       {{"redirect", "https://elsewhere.example/"}},
       0,
       "the dashboard sent the agent to https://elsewhere.example/: pair it with that address "
       "instead"},
      {"308",
       {{"redirect", "https://b.example/x"}, {"status", 308}},
       0,
       "the dashboard sent the agent to https://b.example/x: pair it with that address instead"},
      {"a chosen answer",
       {{"status", 200}, {"json", {{"ok", true}, {"intervalSeconds", 77}}}},
       200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json entry = c.script;
    // Tied to the report endpoint. Without "times" an entry answers one request, so each case sees
    // its own script and not the one before.
    entry["endpoint"] = "report";
    control("POST", "/answers", entry);
    auto r = send(paired.token);
    if (c.status == 200) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->intervalSeconds, 77);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    const auto* e = r.error().as<dashboard::Error>();
    // An error of another type makes the pointer null, which counts as 0.
    EXPECT_EQ(e ? e->Status : 0, c.status);
  }
  // A scripted answer stands in for the dashboard: none of those reports was kept.
  EXPECT_EQ(control("GET", "/pcs/" + std::to_string(pcID("studio-pc")))["reports"], 0);

  // "times" answers that many; an entry for pairing leaves reports alone; then all is
  // answered properly again.
  control("POST", "/answers",
          Json::array({{{"endpoint", "pair"}, {"status", 500}},
                       {{"endpoint", "report"}, {"status", 429}, {"times", 2}}}));
  EXPECT_EQ(refusal(send(paired.token)).first, 429);
  EXPECT_EQ(refusal(send(paired.token)).first, 429);
  EXPECT_TRUE(send(paired.token).has_value());
  // The report entry is used up after its two answers; the one left is for pairing, which the
  // reports passed by.
  EXPECT_EQ(control("GET", "/answers").size(), 1u);
  EXPECT_EQ(refusal(client().Pair(base::StopSignal(), newCode(), "h", kVersion)).first, 500);
  EXPECT_EQ(control("GET", "/answers").size(), 0u);

  // Names no endpoint and would answer five requests, so the report accepted below shows that
  // DELETE really cleared it.
  control("POST", "/answers", {{"status", 500}, {"times", 5}});
  EXPECT_EQ(control("DELETE", "/answers")["scripted"], 0);
  EXPECT_TRUE(send(paired.token).has_value());

  struct Bad {
    Json script;
    std::string error;
  };
  // Braces with a pair inside make an object, so the first four are objects with one faulty member
  // each. The last is a list whose entry isn't an object, since a list of scripts is accepted too.
  const Bad bad[] = {
      {{{"status", "x"}}, "\"status\" should be an HTTP status from 100 to 999"},
      {{{"times", 0}}, "\"times\" should be a whole number from 1"},
      {{{"endpoint", "page"}}, "\"endpoint\" should be \"any\", \"pair\" or \"report\""},
      {{{"stall", 3}}, "a scripted answer has no \"stall\""},
      {Json::array({1}), "a scripted answer should be an object"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.script.dump());
    EXPECT_EQ(control("POST", "/answers", b.script, 400)["error"], b.error);
  }
}

TEST_F(DevdashServer, StallsUntilTheAgentGivesUp) {
  auto paired = pair();
  // The stall outlasts the agent's limit of 300 ms tenfold. The bound of 2500 ms checked below
  // lies between the two, so it tells giving up in time from waiting for the answer.
  control("POST", "/answers", {{"endpoint", "report"}, {"stallSeconds", 3}});
  auto began = std::chrono::steady_clock::now();
  auto r = send(paired.token, sampleReport(), base::StopSignal().withTimeout(300ms));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(net::isTimeout(r.error())) << r.error().text();
  EXPECT_LT(took, 2500ms);  // at the agent's limit, not after the stall
  // A stall alone only delays the proper answer: the report is kept once it is over.
  std::string pc = "/pcs/" + std::to_string(pcID("studio-pc"));
  // Waits up to 100 times 50 ms, 5 s or more, which leaves room for the 3 s stall to end and the
  // report to be stored.
  for (int i = 0; i < 100 && control("GET", pc)["reports"] != 1; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(control("GET", pc)["reports"], 1);
}

TEST_F(DevdashServer, StoppingEndsAStall) {
  auto paired = pair();
  control("POST", "/answers", {{"stallSeconds", 600}});
  // The result is dropped, as the stop may cut the request short. Nothing before the join may
  // leave the test early: destroying a thread not yet joined ends the whole program.
  std::thread agent([&] { (void)send(paired.token); });
  // The entry leaves the list when a request takes it, so an empty list means the report has
  // arrived and its stall is on.
  for (int i = 0; i < 200 && !control("GET", "/answers").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto began = std::chrono::steady_clock::now();
  server_->stop();
  // Below both the 600 s of the stall and the 10 s after which the client gives up, so neither of
  // them running out could make this pass.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  agent.join();
}

TEST_F(DevdashServer, RestartLosesNothing) {
  auto paired = pair();
  // One code is left waiting and one is used, to see that both are still so after the restart.
  std::string waiting = newCode();
  std::string used = newCode();
  ASSERT_TRUE(client().Pair(base::StopSignal(), used, "other", kVersion).has_value());
  std::int64_t id = pcID("studio-pc");
  std::string pc = "/pcs/" + std::to_string(id);
  control("POST", pc, {{"intervalSeconds", 42}});
  report::Report r = sampleReport();
  // Sets the first report apart from the one sent after the restart, so the comparison below can't
  // match the wrong one.
  r.host.os = "Windows 10 Pro";
  ASSERT_TRUE(send(paired.token, r).has_value());
  auto revoked = pair("gone");
  control("POST", "/revoke", {{"token", revoked.token}});

  restart();

  auto answer = send(paired.token, sampleReport());
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->intervalSeconds, 42);
  Json reports = control("GET", pc + "/reports");
  ASSERT_EQ(reports.size(), 2u);
  // The newest comes first, so index 1 is the report from before the restart.
  EXPECT_EQ(reports[1]["report"].dump(), reportText(r));
  EXPECT_EQ(control("GET", pc)["reports"], 2);
  EXPECT_EQ(refusal(send(revoked.token)).first, 401);
  EXPECT_EQ(refusal(client().Pair(base::StopSignal(), used, "x", kVersion)).first, 400);
  auto late = client().Pair(base::StopSignal(), waiting, "late-pc", kVersion);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->name, "late-pc");
}

// The page's data: every PC with its state, its latest report and its load samples.
TEST_F(DevdashServer, PageDataShowsEachPC) {
  auto paired = pair("studio-pc");
  pair("quiet-pc");
  Seconds first = clock_;
  ASSERT_TRUE(send(paired.token).has_value());
  clock_ += 10;
  report::Report r = sampleReport();
  r.host.cpuPercent = 40;
  // The second GPU has no load. The sample expected below is 20, from the first GPU alone;
  // averaged with a zero for the second it would be 10.
  r.gpus = {{.index = 0, .name = "a", .loadPercent = 20}, {.index = 1, .name = "b"}};
  report::Bound(r);
  ASSERT_TRUE(send(paired.token, r).has_value());

  auto page = [this] {
    auto res = raw("GET", "/page/data");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(std::string(res.header("X-Content-Type-Options").value_or("")), "nosniff");
    return Json::parse(res.body);
  };
  Json data = page();
  EXPECT_EQ(data["nowSeconds"], clock_.load());
  EXPECT_EQ(data["historySeconds"], 3600);
  ASSERT_EQ(data["pcs"].size(), 2u);
  Json pc = data["pcs"][0];
  EXPECT_EQ(pc["name"], "studio-pc");
  EXPECT_EQ(pc["state"], "running");
  EXPECT_EQ(pc["agentVersion"], "0.3.0");
  // The time of receipt, 10 s after the first: the report itself still says 19:34:56.
  EXPECT_EQ(pc["lastReportAt"], "2024-06-01T19:35:06Z");
  EXPECT_EQ(pc["latest"].dump(), reportText(r));
  // Each sample is the time of receipt, the processor's load and the GPU's, oldest first.
  EXPECT_EQ(pc["history"], Json::parse("[[" + std::to_string(first) + ",12.5,97],[" +
                                       std::to_string(first + 10) + ",40,20]]"));
  Json quiet = data["pcs"][1];
  EXPECT_EQ(quiet["state"], "not reported yet");
  EXPECT_TRUE(quiet["latest"].is_null());
  EXPECT_EQ(quiet["history"], Json::array());

  // Three intervals (10 s) with no report: gone quiet; a "stopping" report is final.
  clock_ += 31;
  // The limit is three times the PC's interval of 10 s, and the last report is now 31 s old.
  EXPECT_EQ(page()["pcs"][0]["state"], "gone quiet");
  r.state = report::State::Stopping;
  // This has to be later than the earlier reports' sentAt, or the new state wouldn't replace
  // "running". It matches the clock: 19:34:56 plus 10 plus 31 seconds.
  r.sentAt = "2024-06-01T19:35:37Z";
  r.ollama.reset();
  r.comfy.reset();
  ASSERT_TRUE(send(paired.token, r).has_value());
  // Just 3600 s after the last sample, which still counts as within the hour. "stopping" also
  // stays, where a running PC would have gone quiet long before.
  clock_ += 3600;
  EXPECT_EQ(page()["pcs"][0]["state"], "stopping");
  // An hour on, the samples of the first reports are gone; the last one is left.
  ASSERT_EQ(page()["pcs"][0]["history"].size(), 1u);
  // Now the sample is 3601 s old and drops out.
  clock_ += 1;
  EXPECT_EQ(page()["pcs"][0]["history"], Json::array());
}

// The load history survives a restart: it is made again from the reports kept.
TEST_F(DevdashServer, PageHistoryAfterARestart) {
  auto paired = pair();
  for (int i = 0; i < 3; ++i) {
    report::Report r = sampleReport();
    r.host.cpuPercent = 10.0 * i;
    ASSERT_TRUE(send(paired.token, r).has_value());
    // After three rounds the reports are 3603, 2402 and 1201 s old, so the one with load 0 is past
    // the hour and those with 10 and 20 remain.
    clock_ += 1201;  // the first is more than an hour old at the end
  }
  restart();
  Json history = Json::parse(raw("GET", "/page/data").body)["pcs"][0]["history"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0][1], 10);
  EXPECT_EQ(history[1][1], 20);
}

TEST_F(DevdashServer, ServesThePageFromItself) {
  struct Case {
    std::string path;
    std::string type;
    std::string holds;
  };
  // `holds` is a piece of text proper to each file, so a right type with the wrong content is
  // noticed too.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/page.js\" defer></script>"},
      {"/page.js", "text/javascript; charset=utf-8", "/page/data"},
      {"/page.css", "text/css; charset=utf-8", ".pc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = raw("GET", c.path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(std::string(res.header("Content-Type").value_or("")), c.type);
    EXPECT_NE(res.body.find(c.holds), std::string::npos);
    std::string csp = std::string(res.header("Content-Security-Policy").value_or(""));
    EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self';")) << csp;
    // Catches 'unsafe-inline' and 'unsafe-eval', which would undo much of what the policy forbids.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_EQ(std::string(res.header("X-Content-Type-Options").value_or("")), "nosniff");
    // Nothing from elsewhere (SVG's namespace is a name, not an address), and no
    // markup made from text.
    std::string body = res.body;
    if (auto ns = body.find("'http://www.w3.org/2000/svg'"); ns != std::string::npos) {
      // The length of the quoted name, 26 characters and two quotes. One occurrence is taken out,
      // so a second one in the same file would fail the check below.
      body.erase(ns, 28);
    }
    // The bare script tag stands for code written into the page; the page's own tag has a src
    // attribute and doesn't match.
    for (std::string_view bad : {"http://", "https://", "innerHTML", "outerHTML",
                                 "insertAdjacentHTML", "document.write", "<script>"}) {
      EXPECT_EQ(body.find(bad), std::string::npos) << bad;
    }
  }
}

// Another site open in the same browser can't press the page's buttons, nor read the
// page through a name of its own that points at 127.0.0.1.
TEST_F(DevdashServer, PageAndControlOnlyForThisDashboard) {
  std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string method, path;
    net::Headers headers;
    int status;
  };
  // For the page and the control endpoint the Host must be a loopback name, and an Origin, if
  // sent, must be the dashboard's own. A script sends none and is let through, while "null", which
  // browsers send for pages of no origin, is refused. The last case gets 400 and not 403: it
  // reached pairing, which missed its members.
  const Case cases[] = {
      {"the page, asked directly", "GET", "/", {}, 200},
      {"the page by another name",
       "GET",
       "/",
       {{"Host", "evil.example:" + std::to_string(port_)}},
       403},
      {"the data by another name", "GET", "/page/data", {{"Host", "evil.example"}}, 403},
      {"the control by another name", "GET", "/control/state", {{"Host", "evil.example"}}, 403},
      {"localhost", "GET", "/page/data", {{"Host", "localhost:" + std::to_string(port_)}}, 200},
      {"[::1]", "GET", "/page/data", {{"Host", "[::1]:" + std::to_string(port_)}}, 200},
      {"a code for the page itself", "POST", "/control/codes", {{"Origin", "http://" + own}}, 200},
      {"a code for another site",
       "POST",
       "/control/codes",
       {{"Origin", "http://evil.example"}},
       403},
      {"a code for a page of no origin", "POST", "/control/codes", {{"Origin", "null"}}, 403},
      {"a code for a script", "POST", "/control/codes", {}, 200},
      {"the agent's endpoints are the agent's",
       "POST",
       "/api/agents/pair",
       {{"Host", "evil.example"}, {"Origin", "http://evil.example"}},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Headers h = c.headers;
    // Declared as JSON in each case, so a refusal can't be the 415 for a wrong content type.
    h.push_back({"Content-Type", "application/json"});
    auto res = raw(c.method, c.path, c.method == "POST" ? "{}" : "", h);
    EXPECT_EQ(res.status, c.status) << res.body;
  }
  // Only the two codes allowed were made.
  EXPECT_EQ(control("GET", "/state")["codes"], 2);
}

// Reports that arrive out of order (a cancelled "running" one after the "stopping" one
// sent at the same second) don't take the PC back: only a newer sentAt changes its state.
TEST_F(DevdashServer, OnlyANewerReportChangesThePCsState) {
  auto paired = pair();
  struct Step {
    std::string sentAt;
    report::State state;
    std::string want;
  };
  // Within the same second "stopping" counts for more: in the third step "running" can't replace
  // it, while in the sixth it replaces "running". The fourth step is older altogether and changes
  // nothing.
  const Step steps[] = {
      {"2024-06-01T19:34:56Z", report::State::Running, "running"},
      {"2024-06-01T19:34:57Z", report::State::Stopping, "stopping"},
      {"2024-06-01T19:34:57Z", report::State::Running, "stopping"},
      {"2024-06-01T19:34:50Z", report::State::Running, "stopping"},
      {"2024-06-01T19:35:07Z", report::State::Running, "running"},
      // The agent's last report, in the second of the one before it.
      {"2024-06-01T19:35:07Z", report::State::Stopping, "stopping"},
  };
  std::string pc = "/pcs/" + std::to_string(pcID("studio-pc"));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    report::Report r = sampleReport();
    r.sentAt = steps[i].sentAt;
    r.state = steps[i].state;
    // A report in another state than "running" is sent without these two sections.
    if (r.state != report::State::Running) {
      r.ollama.reset();
      r.comfy.reset();
    }
    auto sent = send(paired.token, r);
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    Json got = control("GET", pc);
    EXPECT_EQ(got["lastState"], steps[i].want);
    // Late reports are kept and counted like the rest; it is just the PC's state they leave alone.
    EXPECT_EQ(got["reports"], static_cast<int>(i + 1));
  }
}

TEST_F(DevdashServer, KeepsOnlyTheNewestReports) {
  restart(Options{.keepReports = 3});
  auto paired = pair();
  for (int i = 0; i < 5; ++i) {
    report::Report r = sampleReport();
    // Numbers the reports from 0 to 4, so the ones kept can be told apart.
    r.host.uptimeSeconds = i;
    ASSERT_TRUE(send(paired.token, r).has_value());
  }
  std::string pc = "/pcs/" + std::to_string(pcID("studio-pc"));
  Json kept = control("GET", pc + "/reports");
  ASSERT_EQ(kept.size(), 3u);
  // Newest first: index 0 holds report 4 and index 2 holds report 2, while 0 and 1 have been
  // dropped.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kept[i]["report"]["host"]["uptimeSeconds"], 4 - i);
  EXPECT_EQ(control("GET", pc + "/reports?limit=1").size(), 1u);
  // The count is of reports accepted, not of those still kept.
  EXPECT_EQ(control("GET", pc)["reports"], 5);
  EXPECT_EQ(control("GET", pc + "/report")["report"]["host"]["uptimeSeconds"], 4);
}

// The file holds digests of the secrets only: neither a token nor a code in the clear.
TEST_F(DevdashServer, KeepsNoSecretInTheClear) {
  // One code gets used and the other stays waiting, as the store might treat the two differently.
  std::string code = newCode();
  std::string waiting = newCode();
  auto paired = client().Pair(base::StopSignal(), code, "studio-pc", kVersion);
  ASSERT_TRUE(paired.has_value());
  ASSERT_TRUE(send(paired->token).has_value());
  std::string secret = paired->token.substr(paired->token.rfind('_') + 1);
  // Makes sure the whole secret is searched for, should the form of the token change.
  ASSERT_EQ(secret.size(), 64u);
  std::string everything;
  // Reads the whole folder, so that whatever the store writes beside the database is searched as
  // well.
  for (const auto& f : fs::directory_iterator(dir_.path)) {
    std::ifstream in(f.path(), std::ios::binary);
    everything += std::string(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(everything.find("studio-pc"), std::string::npos);  // the file was read
  EXPECT_EQ(everything.find(secret), std::string::npos);
  EXPECT_EQ(everything.find(code), std::string::npos);
  EXPECT_EQ(everything.find(waiting), std::string::npos);
  // The database can't be opened by other users of the machine, be it for reading or writing.
  EXPECT_EQ(fs::status(db()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST_F(DevdashServer, ShowsTheExchanges) {
  auto paired = pair();
  ASSERT_TRUE(send(paired.token).has_value());
  (void)post("{", paired.token);
  control("GET", "/state");
  Json log = control("GET", "/requests");
  // The pairing, the good report and the broken one. Making the code inside pair() was a control
  // request too.
  EXPECT_EQ(log["total"], 3);  // control requests are not counted
  ASSERT_EQ(log["requests"].size(), 3u);
  EXPECT_EQ(log["requests"][0]["path"], "/api/agents/pair");
  // Says whether the header was there, not what it held, so the log doesn't show tokens.
  EXPECT_EQ(log["requests"][0]["authorization"], false);
  EXPECT_EQ(log["requests"][0]["userAgent"], "vintrel-agent/0.3.0");
  EXPECT_EQ(log["requests"][1]["path"], "/api/agents/report");
  EXPECT_EQ(log["requests"][1]["status"], 200);
  EXPECT_EQ(log["requests"][1]["authorization"], true);
  EXPECT_EQ(log["requests"][2]["status"], 400);
  Json state = control("GET", "/state");
  EXPECT_EQ(state["pcs"].size(), 1u);
  EXPECT_EQ(state["requests"], 3);
}

TEST(DevdashListen, LoopbackOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::string host;
    int port;
  };
  // The whole 127 block and ::1 count as loopback, and "localhost" is turned into 127.0.0.1. An
  // IPv4 address mapped into IPv6 is refused even when it is loopback, and so are a missing host,
  // a missing port and ports out of range. Refused cases leave out host and port, which are then
  // not compared.
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"127.1.2.3:8080", true, "127.1.2.3", 8080},
      {"[::1]:0", true, "::1", 0},
      {"localhost:9", true, "127.0.0.1", 9},
      {"0.0.0.0:0", false},
      {"192.168.1.20:80", false},
      {"[::]:0", false},
      {"[::ffff:127.0.0.1]:0", false},
      {"example.com:80", false},
      {"127.0.0.1", false},
      {"127.0.0.1:70000", false},
      {"127.0.0.1:-1", false},
      {":80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto l = parseListen(c.text);
    // Stops the test on a mismatch, since the lines below read the value of `l`.
    ASSERT_EQ(l.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(l->host, c.host);
      EXPECT_EQ(l->port, c.port);
    }
  }
}

// The program itself: port 0 and a port file, a code from the command line, and a
// clean stop on SIGTERM.
class DevdashProgram : public ::testing::Test {
 protected:
  pid_t spawn(std::vector<std::string> args) {
    args.insert(args.begin(), VINTREL_DEVDASH_PATH);
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, so the list is complete before they are
    // taken and isn't changed until the program has been started.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (dir_.path / "out.txt").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Comes after the file was opened as descriptor 1, so errors land in the same file as the
    // output. The actions run in the order they were added.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    // argv[0] is also the path that is run: posix_spawn doesn't search PATH. It returns its error
    // number, so 0 means the program was started.
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // The exit status, or -1 if the program has not ended within the time.
  int waitExit(pid_t pid, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // A death by signal gives 128 plus its number, as shells do: SIGTERM, 15, would be 143 and
        // can't pass for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    // Collects the killed program, so that it doesn't remain as a zombie.
    waitpid(pid, nullptr, 0);
    return -1;
  }

  std::string output() {
    std::ifstream in(dir_.path / "out.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
};

TEST_F(DevdashProgram, ServesUntilTerminated) {
  fs::path portFile = dir_.path / "port";
  pid_t pid = spawn({"--listen", "127.0.0.1:0", "--db", (dir_.path / "d.db").string(),
                     "--port-file", portFile.string(), "--code", "TEST-2345", "--interval", "7"});
  int port = 0;
  // Tries for 5 s or more. While the file is missing or still empty the read fails and the port
  // stays 0, which is what the loop goes by.
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::ifstream in(portFile);
    in >> port;
    if (port == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(port, 0) << output();
  // The slash at the end is there on purpose of the check: the client has to join it with its
  // paths without harm.
  auto c = dashboard::New("http://127.0.0.1:" + std::to_string(port) + "/", kVersion);
  auto paired = c.Pair(base::StopSignal().withTimeout(10s), "TEST-2345", "studio-pc", kVersion);
  ASSERT_TRUE(paired.has_value()) << paired.error().text();
  EXPECT_EQ(paired->intervalSeconds, 7);
  dashboard::ReportResponse answer;
  ASSERT_TRUE(c.post(base::StopSignal().withTimeout(10s), dashboard::kReportPath, paired->token,
                     sampleReport(), answer)
                  .has_value());
  kill(pid, SIGTERM);
  // A program that didn't handle SIGTERM would give 143 here.
  EXPECT_EQ(waitExit(pid, 10s), 0);
  // Read after the exit, when the program has nothing more to write.
  std::string out = output();
  EXPECT_NE(out.find("Pairing code: TEST-2345."), std::string::npos) << out;
  EXPECT_NE(out.find("POST /api/agents/report 200"), std::string::npos) << out;
  EXPECT_NE(out.find("Stopping."), std::string::npos) << out;
}

TEST_F(DevdashProgram, RefusesToListenBeyondLoopback) {
  pid_t pid = spawn({"--listen", "0.0.0.0:0", "--db", (dir_.path / "d.db").string()});
  EXPECT_EQ(waitExit(pid, 10s), 2);
  EXPECT_NE(output().find("error: devdash listens only on a loopback address, not \"0.0.0.0\""),
            std::string::npos)
      << output();
  // The address is refused before the database is opened, so a refused start leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(dir_.path / "d.db"));
}

}  // namespace
}  // namespace vintrel::devdash
