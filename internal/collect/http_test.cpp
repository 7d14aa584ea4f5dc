#include "internal/collect/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/base/stop.h"
#include "internal/collect/comfy.h"
#include "internal/collect/local_servers_test.h"
#include "internal/collect/ollama.h"
#include "tests/support/http_server.h"

namespace vintrel::collect {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// The client's settings with room for answers of many megabytes on a slow machine (the
// Windows build under Wine, the native one under the sanitizers): the size rules are
// getJSON's, not the time limits'.
std::shared_ptr<const net::Client> patientClient() {
  net::Settings s = appSettings();
  s.total = s.responseHeader = 60s;
  return std::make_shared<const net::Client>(std::move(s));
}

TEST(AppClient, Settings) {
  net::Settings s = appSettings();
  EXPECT_EQ(s.connect, std::optional<net::Duration>(2s));
  EXPECT_EQ(s.responseHeader, std::optional<net::Duration>(2s));
  EXPECT_EQ(s.total, std::optional<net::Duration>(2s));
  EXPECT_EQ(s.idlePerHost, 2);
  EXPECT_EQ(s.idleTimeout, net::Duration(30s));
  EXPECT_EQ(s.proxy, net::Proxy::None);
  ASSERT_TRUE(s.redirect);
  auto decision = s.redirect(net::Request{}, {});
  ASSERT_TRUE(decision.has_value());
  EXPECT_TRUE(decision->is(net::errUseLastResponse));
}

TEST(GetJSON, AddressAndHeaders) {
  LocalServer server;
  server.answer("/api/ps", 200, R"({"models":[]})");
  auto client = NewAppClient();
  ollamaPS out;
  ASSERT_TRUE(getJSON(base::StopSignal(), *client, server.url("//"), "/api/ps", out));
  auto requests = server.http().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/ps");
  EXPECT_EQ(requests[0].count("Accept"), 1);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_TRUE(requests[0].body.empty());
}

// One answer of the server, what getJSON makes of it and how Describe words it.
TEST(GetJSON, Answers) {
  struct Case {
    const char* name;
    std::function<void(const test::ReceivedRequest&, test::Connection&)> serve;
    std::string described;  // empty: success
    int status = 0;         // of the statusError, when it is one
    bool unexpected = false;
  };
  auto answer = [](int status, std::string body, test::HeaderList headers = {}) {
    return [=](const test::ReceivedRequest&, test::Connection& c) {
      c.respond(status, body, headers);
    };
  };
  const std::string kUnexpected = "unexpected answer: is this the right port?";
  const Case cases[] = {
      {"version", answer(200, R"({"version":"0.5.7","extra":{"a":[1,2]}})"), ""},
      {"names in other case", answer(200, R"({"VERSION":"0.5.7"})"), ""},
      {"white space around", answer(200, " \r\n{\"version\":\"x\"}\n\t"), ""},
      {"null", answer(200, "null"), ""},
      {"html page", answer(200, "<!DOCTYPE html><html><body>Router login</body></html>"),
       kUnexpected, 0, true},
      {"empty 200", answer(200, ""), kUnexpected, 0, true},
      {"two values", answer(200, R"({"version":"a"} {"version":"b"})"), kUnexpected, 0, true},
      {"wrong type", answer(200, R"({"version":7})"), kUnexpected, 0, true},
      {"a list", answer(200, "[]"), kUnexpected, 0, true},
      {"204 is not success", answer(204, ""), "HTTP 204", 204},
      {"201 is not success", answer(201, R"({"version":"x"})"), "HTTP 201", 201},
      {"redirect not followed", answer(302, "", {{"Location", "http://127.0.0.1:1/api/version"}}),
       "HTTP 302", 302},
      {"not found", answer(404, "404 page not found"), "HTTP 404", 404},
      // A body far longer than the part read: were it read whole, the trickle would
      // outlast the 2 s limit and the answer would be a time-out.
      {"error body read only in part",
       [](const test::ReceivedRequest&, test::Connection& c) {
         std::string body(10'000'000, 'e');
         std::string head = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n";
         if (c.send(head)) c.trickle(body, 256 << 10, 100ms);
       },
       "HTTP 500", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.on("/api/version", c.serve);
    auto client = NewAppClient();
    ollamaVersion out;
    auto r = getJSON(base::StopSignal(), *client, server.url(), "/api/version", out);
    EXPECT_EQ(Describe(r), c.described);
    if (c.described.empty()) continue;
    ASSERT_FALSE(r);
    const statusError* s = r.error().as<statusError>();
    EXPECT_EQ(s != nullptr ? s->code : 0, c.status);
    EXPECT_EQ(r.error().is(errUnexpectedAnswer), c.unexpected);
    // Redirects are never followed.
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/api/version"});
  }
}

// 16 MiB of JSON is still read; one byte more is refused before it is decoded.
TEST(GetJSON, AnswerSizeLimit) {
  for (std::size_t size : {kMaxAnswer, kMaxAnswer + 1}) {
    SCOPED_TRACE(size);
    std::string prefix = R"({"version":")";
    std::string body = prefix + std::string(size - prefix.size() - 2, 'v') + "\"}";
    ASSERT_EQ(body.size(), size);
    LocalServer server;
    server.answer("/api/version", 200, std::move(body));
    ollamaVersion out;
    auto r = getJSON(base::StopSignal(), *patientClient(), server.url(), "/api/version", out);
    if (size == kMaxAnswer) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(out.Version.size(), size - prefix.size() - 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Describe(r), "answer too large");
      EXPECT_FALSE(r.error().is(errUnexpectedAnswer));
    }
  }
}

