#include "internal/dashboard/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/json.h"
#include "internal/net/http.h"
#include "internal/report/report.h"
#include "tests/support/http_server.h"

namespace vintrel::dashboard {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::HTTPServer;
using test::ReceivedRequest;

// A request whose compact JSON is exactly `size` bytes: {"s":"xxx..."}.
struct Sized {
  std::string s;
  explicit Sized(std::size_t size) : s(size - 8, 'x') {}
  static void jsonFields(auto& self, auto&& field) { field("s", self.s); }
};

// One canned answer per test case.
struct Answer {
  int status;
  std::string body;
  test::HeaderList headers = {};
};

HTTPServer answering(const Answer& a) {
  return HTTPServer(
      [a](const ReceivedRequest&, Connection& c) { c.respond(a.status, a.body, a.headers); });
}

TEST(Post, OutcomesByStatus) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<std::string> error;  // absent: success
    int dashboardStatus = 0;           // the Error's status, when it is one
    std::int64_t interval = 0;
  };
  const std::string notDashboard =
      "that address answered, but not as the dashboard: is it the right one?";
  const Case cases[] = {
      {"success", {200, R"({"ok":true,"intervalSeconds":30,"extra":[1,2]})"}, {}, 0, 30},
      {"names in other case", {200, R"({"INTERVALSECONDS":12})"}, {}, 0, 12},
      {"empty object", {200, "{}"}, {}, 0, 0},
      {"null", {200, "null"}, {}, 0, 0},
      {"empty body", {200, ""}, notDashboard},
      {"html", {200, "<!doctype html><html><body>Welcome</body></html>"}, notDashboard},
      {"another shape", {200, R"({"intervalSeconds":"soon"})"}, notDashboard},
      {"a list", {200, "[1,2,3]"}, notDashboard},
      {"fraction", {200, R"({"intervalSeconds":1.5})"}, notDashboard},
      {"201 is not success",
       {201, R"({"ok":true,"intervalSeconds":30})"},
       "the dashboard answered 201: Created",
       201},
      {"message and issues",
       {400, R"({"error":"invalid report","issues":["a","b"]})"},
       "the dashboard answered 400: invalid report (a; b)",
       400},
      {"issues without message",
       {422, R"({"error":"","issues":["gpus: too many"]})"},
       "the dashboard answered 422: Unprocessable Entity (gpus: too many)",
       422},
      {"not JSON",
       {502, "<html>upstream down</html>"},
       "the dashboard answered 502: Bad Gateway",
       502},
      {"wrong shape keeps nothing",
       {400, R"({"error":"x","issues":"a"})"},
       "the dashboard answered 400: Bad Request",
       400},
      {"no standard phrase", {499, ""}, "the dashboard answered 499: ", 499},
      {"paused", {423, R"({"error":"paused"})"}, "the dashboard answered 423: paused", 423},
      {"moved",
       {301, "", {{"Location", "https://elsewhere.example.com/api/agents/report"}}},
       "the dashboard sent the agent to https://elsewhere.example.com/api/agents/report: pair "
       "it with that address instead"},
      {"permanent redirect",
       {308, "", {{"Location", "/new"}}},
       "the dashboard sent the agent to /new: pair it with that address instead"},
      {"redirect to an address with a password",
       {302, "", {{"Location", "https://u:s3cret@elsewhere.example.com/"}}},
       "the dashboard sent the agent to https://u:xxxxx@elsewhere.example.com/: pair it with "
       "that address instead"},
      {"redirect without location",
       {302, ""},
       "the dashboard sent the agent to : pair it with that address instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server = answering(c.answer);
    Client client = New(server.url(), "0.3.0");
    ReportResponse got;
    auto r = client.post(base::StopSignal(), kReportPath, "tok", Sized(20), got);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(got.intervalSeconds, c.interval);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.error);
      const Error* refusal = r.error().as<Error>();
      if (c.dashboardStatus != 0) {
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->Status, c.dashboardStatus);
      } else {
        EXPECT_EQ(refusal, nullptr);
      }
    }
    // Redirects are never followed: the dashboard saw exactly one request.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(Post, RefusalKeepsMessageAndIssuesAndIsFoundThroughWrapping) {
  HTTPServer server = answering({400, R"({"error":"invalid report","issues":["a","b"]})"});
  ReportResponse got;
  auto r = New(server.url(), "0.3.0").post(base::StopSignal(), kReportPath, "t", Sized(20), got);
  ASSERT_FALSE(r);
  base::Error wrapped = base::wrap("couldn't reach the dashboard", r.error());
  const Error* e = wrapped.as<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "invalid report");
  EXPECT_EQ(e->Issues, (std::vector<std::string>{"a", "b"}));
}

