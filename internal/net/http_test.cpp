// Behaviour of the HTTP client against the loopback test server. The same tests run
// natively (libcurl) and under Wine (WinHTTP).
#include "internal/net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/env.h"
#include "tests/support/env.h"
#include "tests/support/http_server.h"

namespace vintrel::net {
// The client is built on base's errors, stop signal and text helpers throughout.
using namespace base;

// Whether the backend notices a connection closed (not reset) inside the answer's head
// (defined beside the backend's own tests).
extern const bool kBackendSeesHeadsCutByAClose;
// Whether the backend tells a connection reset before the answer from one closed.
extern const bool kBackendTellsResetsFromCloses;
// Whether the backend reads past informational (1xx) answers to the real one.
extern const bool kBackendSkipsInformationalAnswers;

namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::HTTPServer;
using test::ReceivedRequest;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Short limits keep the suite quick; the servers stall far longer than any of them, so
// a client that ignores a limit shows up as an exchange that outlives kStall.
constexpr auto kShort = 300ms;
constexpr auto kStall = 30s;
constexpr auto kWellBefore = 20s;

// "/<n>": the test servers pick their case by number.
std::string at(std::size_t n) {
  std::string p = "/";
  p += std::to_string(n);
  return p;
}

Request get(std::string url) { return Request{"GET", std::move(url), {}, {}}; }

Settings direct() {
  Settings s;
  s.proxy = Proxy::None;
  return s;
}

// Runs `fn` and says how long it took.
template <class Fn>
Clock::duration timed(Fn&& fn) {
  auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

TEST(HTTPClient, StatusCodesAndReasonPhrases) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
  };
  const Case cases[] = {
      {200, "OK", "fine"},
      {201, "Created", "{}"},
      {204, "No Content", ""},
      {299, "Quite Unusual", "x"},
      {404, "Not Found", "no such thing"},
      {418, "I'm a teapot", "short and stout"},
      {500, "Internal Server Error", "oops"},
      {502, "Bad Gateway", "<html>"},
      {599, "", "nameless"},
  };
  HTTPServer server([&](const ReceivedRequest& r, Connection& c) {
    const Case& k = cases[std::stoi(r.target.substr(1))];
    c.respondWithReason(k.status, k.reason, k.body);
  });
  Client client(direct());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.status);
    auto r = client.send(StopSignal(), get(server.url(at(i))), 1024);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->reason, k.reason);
    EXPECT_EQ(r->body, k.body);
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->url, server.url(at(i)));
  }
}

TEST(HTTPClient, HeadersAndBodiesBothWays) {
  HTTPServer server([](const ReceivedRequest& r, Connection& c) {
    c.respond(200, "method=" + r.method + " body=" + r.body,
              {{"X-Echo-Length", std::to_string(r.body.size())},
               {"X-Twice", "first"},
               {"x-twice", "second"},
               {"Content-Type", "text/plain; charset=utf-8"}});
  });
  Client client(direct());
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {
      {"GET", ""}, {"POST", R"({"a":1})"}, {"POST", ""}, {"PUT", "put"}, {"DELETE", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.body);
    Request req{k.method, server.url("/api/thing?x=1&y=%20"), {}, k.body};
    req.set("Authorization", "Bearer secret-token");
    req.set("User-Agent", "vintrel-agent/0.3.0");
    req.set("X-Custom", "a value with  spaces");
    if (!k.body.empty()) req.set("Content-Type", "application/json");
    std::size_t before = server.requests().size();
    auto r = client.send(StopSignal(), req, 4096);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "method=" + k.method + " body=" + k.body);
    EXPECT_EQ(r->header("x-echo-length"), std::to_string(k.body.size()));
    EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain; charset=utf-8");
    std::vector<std::string> twice;
    for (const auto& h : r->headers) {
      if (h.name == "X-Twice" || h.name == "x-twice") twice.push_back(h.value);
    }
    EXPECT_THAT(twice, ::testing::ElementsAre("first", "second"));

    auto got = server.requests();
    ASSERT_EQ(got.size(), before + 1);
    const ReceivedRequest& s = got.back();
    EXPECT_EQ(s.method, k.method);
    EXPECT_EQ(s.target, "/api/thing?x=1&y=%20");
    EXPECT_EQ(s.body, k.body);
    EXPECT_EQ(s.header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(s.header("User-Agent"), "vintrel-agent/0.3.0");
    EXPECT_EQ(s.header("X-Custom"), "a value with  spaces");
    EXPECT_EQ(s.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(s.count("Authorization"), 1);
    // Nothing the caller did not ask for: no cookies, no compression, no form type,
    // no "Expect: 100-continue" round trip.
    EXPECT_FALSE(s.header("Cookie"));
    EXPECT_FALSE(s.header("Accept-Encoding"));
    EXPECT_FALSE(s.header("Expect"));
    if (k.body.empty()) {
      EXPECT_FALSE(s.header("Content-Type"));
    } else {
      EXPECT_EQ(s.header("Content-Length"), std::to_string(k.body.size()));
    }
  }
}

// The bytes of an answer's head come back as they were sent, whatever they are:
// neither backend may decode or re-encode them.
TEST(HTTPClient, HeadBytesComeBackAsSent) {
  HTTPServer server([](const ReceivedRequest& r, Connection& c) {
    if (r.target == "/head") {
      c.send(
          "HTTP/1.1 200 Tr\xC3\xA8s bien\r\n"
          "X-Name: caf\xC3\xA9\r\n"
          "X-Latin: caf\xE9\r\n"
          "Content-Length: 2\r\n\r\nok");
    } else if (r.target == "/go") {
      // A raw UTF-8 Location, as some servers send it.
      c.send("HTTP/1.1 302 Found\r\nLocation: /caf\xC3\xA9\r\nContent-Length: 0\r\n\r\n");
    } else {
      c.respond(200, "at " + r.target);
    }
  });
  Settings s = direct();
  s.redirect = [](const Request&, const std::vector<Request>&) -> std::optional<Error> {
    return std::nullopt;
  };
  Client client(s);

  auto r = client.send(StopSignal(), get(server.url("/head")), 100);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->reason, "Tr\xC3\xA8s bien");
  EXPECT_EQ(r->header("X-Name").value_or(""), "caf\xC3\xA9");
  EXPECT_EQ(r->header("X-Latin").value_or(""), "caf\xE9");

  auto moved = client.send(StopSignal(), get(server.url("/go")), 100);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->body, "at /caf%C3%A9");
  EXPECT_EQ(moved->url, server.url("/caf%C3%A9"));
}