// An answer that says beforehand it is too large isn't read: it is refused at once,
// whatever its body would do.
TEST(GetJSON, DeclaredTooLargeIsRefusedUnread) {
  LocalServer server;
  server.on("/api/ps", [](const test::ReceivedRequest&, test::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n{\"models\":[");
    c.stall();
  });
  ollamaPS out;
  auto r = getJSON(base::StopSignal(), *NewAppClient(), server.url(), "/api/ps", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(Describe(r), "answer too large");
}

TEST(DecodeEach, KeepsWhatItIsGivenAndChecksTheRest) {
  std::vector<std::uint64_t> kept;
  auto keepTwo = [&](ollamaModel&& m) {
    if (kept.size() < 2) kept.push_back(m.Size.value_or(0));
  };
  EXPECT_TRUE(decodeEach<ollamaModel>(base::StopSignal(), R"([{"size":1},{"size":2},{"size":3}])",
                                      keepTwo));
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{1, 2}));
  for (std::string_view bad : {R"([{"size":1},{"size":"x"}])", R"({"size":1})", "7"}) {
    SCOPED_TRACE(bad);
    auto r = decodeEach<ollamaModel>(base::StopSignal(), bad, keepTwo);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errUnexpectedAnswer));
  }
  EXPECT_TRUE(decodeEach<ollamaModel>(base::StopSignal(), "null", keepTwo));
  EXPECT_TRUE(decodeEach<ollamaModel>(base::StopSignal(), "", keepTwo));

  // A long list looks at the stop signal as it goes.
  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]";
  base::StopSignal ended;
  ended.cancel();
  auto r = decodeEach<ollamaModel>(ended, many, [](ollamaModel&&) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::errCancelled));
}