TEST(Post, SendsTheProtocolsHeadersAndOneSlashBeforeTheApi) {
  HTTPServer server = answering({200, "{}"});
  Client client = New(server.url() + "///", "0.3.0");
  EXPECT_EQ(client.Base, server.url());
  ReportResponse got;
  ASSERT_TRUE(client.post(base::StopSignal(), kReportPath, "s3cret", Sized(20), got));
  ASSERT_TRUE(client.post(base::StopSignal(), kReportPath, "", Sized(20), got));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/agents/report");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("User-Agent"), "vintrel-agent/0.3.0");
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
    EXPECT_EQ(req.body, R"({"s":"xxxxxxxxxxxx"})");
  }
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer s3cret");
  // An empty token sends no Authorization header at all.
  EXPECT_EQ(reqs[1].count("Authorization"), 0);
}

TEST(Post, BodyLimitIsCheckedBeforeAnythingIsSent) {
  HTTPServer server = answering({200, "{}"});
  Client client = New(server.url(), "0.3.0");
  ReportResponse got;
  auto over = client.post(base::StopSignal(), kReportPath, "t", Sized(65537), got);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "the report is 65537 bytes, more than the dashboard takes");
  EXPECT_EQ(server.connections(), 0);
  auto at = client.post(base::StopSignal(), kReportPath, "t", Sized(65536), got);
  ASSERT_TRUE(at) << at.error().text();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body.size(), 65536u);
}

// A request that can't be written as JSON.
struct Unwritable {
  double d = std::numeric_limits<double>::quiet_NaN();
  static void jsonFields(auto& self, auto&& field) { field("d", self.d); }
};

TEST(Post, UnwritableRequestFailsBeforeSending) {
  HTTPServer server = answering({200, "{}"});
  ReportResponse got;
  auto r = New(server.url(), "0.3.0").post(base::StopSignal(), kReportPath, "t", Unwritable{}, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(server.connections(), 0);
}

TEST(Post, ReadsNoMoreThanTheLimitOfAHugeAnswer) {
  // A 200 answer that claims 10 MB, sends 70000 bytes of a JSON list and then says
  // nothing more: the client stops at the limit instead of waiting for the rest.
  HTTPServer server([](const ReceivedRequest&, Connection& c) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n[";
    if (!c.send(head)) return;
    if (!c.send(std::string(70000, ' '))) return;
    c.stall();
  });
  // Waiting for the rest would end in the 10 s time-out instead of this error.
  ReportResponse got;
  auto r = New(server.url(), "0.3.0").post(base::StopSignal(), kReportPath, "t", Sized(20), got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "that address answered, but not as the dashboard: is it the right one?");
}

TEST(Post, AnswerCutAtTheLimitIsNotADashboard) {
  const std::string answer = R"({"intervalSeconds":7})";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"cut inside a text", R"({"intervalSeconds":7,"pad":")" + std::string(70000, 'p') + "\"}"},
      // The first 65536 bytes alone read as a whole answer; the rest is never seen.
      {"valid start, more after it", answer + std::string(kMaxBody, ' ') + "garbage"},
      {"valid JSON, only longer than the limit", answer + std::string(kMaxBody, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server = answering({200, c.body});
    ReportResponse got;
    auto r = New(server.url(), "0.3.0").post(base::StopSignal(), kReportPath, "t", Sized(20), got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "that address answered, but not as the dashboard: is it the right one?");
  }
  // Exactly at the limit is read whole.
  HTTPServer server = answering({200, answer + std::string(kMaxBody - answer.size(), ' ')});
  ReportResponse got;
  auto r = New(server.url(), "0.3.0").post(base::StopSignal(), kReportPath, "t", Sized(20), got);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got.intervalSeconds, 7);
}

TEST(Post, TransportFailuresComeBackUnchanged) {
  test::RefusingPort refusing;
  ReportResponse got;
  auto refused =
      New(refusing.url(), "0.3.0").post(base::StopSignal(), kReportPath, "t", Sized(20), got);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error().text();
  EXPECT_EQ(refused.error().as<Error>(), nullptr);

  auto malformed = New("http://exa mple.com", "0.3.0")
                       .post(base::StopSignal(), kReportPath, "t", Sized(20), got);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().as<Error>(), nullptr);
}