// An IPv6 literal goes out in brackets, as the Host header must carry it.
TEST(HTTPClient, IPv6Literal) {
  HTTPServer server(
      [](const ReceivedRequest& r, Connection& c) {
        c.respond(200, "host " + r.header("Host").value_or("none"));
      },
      test::Loopback::IPv6);
  if (!server.listening()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  Client client(direct());
  auto r = client.send(StopSignal(), get(server.url("/v6")), 100);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "host [::1]:" + std::to_string(server.port()));
  EXPECT_EQ(r->url, server.url("/v6"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v6");
}

TEST(HTTPClient, BodiesAtAndOverTheLimit) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t limit;
    bool chunked;
  };
  const Case cases[] = {
      {"empty", 0, 0, false},
      {"empty with room", 0, 10, false},
      {"exactly the limit", 10, 10, false},
      {"one past", 11, 10, false},
      {"limit zero", 5, 0, false},
      {"64 KiB of 1 MiB", 1 << 20, 65536, false},
      {"exactly 64 KiB", 65536, 65536, false},
      {"chunked, exactly", 5000, 5000, true},
      {"chunked, over", 5001, 5000, true},
  };
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  HTTPServer server([&](const ReceivedRequest& r, Connection& c) {
    const Case& k = cases[std::stoi(r.target.substr(1))];
    std::string_view body(big.data(), k.size);
    if (!k.chunked) {
      c.respond(200, body);
      return;
    }
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      std::size_t n = std::min<std::size_t>(1000, body.size() - at);
      char len[16];
      std::snprintf(len, sizeof len, "%zx\r\n", n);
      out += len;
      out += body.substr(at, n);
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    c.send(out);
  });
  Client client(direct());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    auto r = client.send(StopSignal(), get(server.url(at(i))), k.limit);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->truncated, k.size > k.limit);
    EXPECT_EQ(r->body, big.substr(0, std::min(k.size, k.limit)));
  }
  // After a body was cut short the client still works (on a fresh connection).
  auto again = client.send(StopSignal(), get(server.url("/2")), 100);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->body, big.substr(0, 10));
}

TEST(HTTPClient, LimitCanDependOnTheStatus) {
  HTTPServer server([](const ReceivedRequest& r, Connection& c) {
    c.respond(r.target == "/ok" ? 200 : 500, std::string(1000, 'b'));
  });
  Client client(direct());
  BodyLimit limit([](int status) -> std::size_t { return status == 200 ? 100000 : 10; });
  auto ok = client.send(StopSignal(), get(server.url("/ok")), limit);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->body.size(), 1000u);
  EXPECT_FALSE(ok->truncated);
  auto bad = client.send(StopSignal(), get(server.url("/bad")), limit);
  ASSERT_TRUE(bad.has_value()) << bad.error().text();
  EXPECT_EQ(bad->body, std::string(10, 'b'));
  EXPECT_TRUE(bad->truncated);
}

TEST(HTTPClient, SequentialRequestsReuseTheConnection) {
  HTTPServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, "same"); });
  Client client(direct());
  for (int i = 0; i < 5; ++i) {
    auto r = client.send(StopSignal(), get(server.url("/")), 100);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(HTTPClient, RedirectsAreNotFollowedWithoutAPolicy) {
  HTTPServer server([](const ReceivedRequest& r, Connection& c) {
    int status = std::stoi(r.target.substr(1));
    c.respond(status, "moved", {{"Location", "/elsewhere"}});
  });
  Client client(direct());
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    Request req{"POST", server.url(at(status)), {}, "{}"};
    auto r = client.send(StopSignal(), req, 100);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->header("Location"), "/elsewhere");
    EXPECT_EQ(r->body, "moved");
  }
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/elsewhere");
}

class Redirects : public ::testing::Test {
 protected:
  // "/to/<status>?<location>" answers <status> with that Location; "/final" answers with
  // what it received.
  static void handle(const ReceivedRequest& r, Connection& c) {
    if (r.target.starts_with("/to/") && std::isdigit(static_cast<unsigned char>(r.target[4]))) {
      std::size_t q = r.target.find('?');
      c.respond(std::stoi(r.target.substr(4, q - 4)), "redirect body",
                {{"Location", r.target.substr(q + 1)}});
      return;
    }
    c.respond(200, r.method + " " + r.target + " [" + r.body +
                       "] auth=" + r.header("Authorization").value_or("none"));
  }
  HTTPServer a_{handle};
  HTTPServer b_{handle};
  std::vector<std::vector<Request>> seen_;
  Settings following() {
    Settings s = direct();
    s.redirect = [this](const Request&, const std::vector<Request>& via) -> std::optional<Error> {
      seen_.push_back(via);
      return std::nullopt;
    };
    return s;
  }
  Request post(std::string url) {
    Request r{"POST", std::move(url), {}, "payload"};
    r.set("Authorization", "Bearer t");
    r.set("Content-Type", "application/json");
    return r;
  }
};