TEST(GetJSON, NobodyListening) {
  test::RefusingPort port;
  ollamaVersion out;
  auto r = getJSON(base::StopSignal(), *NewAppClient(), port.url(), "/api/version", out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
  EXPECT_EQ(Describe(r), "connection refused");
}

// A server that takes the connection and never answers: the client's own limit strikes
// when the caller has no deadline, the caller's deadline when it comes first; both read
// as the reading's 2 s.
TEST(GetJSON, NoAnswer) {
  LocalServer server;
  server.stall("/api/version");
  auto client = NewAppClient();
  for (bool callerDeadline : {false, true}) {
    SCOPED_TRACE(callerDeadline ? "caller's deadline" : "client's limit");
    base::StopSignal root;
    base::StopSignal ctx = callerDeadline ? root.withTimeout(300ms) : root;
    ollamaVersion out;
    auto start = std::chrono::steady_clock::now();
    auto r = getJSON(ctx, *client, server.url(), "/api/version", out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // at the limit, not hanging
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is(base::errDeadlineExceeded), callerDeadline) << r.error().text();
    EXPECT_EQ(Describe(r), "no answer in 2 s");
  }
}

TEST(GetJSON, SlowBody) {
  LocalServer server;
  server.on("/api/ps", [](const test::ReceivedRequest&, test::Connection& c) {
    std::string body = R"({"models":[)" + std::string(4000, ' ') + "]}";
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (c.send(head)) c.trickle(body, 100, 100ms);
  });
  ollamaPS out;
  auto r = getJSON(base::StopSignal(), *NewAppClient(), server.url(), "/api/ps", out);
  EXPECT_EQ(Describe(r), "no answer in 2 s");
}

// A password in the configured address never reaches Describe's words, whatever fails.
TEST(GetJSON, PasswordNeverDescribed) {
  test::RefusingPort port;
  std::string refused = port.url();
  refused.insert(refused.find("//") + 2, "ann:s3cret@");
  struct Case {
    const char* name;
    std::string base;
    bool ownError;  // getJSON's own error, not the client's
  };
  const Case cases[] = {
      {"does not parse", "http://ann:s3cret@127.0.0.1 :80", true},
      {"invalid port", "http://ann:s3cret@127.0.0.1:99999999", false},
      {"refused", refused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ollamaVersion out;
    auto r = getJSON(base::StopSignal(), *NewAppClient(), c.base, "/api/version", out);
    ASSERT_FALSE(r);
    std::string d = Describe(r);
    EXPECT_FALSE(d.empty());
    EXPECT_EQ(d.find("s3cret"), std::string::npos) << d;
    if (c.ownError) {
      EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
    }
  }
}

TEST(Describe, Rules) {
  std::string long300(300, 'x');
  std::string multibyte = std::string(119, 'a') + "\xC3\xA9" + "tail";
  base::Error inner("dial tcp: lookup nowhere.invalid: no such host");
  base::Error requestErr = base::Error::withDetail(
      "GET \"http://nowhere.invalid/api/version\": " + inner.text(),
      net::RequestError{"GET", "http://nowhere.invalid/api/version", inner}, inner);
  base::Error longRequest = base::Error::withDetail(
      "GET \"http://x/\": " + long300, net::RequestError{"GET", "http://x/", base::Error(long300)},
      base::Error(long300));
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"status", newStatusError(503), "HTTP 503"},
      {"wrapped status", base::wrap("api/ps", newStatusError(404)), "HTTP 404"},
      {"unexpected answer", errUnexpectedAnswer, "unexpected answer: is this the right port?"},
      {"wrapped unexpected answer", base::wrap("decoding", errUnexpectedAnswer),
       "unexpected answer: is this the right port?"},
      {"same text is not the sentinel", base::Error("unexpected answer"), "unexpected answer"},
      {"deadline", base::wrap("GET x", base::errDeadlineExceeded), "no answer in 2 s"},
      {"client's limit",
       base::Error::withDetail("timed out after 30 s",
                               net::Timeout{net::Timeout::Kind::Header, 30s}),
       "no answer in 2 s"},
      {"refused anywhere", base::Error("dial: connection was refused by peer"),
       "connection refused"},
      {"request error gives its inner text", requestErr, inner.text()},
      {"request error cut", longRequest, std::string(120, 'x')},
      {"own text cut", base::Error(long300), std::string(120, 'x')},
      {"cut counts bytes", base::Error(multibyte), std::string(119, 'a') + "\xC3"},
      {"short text whole", base::Error("answer too large"), "answer too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(c.err), c.want);
  }
  EXPECT_EQ(Describe(base::Result<void>{}), "");
}

TEST(ComfyAnswers, ByStats) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"empty object", 200, "{}", false},
      {"only a version", 200, R"({"system":{"comfyui_version":"0.3.10"}})", true},
      {"empty version, no device", 200, R"({"system":{"comfyui_version":""},"devices":[]})", false},
      {"only a device", 200, R"({"devices":[{"type":"cpu"}]})", true},
      {"real answer", 200, testing::comfyStats({{"cuda", "25756696576"}}), true},
      {"not found", 404, R"({"system":{"comfyui_version":"0.3.10"}})", false},
      {"another program", 200, "<html>Jupyter</html>", false},
      {"wrong type", 200, R"({"devices":[{"type":"cuda","torch_vram_total":-1}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.answer("/system_stats", c.status, c.body);
    Comfy comfy(server.url("/"), NewAppClient());
    EXPECT_EQ(comfy.Answers(base::StopSignal()), c.want);
  }
  test::RefusingPort port;
  EXPECT_FALSE(Comfy(port.url(), NewAppClient()).Answers(base::StopSignal()));
}

}  // namespace
}  // namespace vintrel::collect