TEST(Post, SlowAnswersEndWithinTheTimeLimit) {
  // The dashboard's limit is 10 s; a shorter one keeps the test quick and shows the
  // same rule: a server that stalls or trickles ends as a time-out, not a hang.
  struct Case {
    const char* name;
    HTTPServer::Handler handler;
  };
  const Case cases[] = {
      {"never answers", [](const ReceivedRequest&, Connection& c) { c.stall(); }},
      {"trickles the body",
       [](const ReceivedRequest&, Connection& c) {
         if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
         c.trickle(std::string(1000, ' '), 1, 50ms);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPServer server(c.handler);
    net::Settings s = httpSettings();
    s.total = 300ms;
    Client client = New(server.url(), "0.3.0");
    client.HTTP = std::make_shared<const net::Client>(s);
    ReportResponse got;
    auto r = client.post(base::StopSignal(), kReportPath, "t", Sized(20), got);
    ASSERT_FALSE(r);
    EXPECT_TRUE(net::isTimeout(r.error())) << r.error().text();
    EXPECT_EQ(r.error().as<Error>(), nullptr);
  }
}

TEST(Post, CallersSignalEndsTheExchange) {
  HTTPServer server([](const ReceivedRequest&, Connection& c) { c.stall(); });
  base::StopSignal stop;
  std::thread canceller([&] {
    server.waitForRequests(1, 30s);
    stop.cancel();
  });
  ReportResponse got;
  auto r = New(server.url(), "0.3.0").post(stop, kReportPath, "t", Sized(20), got);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::errCancelled)) << r.error().text();
}

TEST(Post, SendsABoundedReportAsItsCompactJSON) {
  HTTPServer server = answering({200, R"({"ok":true,"intervalSeconds":60})"});
  report::Report r;
  r.sentAt = "2024-06-01T19:34:56Z";
  r.agent.version = "0.3.0";
  r.host.hostname = "pc <one> & two";
  r.host.cpuPercent = 250.0;  // nonsense that Bound drops
  r.gpus.resize(20);          // more than the dashboard takes
  report::Bound(r);
  auto want = base::json::encode(r);
  ASSERT_TRUE(want) << want.error().text();
  ReportResponse got;
  auto sent = New(server.url(), "0.3.0").post(base::StopSignal(), kReportPath, "tok", r, got);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(got.intervalSeconds, 60);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, *want);
  EXPECT_NE(want->find(R"("hostname":"pc \u003cone\u003e \u0026 two")"), std::string::npos);
  EXPECT_NE(want->find(R"("cpuPercent":null)"), std::string::npos);
}

TEST(Pair, TradesTheCodeForAToken) {
  HTTPServer server = answering(
      {200, R"({"token":"tok-1","name":"Studio PC","reportPath":"/r","intervalSeconds":15})"});
  auto r = New(server.url(), "0.3.0").Pair(base::StopSignal(), "ABCD-1234", "pc<1>&", "0.3.0");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->token, "tok-1");
  EXPECT_EQ(r->name, "Studio PC");
  EXPECT_EQ(r->reportPath, "/r");
  EXPECT_EQ(r->intervalSeconds, 15);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/agents/pair");
  EXPECT_EQ(reqs[0].count("Authorization"), 0);
  EXPECT_EQ(reqs[0].body,
            R"({"agentVersion":"0.3.0","code":"ABCD-1234","hostname":"pc\u003c1\u003e\u0026"})");
}

TEST(Pair, FailsWithoutAToken) {
  const std::string bodies[] = {"{}", "null", R"({"token":"","name":"x"})", R"({"TOKEN":null})"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    HTTPServer server = answering({200, body});
    auto r = New(server.url(), "0.3.0").Pair(base::StopSignal(), "ABCD-1234", "pc", "0.3.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the dashboard didn't send a token");
  }
}

TEST(Pair, RefusalIsTheDashboardsError) {
  HTTPServer server = answering({400, R"({"error":"unknown or expired code"})"});
  auto r = New(server.url(), "0.3.0").Pair(base::StopSignal(), "ABCD-1234", "pc", "0.3.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the dashboard answered 400: unknown or expired code");
  ASSERT_NE(r.error().as<Error>(), nullptr);
}

}  // namespace
}  // namespace vintrel::dashboard