TEST_F(Redirects, FollowedWithAPolicy) {
  Client client(following());
  struct Case {
    std::string start;
    std::string want;
  };
  const std::string bFinal = b_.url("/final");
  const Case cases[] = {
      {"/to/302?/final", "GET /final [] auth=Bearer t"},
      {"/to/301?/final", "GET /final [] auth=Bearer t"},
      {"/to/303?/final", "GET /final [] auth=Bearer t"},
      {"/to/307?/final", "POST /final [payload] auth=Bearer t"},
      {"/to/308?/final?x=1", "POST /final?x=1 [payload] auth=Bearer t"},
      {"/to/302?final", "GET /to/final [] auth=Bearer t"},
      {"/to/302?./sub/../final?q", "GET /to/final?q [] auth=Bearer t"},
      // Another port is another host: the token stays behind.
      {"/to/307?" + bFinal, "POST /final [payload] auth=none"},
      {"/to/302?/to/307?/final", "GET /final [] auth=Bearer t"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.start);
    seen_.clear();
    auto r = client.send(StopSignal(), post(a_.url(k.start)), 1000);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.want);
    EXPECT_THAT(r->url, HasSubstr("/final"));
    ASSERT_FALSE(seen_.empty());
    // The policy sees the caller's own request first.
    EXPECT_EQ(seen_[0].size(), 1u);
    EXPECT_EQ(seen_[0][0].url, a_.url(k.start));
    EXPECT_EQ(seen_[0][0].method, "POST");
  }
}

TEST_F(Redirects, PolicyCanStopOrRefuse) {
  const Error refusal("refused a redirect away from the release's host");
  std::vector<std::string> nextURLs;
  Settings s = direct();
  s.redirect = [&](const Request& next, const std::vector<Request>& via) -> std::optional<Error> {
    nextURLs.push_back(next.url);
    if (via.size() >= 2) return refusal;
    if (next.url.find("stop") != std::string::npos) return errUseLastResponse;
    return std::nullopt;
  };
  Client client(s);

  auto last = client.send(StopSignal(), get(a_.url("/to/302?/stop")), 1000);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_EQ(last->status, 302);
  EXPECT_EQ(last->header("Location"), "/stop");
  EXPECT_EQ(last->body, "redirect body");
  EXPECT_EQ(nextURLs.back(), a_.url("/stop"));

  auto refused = client.send(StopSignal(), get(a_.url("/to/302?/to/302?/final")), 1000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(refusal));
  EXPECT_THAT(refused.error().text(), HasSubstr("refused a redirect away from the release's host"));
  ASSERT_NE(refused.error().as<RequestError>(), nullptr);
  EXPECT_EQ(refused.error().as<RequestError>()->url, a_.url("/final"));
  for (const auto& r : a_.requests()) EXPECT_NE(r.target, "/final");
}

TEST_F(Redirects, RedirectWithoutLocationIsTheAnswer) {
  HTTPServer server([](const ReceivedRequest&, Connection& c) { c.respond(302, "nowhere"); });
  Client client(following());
  auto r = client.send(StopSignal(), get(server.url("/")), 100);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(seen_.empty());
}

// A Location the client couldn't follow is still the policy's to judge first: a policy
// that keeps redirect answers gets this one too; one that follows gets the reason.
TEST_F(Redirects, AnUnusableLocationIsLeftToThePolicy) {
  struct Case {
    std::string location;
    std::string error;  // when followed
  };
  const Case cases[] = {
      {"file:///etc/passwd", R"(unsupported protocol scheme "file")"},
      {"gopher://127.0.0.1/", R"(unsupported protocol scheme "gopher")"},
      {"http://[::1/x", "missing ']' in host"},
      {"http:///x", "no host in the address"},
  };
  std::vector<std::string> asked;
  Settings keep = direct();
  keep.redirect = [&](const Request& next, const std::vector<Request>&) -> std::optional<Error> {
    asked.push_back(next.url);
    return errUseLastResponse;
  };
  Client keeping(keep);
  Client follows(following());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.location);
    asked.clear();
    auto kept = keeping.send(StopSignal(), get(a_.url("/to/302?" + k.location)), 1000);
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    EXPECT_EQ(kept->status, 302);
    EXPECT_EQ(kept->header("Location"), k.location);
    EXPECT_EQ(asked, std::vector<std::string>{k.location});

    seen_.clear();
    auto followed = follows.send(StopSignal(), get(a_.url("/to/302?" + k.location)), 1000);
    ASSERT_FALSE(followed.has_value());
    EXPECT_THAT(followed.error().text(), HasSubstr(k.error));
    EXPECT_EQ(seen_.size(), 1u);
  }
}