namespace vintrel::collect {
namespace {

// A server that is down, slow, another program, or too generous: each reader gives its
// section, not reachable, with Describe's words, at its 2 s limit at the latest.
TEST(BadServers, BothReaders) {
  using Serve = std::function<void(const test::ReceivedRequest&, test::Connection&)>;
  struct Case {
    const char* name;
    Serve serve;        // null: nothing listens
    std::string error;  // empty: the client's own words, whatever they are
  };
  const std::string tooLarge(kMaxAnswer + 1, ' ');
  const Case cases[] = {
      {"down", nullptr, "connection refused"},
      {"never answers", [](const test::ReceivedRequest&, test::Connection& c) { c.stall(); },
       "no answer in 2 s"},
      {"answers slowly",
       [](const test::ReceivedRequest&, test::Connection& c) {
         if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{")) {
           c.trickle(std::string(999, ' '), 10, 100ms);
         }
       },
       "no answer in 2 s"},
      {"a web page",
       [](const test::ReceivedRequest&, test::Connection& c) {
         c.respond(200, "<!DOCTYPE html><html><head><title>Home</title></head></html>",
                   {{"Content-Type", "text/html"}});
       },
       "unexpected answer: is this the right port?"},
      {"not HTTP",
       [](const test::ReceivedRequest&, test::Connection& c) {
         c.send("SSH-2.0-OpenSSH_9.6\r\n");
         c.close();
       },
       ""},
      {"closes mid-answer",
       [](const test::ReceivedRequest&, test::Connection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"versi");
         c.close();
       },
       ""},
      {"more than 16 MiB",
       [&](const test::ReceivedRequest&, test::Connection& c) { c.respond(200, tooLarge); },
       "answer too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::HTTPServer> server;
    std::optional<test::RefusingPort> refusing;
    std::string url;
    if (c.serve) {
      url = server.emplace(c.serve).url();
    } else {
      url = refusing.emplace().url();
    }
    auto client = NewAppClient();
    auto start = std::chrono::steady_clock::now();
    report::Ollama o = Ollama{url, client}.Read(base::StopSignal());
    report::Comfy cf = Comfy(url, client).Read(base::StopSignal());
    // Each reading stops at its limit; a hang would take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    for (const auto& [reachable, error] :
         {std::pair{o.reachable, o.error}, std::pair{cf.reachable, cf.error}}) {
      EXPECT_FALSE(reachable);
      ASSERT_TRUE(error.has_value());
      if (c.error.empty()) {
        EXPECT_FALSE(error->empty());
        EXPECT_LE(error->size(), 120u);
      } else {
        EXPECT_EQ(*error, c.error);
      }
    }
  }
}

}  // namespace
}  // namespace vintrel::collect