TEST(HTTPClient, ServerThatNeverAnswersHitsTheHeaderLimit) {
  HTTPServer server([](const ReceivedRequest&, Connection& c) { c.sleep(kStall); });
  Settings s = direct();
  s.responseHeader = kShort;
  Client client(s);
  Result<Response> r;
  auto took = timed([&] { r = client.send(StopSignal(), get(server.url("/slow")), 100); });
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(took, kWellBefore);
  EXPECT_TRUE(isTimeout(r.error()));
  ASSERT_NE(r.error().as<Timeout>(), nullptr);
  EXPECT_EQ(r.error().as<Timeout>()->kind, Timeout::Kind::Header);
  EXPECT_THAT(r.error().text(), HasSubstr("GET \"" + server.url("/slow") + "\": timed out"));
  EXPECT_FALSE(r.error().is(errDeadlineExceeded));
}

TEST(HTTPClient, TricklingBodyHitsTheTotalLimit) {
  HTTPServer server([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    c.trickle(std::string(1000, 't'), 1, 50ms);
  });
  Settings s = direct();
  s.total = kShort;
  s.responseHeader = kStall;
  Client client(s);
  Result<Response> r;
  auto took = timed([&] { r = client.send(StopSignal(), get(server.url("/")), 2000); });
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(took, kWellBefore);
  EXPECT_TRUE(isTimeout(r.error()));
  ASSERT_NE(r.error().as<Timeout>(), nullptr);
  EXPECT_EQ(r.error().as<Timeout>()->kind, Timeout::Kind::Total);
}

TEST(HTTPClient, ConnectionThatNeverCompletesHitsTheConnectLimit) {
  test::FullListener full;
  if (!full.ready()) GTEST_SKIP() << "this system completes every loopback connection";
  Settings s = direct();
  s.connect = kShort;
  Client client(s);
  Result<Response> r;
  auto took = timed([&] { r = client.send(StopSignal(), get(full.url("/")), 100); });
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(took, kWellBefore);
  ASSERT_NE(r.error().as<Timeout>(), nullptr) << r.error().text();
  EXPECT_EQ(r.error().as<Timeout>()->kind, Timeout::Kind::Connect);
}

TEST(HTTPClient, ConnectionClosedMidBodyIsAnError) {
  struct Case {
    std::string name;
    std::string raw;
    bool reset = false;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'h')},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" +
                      std::string(100, 'h') + "\r\n"},
      {"inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nhhhh"},
      {"nothing", ""},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-Len"},
      // A reset, unlike a close, throws away what the peer had not read yet.
      {"reset in the head", "HTTP/1.1 200 OK\r\nContent-Len", true},
      {"reset in the body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nhhhh", true},
  };
  HTTPServer server([&](const ReceivedRequest& r, Connection& c) {
    const Case& k = cases[std::stoi(r.target.substr(1))];
    c.send(k.raw);
    c.sleep(100ms);
    c.close(k.reset);
  });
  Client client(direct());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = client.send(StopSignal(), get(server.url(at(i))), 5000);
    if (!kBackendSeesHeadsCutByAClose && cases[i].name == "half a head") {
      // The backend takes the cut for the end of the head; it must not invent bytes.
      if (r) {
        EXPECT_EQ(r->body, "");
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << "status " << r->status << " body " << r->body.size();
    EXPECT_NE(r.error().as<RequestError>(), nullptr);
    EXPECT_FALSE(isTimeout(r.error()));
  }
}

// A server that sends more than its Content-Length (a stray line end is enough) and then
// keeps the connection open: the answer ends where its length says.
TEST(HTTPClient, BodyEndsAtItsContentLength) {
  HTTPServer server([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello\r\n");
    c.stall();
  });
  Settings s = direct();
  s.total = 5s;
  Client client(s);
  auto r = client.send(StopSignal(), get(server.url("/")), 100);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->truncated);
}

// Counts the server's connections that are open at once, and the most seen.
struct OpenConnections {
  std::mutex mu;
  int now = 0, most = 0;
  void opened() {
    std::lock_guard lock(mu);
    most = std::max(most, ++now);
  }
  void closed() {
    std::lock_guard lock(mu);
    --now;
  }
  int open() {
    std::lock_guard lock(mu);
    return now;
  }
};

// An exchange the client gives up on doesn't keep its connection: once the client's
// own limits are past, the server sees it closed.
TEST(HTTPClient, AServerThatNeverAnswersGetsItsConnectionBack) {
  OpenConnections open;
  HTTPServer server([&](const ReceivedRequest&, Connection& c) {
    open.opened();
    c.stall();
    open.closed();
  });
  Settings s = direct();
  s.responseHeader = kShort;
  s.total = 1s;
  Client client(s);
  auto r = client.send(StopSignal(), get(server.url("/")), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isTimeout(r.error())) << r.error().text();
  auto until = Clock::now() + kWellBefore;
  while (open.open() > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open.open(), 0) << "the connection is still open after " << kWellBefore.count() << " s";
}

// A server that sends header lines for ever: every exchange gives up at its limit, and
// the client doesn't pile up connections that go on reading.
TEST(HTTPClient, EndlessHeadsDontPileUp) {
  OpenConnections open;
  HTTPServer server([&](const ReceivedRequest&, Connection& c) {
    open.opened();
    if (c.send("HTTP/1.1 200 OK\r\n")) {
      while (c.send("X-Filler: and more of it\r\n") && c.sleep(5ms)) {
      }
    }
    open.closed();
  });
  Settings s = direct();
  s.responseHeader = kShort;
  s.total = kShort;
  Client client(s);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto r = client.send(StopSignal(), get(server.url("/")), 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(isTimeout(r.error())) << r.error().text();
  }
  EXPECT_LE(open.most, 2);
}

// Failures a user reads in the report or on the console, in plain words whichever
// backend met them.
TEST(HTTPClient, BrokenExchangesInPlainWords) {
  HTTPServer server([](const ReceivedRequest& r, Connection& c) {
    if (r.target == "/reset") c.close(true);
    c.sleep(kStall);
  });
  HTTPServer plain([](const ReceivedRequest&, Connection& c) { c.close(); });
  plain.setGreeting("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string plainAuthority = "127.0.0.1:" + std::to_string(plain.port());
  struct Case {
    std::string name;
    std::string url;
    std::optional<Duration> deadline;
    std::string text;
    std::string alternative = {};  // where the backend can't tell a reset from a close
  };
  const Case cases[] = {
      {"reset",
       server.url("/reset"),
       {},
       "the connection was reset",
       "the server closed the connection without answering"},
      {"https to an http server",
       "https://" + plainAuthority + "/x",
       {},
       "couldn't make a secure connection to " + plainAuthority + ": is the address http?"},
      {"the caller's deadline", server.url("/wait"), kShort, "timed out"},
  };
  Settings s = direct();
  s.total = kWellBefore;
  Client client(s);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StopSignal stop = k.deadline ? StopSignal().withTimeout(*k.deadline) : StopSignal();
    auto r = client.send(stop, get(k.url), 100);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().as<RequestError>(), nullptr);
    const std::string& inner = r.error().as<RequestError>()->inner.text();
    const bool either = !kBackendTellsResetsFromCloses && !k.alternative.empty();
    EXPECT_EQ(inner, either && inner != k.text ? k.alternative : k.text) << r.error().text();
  }
}

// Informational answers before the real one are skipped.
TEST(HTTPClient, InformationalAnswersAreSkipped) {
  HTTPServer server([](const ReceivedRequest&, Connection& c) {
    c.send(
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Real: yes\r\n\r\nok");
  });
  Client client(direct());
  auto r = client.send(StopSignal(), get(server.url("/")), 100);
  if (!kBackendSkipsInformationalAnswers) {
    // The backend can't read past them; it must not take one for the answer.
    EXPECT_FALSE(r.has_value()) << r->status;
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->header("X-Real"), "yes");
  EXPECT_EQ(r->header("Link"), std::nullopt);
}

TEST(HTTPClient, RefusedConnection) {
  test::RefusingPort port;
  Client client(direct());
  Request req{"POST", port.url("/api/agents/report"), {}, "{}"};
  auto r = client.send(StopSignal(), req, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("POST \"" + port.url("/api/agents/report") + "\": "));
  EXPECT_THAT(r.error().text(), HasSubstr("refused"));
  const RequestError* d = r.error().as<RequestError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->method, "POST");
  EXPECT_EQ(d->url, port.url("/api/agents/report"));
  EXPECT_THAT(d->inner.text(), HasSubstr("refused"));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), d->inner.text());
  EXPECT_FALSE(isTimeout(r.error()));
}

TEST(HTTPClient, BadAddressesFailBeforeAnythingIsSent) {
  Client client(direct());
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", R"(GET "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"127.0.0.1:8080/x", R"(GET "127.0.0.1:8080/x": )"},
      {"/api/agents/report", R"(GET "/api/agents/report": unsupported protocol scheme "")"},
      {"http:///x", R"(GET "http:///x": no host in the address)"},
      {"http://127.0.0.1:99999/x", R"(GET "http://127.0.0.1:99999/x": invalid port "99999")"},
      {"http://[::1/x", R"(GET "http://[::1/x": )"},
      // A password in the address never reaches the text, parsed or not.
      {"ftp://u:s3cret@127.0.0.1/x",
       R"(GET "ftp://u:xxxxx@127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"http://u:s3cret@[::1/x", R"(GET "http://u:xxxxx@[::1/x": missing ']' in host)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    auto r = client.send(StopSignal(), get(k.url), 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(k.error));
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("s3cret")));
    ASSERT_NE(r.error().as<RequestError>(), nullptr);
    EXPECT_EQ(r.error().as<RequestError>()->url, k.url);
  }
}

// Whatever ends an exchange, its error names the address without the password: the
// caller's own address, and one a redirect led to.
TEST(HTTPClient, ErrorsNeverShowAPassword) {
  test::RefusingPort refusing;
  const std::string refused =
      "http://user:s3cret@127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  HTTPServer server([&](const ReceivedRequest& r, Connection& c) {
    c.respond(302, "", {{"Location", r.target == "/away" ? refused : "http://u:p@[::1/x"}});
  });
  Settings s = direct();
  s.redirect = [](const Request&, const std::vector<Request>&) -> std::optional<Error> {
    return std::nullopt;
  };
  Client client(s);
  struct Case {
    std::string name;
    std::string url;
    std::string shown;   // the address the text names
    std::string record;  // RequestError::url
  };
  const Case cases[] = {
      {"refused", refused, "http://user:xxxxx@127.0.0.1:" + std::to_string(refusing.port()) + "/x",
       refused},
      {"refused after a redirect", server.url("/away"),
       "http://user:xxxxx@127.0.0.1:" + std::to_string(refusing.port()) + "/x", refused},
      {"redirect to a bad address", server.url("/bad"), server.url("/bad"), server.url("/bad")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = client.send(StopSignal(), get(k.url), 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("GET \"" + k.shown + "\": "));
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("u:p@")));
    ASSERT_NE(r.error().as<RequestError>(), nullptr);
    EXPECT_EQ(r.error().as<RequestError>()->url, k.record);
  }
}

// Cancelling from another thread, and the caller's deadline, end each phase promptly.
class Stopping : public ::testing::Test {
 protected:
  enum class Phase { Connecting, Waiting, Reading };
  static std::string name(Phase p) {
    switch (p) {
      case Phase::Connecting:
        return "connecting";
      case Phase::Waiting:
        return "waiting";
      case Phase::Reading:
        return "reading";
    }
    return "";
  }
  HTTPServer server_{[](const ReceivedRequest& r, Connection& c) {
    if (r.target == "/read") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes");
    }
    c.sleep(kStall);
  }};
  test::FullListener full_;

  std::optional<std::string> urlFor(Phase p) {
    switch (p) {
      case Phase::Connecting:
        if (!full_.ready()) return std::nullopt;
        return full_.url("/");
      case Phase::Waiting:
        return server_.url("/wait");
      case Phase::Reading:
        return server_.url("/read");
    }
    return std::nullopt;
  }
};

TEST_F(Stopping, CancelFromAnotherThread) {
  Client client(direct());
  for (Phase p : {Phase::Connecting, Phase::Waiting, Phase::Reading}) {
    SCOPED_TRACE(name(p));
    auto url = urlFor(p);
    if (!url) continue;
    StopSignal stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(kShort);
      stop.cancel();
    });
    Result<Response> r;
    auto took = timed([&] { r = client.send(stop, get(*url), 1 << 20); });
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(took, kWellBefore);
    EXPECT_TRUE(r.error().is(errCancelled)) << r.error().text();
    EXPECT_FALSE(isTimeout(r.error()));
    ASSERT_NE(r.error().as<RequestError>(), nullptr);
    EXPECT_TRUE(r.error().as<RequestError>()->inner.is(errCancelled));
  }
}

TEST_F(Stopping, CallersDeadline) {
  // The client's own limits are far away: the caller's deadline is what strikes.
  Settings s = direct();
  s.total = kStall;
  Client client(s);
  for (Phase p : {Phase::Connecting, Phase::Waiting, Phase::Reading}) {
    SCOPED_TRACE(name(p));
    auto url = urlFor(p);
    if (!url) continue;
    Result<Response> r;
    auto took =
        timed([&] { r = client.send(StopSignal().withTimeout(kShort), get(*url), 1 << 20); });
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(took, kWellBefore);
    EXPECT_TRUE(r.error().is(errDeadlineExceeded)) << r.error().text();
    EXPECT_TRUE(isTimeout(r.error()));
    EXPECT_EQ(r.error().as<Timeout>(), nullptr);
  }
}

// Giving up while the name is still being looked up. The test run makes the lookup of
// one name slow (tests/support/slow_lookup.c, preloaded under the name given in
// VINTREL_SLOW_LOOKUP): it answers 127.0.0.1 after 5 s. Every way of giving up must end
// the exchange at its own limit, not when the lookup is done, and leave the client fit
// for the next request.
TEST(SlowLookup, EveryWayOfGivingUpEndsAtItsLimit) {
  const auto name = lookupEnv("VINTREL_SLOW_LOOKUP");
  if (!name || name->empty()) {
    GTEST_SKIP() << "run through ctest, which preloads the slow lookup and names it in "
                    "VINTREL_SLOW_LOOKUP";
  }
  constexpr auto kLookup = 5s;  // the shim's wait
  HTTPServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, "here"); });
  const std::string slow = "http://" + *name + ":" + std::to_string(server.port()) + "/x";

  enum class Way { Cancel, Total, Connect, Deadline };
  struct Case {
    std::string name;
    Way way;
  };
  const Case cases[] = {
      {"cancel", Way::Cancel},
      {"total limit", Way::Total},
      {"connect limit", Way::Connect},
      {"caller's deadline", Way::Deadline},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Settings s = direct();
    if (k.way == Way::Total) s.total = kShort;
    if (k.way == Way::Connect) s.connect = kShort;
    Client client(s);
    StopSignal stop = k.way == Way::Deadline ? StopSignal().withTimeout(kShort) : StopSignal();
    std::thread canceller;
    if (k.way == Way::Cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(kShort);
        stop.cancel();
      });
    }
    Result<Response> r;
    auto took = timed([&] { r = client.send(stop, get(slow), 100); });
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.has_value()) << "the lookup ended before the limit: status " << r->status;
    // Well before the lookup could have ended.
    EXPECT_LT(took, kLookup / 2) << r.error().text();
    switch (k.way) {
      case Way::Cancel:
        EXPECT_TRUE(r.error().is(errCancelled)) << r.error().text();
        break;
      case Way::Total:
      case Way::Connect:
        ASSERT_NE(r.error().as<Timeout>(), nullptr) << r.error().text();
        EXPECT_EQ(r.error().as<Timeout>()->kind,
                  k.way == Way::Total ? Timeout::Kind::Total : Timeout::Kind::Connect);
        break;
      case Way::Deadline:
        EXPECT_TRUE(r.error().is(errDeadlineExceeded)) << r.error().text();
        break;
    }

    // The abandoned lookup leaves nothing behind that the next exchange would wait for.
    Result<Response> next;
    took = timed([&] { next = client.send(StopSignal(), get(server.url("/next")), 100); });
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(next->body, "here");
    EXPECT_LT(took, kLookup / 2);
  }

  // The premise: this backend's lookups do go through the slow one. Left alone, the
  // exchange reaches the server once the lookup is done.
  Client patient(direct());
  Result<Response> r;
  auto took = timed([&] { r = patient.send(StopSignal(), get(slow), 100); });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "here");
  EXPECT_GE(took, kLookup - 1s);
}

TEST_F(Stopping, AlreadyCancelledSendsNothing) {
  Client client(direct());
  StopSignal stop;
  stop.cancel();
  auto r = client.send(stop, get(server_.url("/wait")), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errCancelled));
  EXPECT_TRUE(server_.requests().empty());
}

TEST(HTTPClient, ConcurrentRequestsOnOneClient) {
  HTTPServer server([](const ReceivedRequest& r, Connection& c) {
    c.sleep(10ms);
    c.respond(200, "echo " + r.target);
  });
  Client client(direct());
  constexpr int kThreads = 8, kEach = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string target = at(t) + at(i);
        auto r = client.send(StopSignal(), get(server.url(target)), 100);
        if (r && r->status == 200 && r->body == "echo " + target) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(HTTPClient, ProxyFromTheEnvironmentIsUsed) {
  // The proxy is a loopback server; the address asked for is never contacted.
  HTTPServer proxy([](const ReceivedRequest& r, Connection& c) {
    if (r.method == "CONNECT") {
      // Wine's WinHTTP starts TLS even after a refused CONNECT: closing ends that.
      c.respond(403, "no tunnels", {{"Connection", "close"}});
      return;
    }
    c.respond(200, "via proxy: " + r.target);
  });
  // The lower-case forms win over any upper-case ones (on Windows they are the same
  // variables anyway).
  test::ScopedEnv a("http_proxy", proxy.url());
  test::ScopedEnv b("https_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  test::ScopedEnv c("no_proxy", "skipped.invalid");
  Settings s;  // Proxy::FromEnvironment
  s.total = kWellBefore;
  Client client(s);

  auto r = client.send(StopSignal(), get("http://dashboard.invalid/api/x"), 1000);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Either form of the address is right; WinHTTP writes the port out.
  EXPECT_THAT(r->body, ::testing::AnyOf("via proxy: http://dashboard.invalid/api/x",
                                        "via proxy: http://dashboard.invalid:80/api/x"));

  auto tls = client.send(StopSignal(), get("https://dashboard.invalid/api/x"), 1000);
  EXPECT_FALSE(tls.has_value());
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().back().method, "CONNECT");
  EXPECT_EQ(proxy.requests().back().target, "dashboard.invalid:443");

  // Loopback is never proxied.
  HTTPServer local([](const ReceivedRequest&, Connection& c) { c.respond(200, "direct"); });
  auto l = client.send(StopSignal(), get(local.url("/")), 100);
  ASSERT_TRUE(l.has_value()) << l.error().text();
  EXPECT_EQ(l->body, "direct");
}

// The client's own rule alone decides the proxy: a NO_PROXY that its rule does not apply
// (here one set after the client read the environment) must not make the backend go
// direct on its own.
TEST(HTTPClient, OneRuleDecidesTheProxy) {
  HTTPServer proxy(
      [](const ReceivedRequest& r, Connection& c) { c.respond(200, "via proxy: " + r.target); });
  test::RefusingPort direct;
  // 0.0.0.0 is not loopback to the proxy rule, yet a direct connection to it stays on
  // this machine (and is refused).
  const std::string url = "http://0.0.0.0:" + std::to_string(direct.port()) + "/api/x";
  test::ScopedEnv a("http_proxy", proxy.url());
  test::ScopedEnv b("no_proxy", std::nullopt);
  test::ScopedEnv c("NO_PROXY", std::nullopt);
  Settings s;  // Proxy::FromEnvironment
  s.total = kWellBefore;
  Client client(s);
  test::ScopedEnv d("no_proxy", "*");
  test::ScopedEnv e("NO_PROXY", "*");

  auto r = client.send(StopSignal(), get(url), 1000);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "via proxy: " + url);
}

// Where the environment names no proxy, the machine's own setting decides; a loopback
// address, or one that NO_PROXY names, goes direct whatever the machine says.
TEST(ProxyEnvironment, LeavesToTheMachineOnlyWhatItHasNoSayIn) {
  using Env = std::map<std::string, std::string>;
  using Route = ProxyEnvironment::Route;
  struct Case {
    std::string name;
    Env env;
    std::string scheme;
    std::string host;
    Route want;
  };
  const Route machine{"", true}, direct{"", false};
  const Case cases[] = {
      {"nothing set", {}, "https", "dash.example.com", machine},
      {"nothing set, plain http", {}, "http", "dash.example.com", machine},
      {"loopback", {}, "http", "127.0.0.1", direct},
      {"localhost", {}, "http", "localhost", direct},
      {"IPv6 loopback", {}, "http", "[::1]", direct},
      {"a proxy for the other scheme only",
       {{"HTTP_PROXY", "p:1"}},
       "https",
       "dash.example.com",
       machine},
      {"the environment's proxy",
       {{"HTTPS_PROXY", "p:1"}},
       "https",
       "dash.example.com",
       {"http://p:1", false}},
      {"NO_PROXY with a proxy",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}},
       "https",
       "dash.example.com",
       direct},
      {"NO_PROXY alone", {{"NO_PROXY", ".example.com"}}, "https", "dash.example.com", direct},
      {"NO_PROXY for others", {{"NO_PROXY", "other.org"}}, "https", "dash.example.com", machine},
      {"CGI's HTTP_PROXY is no say",
       {{"HTTP_PROXY", "evil:1"}, {"REQUEST_METHOD", "GET"}},
       "http",
       "dash.example.com",
       machine},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto env = ProxyEnvironment::from([&](std::string_view n) -> std::optional<std::string> {
      auto it = k.env.find(std::string(n));
      if (it == k.env.end()) return std::nullopt;
      return it->second;
    });
    Route got = env.routeFor(k.scheme, k.host, k.scheme == "https" ? 443 : 80);
    EXPECT_EQ(got.proxy, k.want.proxy);
    EXPECT_EQ(got.machine, k.want.machine);
    EXPECT_EQ(env.proxyFor(k.scheme, k.host, 443), k.want.proxy);
  }
}

TEST(ProxyEnvironment, ChoosesLikeCommandLineTools) {
  using Env = std::map<std::string, std::string>;
  auto from = [](Env env) {
    return ProxyEnvironment::from([env](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  struct Case {
    std::string name;
    Env env;
    std::string scheme;
    std::string host;
    int port;
    std::string want;
  };
  const Env both = {{"HTTP_PROXY", "http://p:3128"}, {"HTTPS_PROXY", "http://s:3129"}};
  auto with = [&](Env extra) {
    Env e = both;
    e.insert(extra.begin(), extra.end());
    return e;
  };
  const Case cases[] = {
      {"nothing set", {}, "https", "example.com", 443, ""},
      {"https uses HTTPS_PROXY", both, "https", "example.com", 443, "http://s:3129"},
      {"http uses HTTP_PROXY", both, "http", "example.com", 80, "http://p:3128"},
      {"no https fallback to HTTP_PROXY", {{"HTTP_PROXY", "p:1"}}, "https", "example.com", 443, ""},
      {"lower case wins", with({{"https_proxy", "lower:1"}}), "https", "example.com", 443,
       "http://lower:1"},
      {"scheme added",
       {{"https_proxy", "proxy.lan:8080"}},
       "https",
       "x.org",
       443,
       "http://proxy.lan:8080"},
      {"blank is unset",
       {{"https_proxy", "  "}, {"HTTPS_PROXY", "u:2"}},
       "https",
       "x.org",
       443,
       "http://u:2"},
      {"CGI ignores HTTP_PROXY",
       {{"HTTP_PROXY", "evil:1"}, {"REQUEST_METHOD", "GET"}},
       "http",
       "x.org",
       80,
       ""},
      {"localhost", both, "http", "localhost", 80, ""},
      {"LOCALHOST.", both, "http", "LOCALHOST.", 80, ""},
      {"sub.localhost", both, "http", "app.localhost", 80, ""},
      {"127.0.0.1", both, "http", "127.0.0.1", 11434, ""},
      {"127.8.9.10", both, "http", "127.8.9.10", 80, ""},
      {"::1", both, "http", "::1", 80, ""},
      {"[::1]", both, "http", "[::1]", 80, ""},
      {"long ::1", both, "http", "0:0:0:0:0:0:0:1", 80, ""},
      {"128.0.0.1 is not loopback", both, "http", "128.0.0.1", 80, "http://p:3128"},
      {"NO_PROXY star", with({{"NO_PROXY", "*"}}), "https", "example.com", 443, ""},
      {"NO_PROXY domain", with({{"NO_PROXY", "example.com"}}), "https", "example.com", 443, ""},
      {"NO_PROXY subdomain", with({{"NO_PROXY", "example.com"}}), "https", "a.b.example.com", 443,
       ""},
      {"NO_PROXY leading dot", with({{"NO_PROXY", ".example.com"}}), "https", "example.com", 443,
       ""},
      {"NO_PROXY star dot", with({{"NO_PROXY", "*.example.com"}}), "https", "a.example.com", 443,
       ""},
      {"NO_PROXY not a suffix match", with({{"NO_PROXY", "example.com"}}), "https",
       "badexample.com", 443, "http://s:3129"},
      {"NO_PROXY case", with({{"NO_PROXY", "Example.COM"}}), "https", "EXAMPLE.com", 443, ""},
      {"NO_PROXY list with spaces", with({{"no_proxy", "a.org, b.org ,c.org"}}), "https", "b.org",
       443, ""},
      {"NO_PROXY port match", with({{"NO_PROXY", "example.com:8443"}}), "https", "example.com",
       8443, ""},
      {"NO_PROXY port mismatch", with({{"NO_PROXY", "example.com:8443"}}), "https", "example.com",
       443, "http://s:3129"},
      {"NO_PROXY IP", with({{"NO_PROXY", "10.1.2.3"}}), "http", "10.1.2.3", 80, ""},
      {"NO_PROXY CIDR in", with({{"NO_PROXY", "10.0.0.0/8"}}), "http", "10.200.0.1", 80, ""},
      {"NO_PROXY CIDR out", with({{"NO_PROXY", "10.0.0.0/8"}}), "http", "11.0.0.1", 80,
       "http://p:3128"},
      {"NO_PROXY CIDR not for names", with({{"NO_PROXY", "10.0.0.0/8"}}), "http", "ten.org", 80,
       "http://p:3128"},
      {"NO_PROXY IPv6 CIDR", with({{"NO_PROXY", "fd00::/8"}}), "http", "fd12::1", 80, ""},
      {"NO_PROXY IPv6 exact", with({{"NO_PROXY", "[2001:db8::1]"}}), "http", "2001:db8:0::1", 80,
       ""},
      {"NO_PROXY IPv6 with port", with({{"NO_PROXY", "[2001:db8::1]:8080"}}), "http", "2001:db8::1",
       80, "http://p:3128"},
      {"NO_PROXY empty entries", with({{"NO_PROXY", ",,"}}), "http", "x.org", 80, "http://p:3128"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(from(k.env).proxyFor(k.scheme, k.host, k.port), k.want);
  }
}

}  // namespace
}  // namespace vintrel::net
