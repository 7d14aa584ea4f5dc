#include "cmd/vintrel-agent/pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/vintrel-agent/fake_platform_test.h"
#include "cmd/vintrel-agent/words_test.h"
#include "internal/base/json.h"
#include "internal/base/stop.h"
#include "internal/collect/local_servers_test.h"
#include "internal/config/config.h"
#include "internal/config/testdir.h"
#include "tests/support/http_server.h"

namespace vintrel::cmd {
namespace {

using namespace std::chrono_literals;
using collect::testing::LocalServer;
using config::TestDir;
using test::Connection;
using test::HTTPServer;
using test::ReceivedRequest;
using test::RefusingPort;

using Args = std::vector<std::string>;

constexpr std::string_view kPaired =
    R"({"token":"dd_0123456789abcdef_new","name":"Lab PC","reportPath":"/api/agents/report","intervalSeconds":10})";

TEST(SendableToken, OnlyWhatAnAuthorizationHeaderCarries) {
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {"dd_0123456789abcdef", true},
      {"a.b-c_d~e+f/g=", true},
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"with space", false},
      {"line\nbreak", false},
      {"tab\t", false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 20));
    EXPECT_EQ(static_cast<bool>(sendableToken(c.token)), c.ok);
  }
}

TEST(NormalizeCode, RemovesEveryWhiteSpaceAndUpperCases) {
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"ABCD-1234", "ABCD-1234"},
      {"abcd-1234", "ABCD-1234"},
      {"  abcd - 1234  ", "ABCD-1234"},
      {"\tab\u00A0cd-12\r\n34\n", "ABCD-1234"},                  // tab, no-break space, line ends
      {"\u2007ab\u202Fcd\u3000-\u20091234\u2028", "ABCD-1234"},  // the spaces of other scripts
      {"ab\u200Bcd", "AB\u200BCD"},  // a zero-width space is not white space: the dashboard judges
      {"stra\u00DFe", "STRASSE"},
      {"\u00E9t\u00E9-2024", "\u00C9T\u00C9-2024"},
      {" \t\u00A0", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(normalizeCode(c.typed), c.want);
  }
}

// A dashboard that answers pairing as the test says, a configuration path of its own,
// local servers on the addresses pairing probes, and recorders in place of the registry
// and the service.
class Pairing : public ::testing::Test {
 protected:
  Pairing()
      : dash([this](const ReceivedRequest& r, Connection& c) {
          std::function<void(const ReceivedRequest&, Connection&)> h;
          {
            std::lock_guard lock(mu);
            h = answer;
          }
          h(r, c);
        }) {
    f.env["VINTREL_AGENT_CONFIG"] = path;
    setup.hostname = [] { return std::string("studio-pc"); };
    setup.saveInfo = [this](std::string_view d, std::string_view n) -> base::Result<void> {
      saved.emplace_back(std::string(d), std::string(n));
      return saveInfoResult;
    };
    setup.restart = [this] {
      ++restarts;
      return restartResult;
    };
    setup.ollamaAt = {ollama.url()};
    setup.comfyAt = {comfy1.url(), comfy2.url()};
    answerWith(200, std::string(kPaired));
  }

  void answerWith(int status, std::string body, test::HeaderList headers = {}) {
    setAnswer([status, body = std::move(body), headers](const ReceivedRequest&, Connection& c) {
      auto h = headers;
      h.emplace_back("Content-Type", "application/json");
      c.respond(status, body, h);
    });
  }
  void setAnswer(std::function<void(const ReceivedRequest&, Connection&)> h) {
    std::lock_guard lock(mu);
    answer = std::move(h);
  }

  base::Result<void> run(const Args& args) {
    auto p = f.platform();
    return pair(p, args, setup);
  }
  base::Result<void> runConfig(const Args& args) {
    auto p = f.platform();
    return configure(p, args, setup);
  }

  void saveConfig(const config::Config& c) { ASSERT_TRUE(config::Save(path, c)); }
  std::string fileBytes() const { return TestDir::read(path); }
  config::Config loaded() const {
    auto c = config::Load(path);
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(config::Config{});
  }
  std::size_t probes() const {
    return ollama.targets().size() + comfy1.targets().size() + comfy2.targets().size();
  }

  TestDir dir;
  std::string path = dir.path("config.json");
  FakePlatform f;
  PairSystem setup;
  std::vector<std::pair<std::string, std::string>> saved;
  base::Result<void> saveInfoResult;
  service::Restarted restartResult;  // not installed
  int restarts = 0;

  LocalServer ollama, comfy1, comfy2;
  std::mutex mu;
  std::function<void(const ReceivedRequest&, Connection&)> answer;
  HTTPServer dash;  // last: it stops before what its handler uses goes
};

// The two servers as an earlier configuration has them, so that pairing probes nothing.
const config::Config kEarlier{.dashboard = "https://old.example.com",
                              .token = "old-token",
                              .name = "Old name",
                              .ollama = "http://127.0.0.1:11434",
                              .comfy = "http://10.0.0.5:8188/comfy"};

TEST_F(Pairing, PairsSavesAndTellsWhatToDoNext) {
  ollama.answer("/api/version", 200, collect::testing::ollamaVersion());
  comfy2.answer("/system_stats", 200, collect::testing::comfyStats({{"cuda", "25390809088"}}));

  ASSERT_TRUE(run({dash.url("/some/page?x=1"), " abcd-\t1234\u00A0\n", "--allow-http"}));

  const std::string at = dash.url();
  EXPECT_EQ(f.out, "Ollama: found at " + ollama.url() +
                       ", so it's watched.\n"
                       "ComfyUI: found at " +
                       comfy2.url() +
                       ", so it's watched.\n"
                       "Paired: this PC is \"Lab PC\" on the dashboard.\n"
                       "Now start it as a service: " WORDS_INSTALL "\n");
  EXPECT_EQ(f.err, "");

  auto reqs = dash.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/agents/pair");
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].body, R"({"agentVersion":"0.3.0","code":"ABCD-1234","hostname":"studio-pc"})");

  EXPECT_EQ(loaded(), (config::Config{.dashboard = at,
                                      .token = "dd_0123456789abcdef_new",
                                      .name = "Lab PC",
                                      .ollama = ollama.url(),
                                      .comfy = comfy2.url()}));
  EXPECT_EQ(saved, (std::vector<std::pair<std::string, std::string>>{{at, "Lab PC"}}));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(comfy1.targets(), Args{"/system_stats"}) << "the first address was tried first";
}

TEST_F(Pairing, WhatTheRestartSays) {
  struct Case {
    std::string name;
    bool installed;
    std::string restartError;  // empty: none
    std::string lastLine;      // empty: none
    std::string error;         // empty: none
  } cases[] = {
      {"not installed", false, "", "Now start it as a service: " WORDS_INSTALL "\n", ""},
      {"no service manager: as if not installed", false, "access is denied",
       "Now start it as a service: " WORDS_INSTALL "\n", ""},
      {"restarted", true, "", "The service restarted with the new token.\n", ""},
      {"installed, but it failed", true, "timed out waiting for the service", "",
       "couldn't restart the service with the new token: timed out waiting for the service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.out.clear();
    restartResult.installed = c.installed;
    restartResult.result = {};
    if (!c.restartError.empty()) restartResult.result = base::fail(c.restartError);
    auto r = run({"--ollama", "off", "--comfy=off", "--allow-http", dash.url(), "ABCD-1234"});
    EXPECT_EQ(f.out,
              "Ollama: not watched.\nComfyUI: not watched.\n"
              "Paired: this PC is \"Lab PC\" on the dashboard.\n" +
                  c.lastLine);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    // Saved in every case: the new token is in force at the service's next start.
    EXPECT_EQ(loaded().token, "dd_0123456789abcdef_new");
  }
}

TEST_F(Pairing, TheTrayInformationFailingComesAfterTheSave) {
  saveInfoResult =
      base::fail("couldn't save the dashboard's address for the tray app: access is denied");
  auto r = run({"--allow-http", "--ollama=off", "--comfy=off", dash.url(), "ABCD-1234"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "couldn't save the dashboard's address for the tray app: access is denied");
  EXPECT_EQ(loaded().token, "dd_0123456789abcdef_new");
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(f.out, "Ollama: not watched.\nComfyUI: not watched.\n");
}

TEST_F(Pairing, UsageBeforeAnythingElse) {
  f.elevated = false;
  const std::string usage =
      "give the dashboard's address and the pairing code: vintrel-agent pair "
      "https://dashboard.example.com ABCD-1234";
  const Args cases[] = {{}, {"https://d.example.com"}, {"a", "b", "c"}, {"--allow-http", "x"}};
  for (const Args& args : cases) {
    SCOPED_TRACE(args.size());
    auto r = run(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), usage);
  }
  EXPECT_EQ(dash.requests().size(), 0u);
}

TEST_F(Pairing, NotElevatedStopsBeforeTheAddressIsLookedAt) {
  f.elevated = false;
  auto r = run({"not an address", "ABCD-1234"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Pairing" WORDS_NEEDS_ADMIN);
  EXPECT_EQ(probes(), 0u);
  EXPECT_EQ(dash.requests().size(), 0u);
}

// Refused before anything is sent: the dashboard and the local servers see nothing, and
// the earlier configuration stays as it was, byte for byte.
TEST_F(Pairing, RefusedBeforeAnythingIsSent) {
  saveConfig(kEarlier);
  const std::string before = fileBytes();
  ollama.answer("/api/version", 200, collect::testing::ollamaVersion());
  const std::string plain = dash.url();
  const std::string hostPort = plain.substr(std::string("http://").size());
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{plain, "ABCD-1234"},
       hostPort + " is http, so the PC's token would cross the network unencrypted: use the "
                  "dashboard's https address (or add --allow-http if you mean it)"},
      {{hostPort, "ABCD-1234", "--allow-http"},
       "\"" + hostPort +
           "\" isn't the dashboard's address: give it like https://dashboard.example.com"},
      {{"ftp://" + hostPort, "ABCD-1234", "--allow-http"},
       "\"ftp://" + hostPort +
           "\" isn't the dashboard's address: give it like https://dashboard.example.com"},
      {{"https://", "ABCD-1234"},
       "\"https://\" isn't the dashboard's address: give it like https://dashboard.example.com"},
      {{"http://user:secret@" + hostPort, "ABCD-1234", "--allow-http"},
       "the dashboard's address can't hold a name or password"},
      {{"https://user@d.example.com", "ABCD-1234"},
       "the dashboard's address can't hold a name or password"},
      // Each refusal shows the form of its own server's first well-known address.
      {{"--allow-http", plain, "ABCD-1234", "--comfy", "ftp://127.0.0.1:8188"},
       "--comfy: \"ftp://127.0.0.1:8188\" isn't an address like http://127.0.0.1:8188 (or off)"},
      {{"--allow-http", plain, "ABCD-1234", "--ollama", "of"},
       "--ollama: \"of\" isn't an address like http://127.0.0.1:11434 (or off)"},
      // The code's form is checked before anything is probed or sent.
      {{"--allow-http", plain, "CODE"},
       "\"CODE\" isn't a pairing code: the dashboard's AI machines \u203a Add a PC gives one like "
       "ABCD-1234"},
      {{"--allow-http", plain, "ABCD-12345"},
       "\"ABCD-12345\" isn't a pairing code: the dashboard's AI machines \u203a Add a PC gives "
       "one like ABCD-1234"},
      {{"--allow-http", plain, ""},
       "\"\" isn't a pairing code: the dashboard's AI machines \u203a Add a PC gives one like "
       "ABCD-1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
    EXPECT_EQ(fileBytes(), before);
  }
  EXPECT_EQ(dash.requests().size(), 0u);
  EXPECT_EQ(probes(), 0u) << "the earlier servers are kept, so nothing is probed";
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(restarts, 0);
}

// The dashboard says no, or isn't one: its own refusal comes back as it is; everything
// else as "couldn't reach the dashboard at" the shortened address. Nothing is saved.
TEST_F(Pairing, DashboardFailures) {
  saveConfig(kEarlier);
  const std::string before = fileBytes();
  const std::string at = dash.url();
  struct Case {
    std::string name;
    std::function<void(const ReceivedRequest&, Connection&)> answer;
    std::string error;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
  } cases[] = {
      {"a refusal with a message",
       [](const ReceivedRequest&, Connection& c) {
         c.respond(400, R"({"error":"unknown or expired code","issues":[]})",
                   {{"Content-Type", "application/json"}});
       },
       "the dashboard answered 400: unknown or expired code"},
      {"a refusal without a body", [](const ReceivedRequest&, Connection& c) { c.respond(410); },
       "the dashboard answered 410: Gone"},
      {"a redirect",
       [](const ReceivedRequest&, Connection& c) {
         c.respond(308, "", {{"Location", "https://elsewhere.example/api/agents/pair"}});
       },
       "couldn't reach the dashboard at " + at +
           ": the dashboard sent the agent to https://elsewhere.example/api/agents/pair: pair "
           "it with that address instead"},
      {"no token",
       [](const ReceivedRequest&, Connection& c) {
         c.respond(200, R"({"name":"Lab PC","intervalSeconds":10})",
                   {{"Content-Type", "application/json"}});
       },
       "couldn't reach the dashboard at " + at + ": the dashboard didn't send a token"},
      // A token that no report's header can carry: refused, and nothing saved.
      {"a line break in the token",
       [](const ReceivedRequest&, Connection& c) {
         c.respond(200, R"({"token":"dd_abc\r\nX-Forged: 1","name":"Lab PC"})",
                   {{"Content-Type", "application/json"}});
       },
       "the dashboard sent a token that reports can't carry (it holds a space, a line break or "
       "another character outside visible ASCII), so nothing was saved: make a new pairing code "
       "on the dashboard and pair again"},
      {"a token of tens of kilobytes",
       [](const ReceivedRequest&, Connection& c) {
         c.respond(200, R"({"token":")" + std::string(40000, 'a') + R"(","name":"Lab PC"})",
                   {{"Content-Type", "application/json"}});
       },
       "the dashboard sent a token that reports can't carry (it is longer than 4096 bytes), so "
       "nothing was saved: make a new pairing code on the dashboard and pair again"},
      {"not JSON",
       [](const ReceivedRequest&, Connection& c) { c.respond(200, "<html>hello</html>"); },
       "couldn't reach the dashboard at " + at +
           ": that address answered, but not as the dashboard: is it the right one?"},
      {"gone mid-answer", [](const ReceivedRequest&, Connection& c) { c.close(true); },
       "couldn't reach the dashboard at " + at + ": ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setAnswer(c.answer);
    auto r = run({"--allow-http", at + "/pair/here", "ABCD-1234"});
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(fileBytes(), before);
  }
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(f.out, "") << "the earlier servers are reused silently";
}

TEST_F(Pairing, NoDashboardThere) {
  RefusingPort nobody;
  auto r = run(
      {"--allow-http", "--ollama=off", "--comfy=off", "  " + nobody.url("/x") + " ", "ABCD-1234"});
  ASSERT_FALSE(r);
  const std::string want = "couldn't reach the dashboard at " + nobody.url() + ": ";
  EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
  EXPECT_FALSE(TestDir::exists(path));
}

// The pairing limit ends a dashboard that never answers (the client's own 10 s would
// strike later).
TEST_F(Pairing, TheExchangeEndsAtThePairingLimit) {
  setAnswer([](const ReceivedRequest&, Connection& c) { c.stall(); });
  setup.pairLimit = 1s;
  const auto began = std::chrono::steady_clock::now();
  auto r = run({"--allow-http", "--ollama=off", "--comfy=off", dash.url(), "ABCD-1234"});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("couldn't reach the dashboard at " + dash.url() + ": "))
      << r.error().text();
  EXPECT_TRUE(r.error().is(base::errDeadlineExceeded)) << r.error().text();
  EXPECT_LT(took, 8s) << "not the client's 10 s";
  EXPECT_FALSE(TestDir::exists(path));
}

TEST_F(Pairing, EarlierServersAreKeptSilentlyAndTheRestReplaced) {
  saveConfig(kEarlier);
  ASSERT_TRUE(run({"--allow-http", dash.url(), "ABCD-1234"}));
  EXPECT_EQ(f.out,
            "Paired: this PC is \"Lab PC\" on the dashboard.\n"
            "Now start it as a service: " WORDS_INSTALL "\n");
  EXPECT_EQ(probes(), 0u);
  EXPECT_EQ(loaded(), (config::Config{.dashboard = dash.url(),
                                      .token = "dd_0123456789abcdef_new",
                                      .name = "Lab PC",
                                      .ollama = kEarlier.ollama,
                                      .comfy = kEarlier.comfy}));
}

// Only the two servers of an earlier file are read, and only when it loads.
TEST_F(Pairing, AnUnreadableEarlierFileCountsAsNone) {
  TestDir::write(path, "{not json");
  ASSERT_TRUE(run({"--allow-http", dash.url(), "ABCD-1234"}));
  EXPECT_EQ(loaded().ollama, "");
  EXPECT_EQ(ollama.targets(), Args{"/api/version"}) << "probed, as with no earlier file";
}

TEST_F(Pairing, OffNowProbedAgainLater) {
  ollama.answer("/api/version", 200, collect::testing::ollamaVersion());
  ASSERT_TRUE(run({"--allow-http", "--ollama", "off", "--comfy", " http://127.0.0.1:8188// ",
                   dash.url(), "ABCD-1234"}));
  EXPECT_TRUE(
      f.out.starts_with("Ollama: not watched.\n"
                        "ComfyUI: watched at http://127.0.0.1:8188.\n"))
      << f.out;
  EXPECT_EQ(loaded().ollama, "");
  EXPECT_EQ(loaded().comfy, "http://127.0.0.1:8188");
  EXPECT_EQ(probes(), 0u);

  // Again without flags: an empty earlier address counts as none.
  f.out.clear();
  ASSERT_TRUE(run({"--allow-http", dash.url(), "ABCD-1234"}));
  EXPECT_TRUE(f.out.starts_with("Ollama: found at " + ollama.url() +
                                ", so it's watched.\n"
                                "Paired: "))
      << f.out;
  EXPECT_EQ(loaded().ollama, ollama.url());
  EXPECT_EQ(loaded().comfy, "http://127.0.0.1:8188");
}

// A flag error is one error that points to the command's help; nothing else is written.
TEST_F(Pairing, FlagErrors) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"--bogus", "a", "b"}, "there's no flag --bogus: see vintrel-agent pair --help"},
      {{"a", "b", "--ollama"}, "--ollama needs a value: see vintrel-agent pair --help"},
      {{"-allow-http=maybe", "a", "b"},
       "--allow-http takes true or false (or nothing), not \"maybe\": see vintrel-agent pair "
       "--help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    f.err.clear();
    auto r = run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.out, "");
  }
  EXPECT_EQ(dash.requests().size(), 0u);
}

// Advice to run config only follows a pairing that worked: after a failed one, config
// can't work.
TEST_F(Pairing, ConfigAdviceOnlyOnceItCanWork) {
  const std::string notAnswering = "Ollama: not answering on " + ollama.url() +
                                   ", so it isn't watched.\n"
                                   "ComfyUI: not watched.\n";
  const std::string advice =
      "If Ollama runs on this PC, start it, then run vintrel-agent config "
      "--ollama " +
      ollama.url() + "\n";

  answerWith(400, R"({"error":"unknown pairing code"})");
  ASSERT_FALSE(run({"--allow-http", "--comfy=off", dash.url(), "ABCD-1234"}));
  EXPECT_EQ(f.out, notAnswering);

  f.out.clear();
  answerWith(200, std::string(kPaired));
  ASSERT_TRUE(run({"--allow-http", "--comfy=off", dash.url(), "ABCD-1234"}));
  EXPECT_EQ(f.out, notAnswering + "Paired: this PC is \"Lab PC\" on the dashboard.\n" + advice +
                       "Now start it as a service: " WORDS_INSTALL "\n");
}

// ---- chooseApps: the probes ----

class Probing : public Pairing {
 protected:
  base::Result<Apps> choose(const std::optional<std::string>& ollamaFlag = std::nullopt,
                            const std::optional<std::string>& comfyFlag = std::nullopt,
                            std::string_view earlierOllama = "",
                            std::string_view earlierComfy = "") {
    auto p = f.platform();
    return chooseApps(p, setup, ollamaFlag, comfyFlag, earlierOllama, earlierComfy);
  }
};

// Anything but the real answer on a well-known address means "not answering".
TEST_F(Probing, OllamaAnswersOnlyWithAVersion) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool found;
  } cases[] = {
      {"a version", 200, collect::testing::ollamaVersion("0.5.7"), true},
      {"another member too", 200, R"({"build":"x","Version":"0.1.0"})", true},
      {"an empty version", 200, R"({"version":""})", false},
      {"a number", 200, R"({"version":5})", false},
      {"a list", 200, R"(["0.5.7"])", false},
      {"a web page", 200, "<html>Ollama is running</html>", false},
      {"not found", 404, "404 page not found", false},
      {"a redirect", 302, "", false},
      {"an error", 500, R"({"version":"0.5.7"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.out.clear();
    ollama.answer("/api/version", c.status, c.body);
    auto got = choose(std::nullopt, "off");
    ASSERT_TRUE(got);
    if (c.found) {
      EXPECT_EQ(got->ollama, ollama.url());
      EXPECT_EQ(f.out, "Ollama: found at " + ollama.url() +
                           ", so it's watched.\n"
                           "ComfyUI: not watched.\n");
    } else {
      EXPECT_EQ(got->ollama, "");
      EXPECT_EQ(f.out, "Ollama: not answering on " + ollama.url() +
                           ", so it isn't watched. If it runs on this PC, start it, then run "
                           "vintrel-agent config --ollama " +
                           ollama.url() + "\nComfyUI: not watched.\n");
    }
  }
}

TEST_F(Probing, ComfyOnEitherAddress) {
  const std::string stats = collect::testing::comfyStats({{"cuda", "25390809088"}});
  struct Case {
    std::string name;
    int status1;
    std::string body1;  // empty with status 0: nothing configured (404)
    int status2;
    std::string body2;
    std::string want;  // "1", "2" or "" for neither
  } cases[] = {
      {"the first answers: the second isn't tried", 200, stats, 200, stats, "1"},
      {"only the second", 0, "", 200, stats, "2"},
      {"only a version", 0, "", 200, collect::testing::comfyStats({}), "2"},
      {"only a device", 0, "", 200, collect::testing::comfyStats({{"cpu", ""}}, "null"), "2"},
      {"an empty object", 200, "{}", 200, R"({"system":{},"devices":[]})", ""},
      {"another program", 200, R"({"status":"ok"})", 500, "oops", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.out.clear();
    comfy1.on("/system_stats", [&](const ReceivedRequest&, Connection& conn) {
      if (c.status1 == 0) {
        conn.respond(404);
      } else {
        conn.respond(c.status1, c.body1);
      }
    });
    comfy2.answer("/system_stats", c.status2, c.body2);
    const std::size_t secondBefore = comfy2.targets().size();
    auto got = choose("off", std::nullopt);
    ASSERT_TRUE(got);
    const std::string want = c.want == "1"   ? comfy1.url()
                             : c.want == "2" ? comfy2.url()
                                             : std::string();
    EXPECT_EQ(got->comfy, want);
    if (want.empty()) {
      EXPECT_EQ(f.out, "Ollama: not watched.\nComfyUI: not answering on " + comfy1.url() +
                           ", so it isn't watched. If it runs on this PC, start it, then run "
                           "vintrel-agent config --comfy " +
                           comfy1.url() + "\n");
    } else {
      EXPECT_EQ(f.out, "Ollama: not watched.\nComfyUI: found at " + want + ", so it's watched.\n");
    }
    if (c.want == "1") {
      EXPECT_EQ(comfy2.targets().size(), secondBefore);
    }
  }
}

TEST_F(Probing, NothingListening) {
  RefusingPort a, b, c;
  setup.ollamaAt = {a.url()};
  setup.comfyAt = {b.url(), c.url()};
  auto got = choose();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ollama, "");
  EXPECT_EQ(got->comfy, "");
  EXPECT_EQ(f.out, "Ollama: not answering on " + a.url() +
                       ", so it isn't watched. If it runs on this PC, start it, then run "
                       "vintrel-agent config --ollama " +
                       a.url() +
                       "\n"
                       "ComfyUI: not answering on " +
                       b.url() +
                       ", so it isn't watched. If it runs on this PC, start it, then run "
                       "vintrel-agent config --comfy " +
                       b.url() + "\n");
}

// One limit covers every probe: after a stalled Ollama has taken its 2 s, the ComfyUI
// probes share what is left, instead of taking 2 s each.
TEST_F(Probing, OneLimitForAllProbes) {
  ollama.stall("/api/version");
  comfy1.stall("/system_stats");
  comfy2.stall("/system_stats");
  setup.probeLimit = 3s;
  const auto began = std::chrono::steady_clock::now();
  auto got = choose();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ollama, "");
  EXPECT_EQ(got->comfy, "");
  EXPECT_LT(took, 4500ms) << "each probe alone would have taken 2 s: 6 s in all";
  EXPECT_GE(took, 2900ms) << "the shared limit is not cut short";
  EXPECT_NE(f.out.find("ComfyUI: not answering on " + comfy1.url()), std::string::npos) << f.out;
}

TEST_F(Probing, FlagsAndEarlierAddresses) {
  ollama.answer("/api/version", 200, collect::testing::ollamaVersion());
  comfy1.answer("/system_stats", 200, collect::testing::comfyStats({{"cuda", ""}}));
  struct Case {
    std::string name;
    std::optional<std::string> ollamaFlag, comfyFlag;
    std::string earlierOllama, earlierComfy;
    Apps want;
    std::string out;
  } cases[] = {
      {"flags win over earlier addresses",
       "http://127.0.0.1:11434/",
       "https://gpu-box.lan:8443/comfy///",
       "http://old:1",
       "http://old:2",
       {"http://127.0.0.1:11434", "https://gpu-box.lan:8443/comfy"},
       "Ollama: watched at http://127.0.0.1:11434.\n"
       "ComfyUI: watched at https://gpu-box.lan:8443/comfy.\n"},
      {"an empty flag is off",
       "",
       "off",
       "http://old:1",
       "",
       {"", ""},
       "Ollama: not watched.\nComfyUI: not watched.\n"},
      {"earlier addresses are kept silently",
       std::nullopt,
       std::nullopt,
       "http://old:1",
       "http://old:2",
       {"http://old:1", "http://old:2"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.out.clear();
    auto got = choose(c.ollamaFlag, c.comfyFlag, c.earlierOllama, c.earlierComfy);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ollama, c.want.ollama);
    EXPECT_EQ(got->comfy, c.want.comfy);
    EXPECT_EQ(f.out, c.out);
  }
  EXPECT_EQ(probes(), 0u);
}

TEST_F(Probing, AnOllamaErrorStopsBeforeComfy) {
  comfy1.answer("/system_stats", 200, collect::testing::comfyStats({{"cuda", ""}}));
  auto got = choose("ollama.lan:11434", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "--ollama: \"ollama.lan:11434\" isn't an address like http://127.0.0.1:11434 (or off)");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(probes(), 0u);
}

// ---- config ----

TEST_F(Pairing, ConfigPrintsTheFourLines) {
  f.elevated = false;  // showing needs no administrator
  saveConfig({.dashboard = "https://dash.example.com",
              .token = "t",
              .name = "Lab \"PC\"",
              .ollama = "",
              .comfy = "http://127.0.0.1:8000"});
  ASSERT_TRUE(runConfig({"extra", "args"}));
  EXPECT_EQ(f.out,
            "Dashboard: https://dash.example.com\n"
            "Name there: Lab \"PC\"\n"
            "Ollama: off\n"
            "ComfyUI: http://127.0.0.1:8000\n");
  EXPECT_EQ(restarts, 0);
}

TEST_F(Pairing, ConfigNeedsAPairedPC) {
  auto r = runConfig({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(config::errNotPaired));
  r = runConfig({"--ollama", "off"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(config::errNotPaired)) << "loaded before anything else";
}

TEST_F(Pairing, ConfigChangesOnlyTheServers) {
  struct Case {
    std::string name;
    config::Config before;
    Args args;
    std::string out;
    std::string ollama, comfy;
  } cases[] = {
      {"ollama given, comfy unchanged",
       {.dashboard = "https://d.example.com",
        .token = "tok",
        .name = "PC",
        .ollama = "",
        .comfy = "http://127.0.0.1:8000"},
       {"--ollama", "http://127.0.0.1:11434/"},
       "Ollama: watched at http://127.0.0.1:11434.\nComfyUI: watched at http://127.0.0.1:8000.\n",
       "http://127.0.0.1:11434",
       "http://127.0.0.1:8000"},
      {"ollama off, comfy was off",
       {.dashboard = "https://d.example.com",
        .token = "tok",
        .name = "PC",
        .ollama = "http://127.0.0.1:11434",
        .comfy = ""},
       {"--ollama", "off"},
       "Ollama: not watched.\nComfyUI: not watched.\n",
       "",
       ""},
      {"comfy only",
       {.dashboard = "https://d.example.com",
        .token = "tok",
        .name = "PC",
        .ollama = "http://127.0.0.1:11434",
        .comfy = "http://127.0.0.1:8000"},
       {"--comfy=off"},
       "Ollama: watched at http://127.0.0.1:11434.\nComfyUI: not watched.\n",
       "http://127.0.0.1:11434",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.out.clear();
    saveConfig(c.before);
    restartResult = {true, {}};
    ASSERT_TRUE(runConfig(c.args));
    EXPECT_EQ(f.out, c.out);
    config::Config want = c.before;
    want.ollama = c.ollama;
    want.comfy = c.comfy;
    EXPECT_EQ(loaded(), want);
  }
  EXPECT_EQ(probes(), 0u) << "config never probes";
  EXPECT_EQ(restarts, 3);
}

TEST_F(Pairing, ConfigFailures) {
  const config::Config before{.dashboard = "https://d.example.com",
                              .token = "tok",
                              .name = "PC",
                              .ollama = "http://127.0.0.1:11434",
                              .comfy = ""};
  {
    SCOPED_TRACE("not elevated");
    saveConfig(before);
    const std::string bytes = fileBytes();
    f.elevated = false;
    auto r = runConfig({"--comfy", "off"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Changing the settings" WORDS_NEEDS_ADMIN);
    EXPECT_EQ(fileBytes(), bytes);
    f.elevated = true;
  }
  {
    SCOPED_TRACE("a bad address");
    saveConfig(before);
    const std::string bytes = fileBytes();
    auto r = runConfig({"--comfy", "http://user:pw@127.0.0.1:8188"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "--comfy: \"http://user:xxxxx@127.0.0.1:8188\" isn't an address like "
              "http://127.0.0.1:8188 (or off)");
    EXPECT_EQ(fileBytes(), bytes);
    EXPECT_EQ(restarts, 0);
  }
  {
    SCOPED_TRACE("the restart fails after the save");
    saveConfig(before);
    restartResult = {true, base::fail("timed out waiting for the service")};
    auto r = runConfig({"--comfy", "http://127.0.0.1:8188"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "saved, but the service didn't restart: timed out waiting for "
              "the service");
    EXPECT_EQ(loaded().comfy, "http://127.0.0.1:8188");
  }
  {
    SCOPED_TRACE("not installed: nothing more");
    saveConfig(before);
    f.out.clear();
    restartResult = {false, base::fail("access is denied")};
    ASSERT_TRUE(runConfig({"--comfy", "off"}));
    EXPECT_EQ(f.out, "Ollama: watched at http://127.0.0.1:11434.\nComfyUI: not watched.\n");
  }
}

// The entry runs the commands with the system's own pieces; natively no service is
// installed and nothing is kept for a tray program.
TEST_F(Pairing, ThroughTheEntry) {
  auto p = f.platform();
  EXPECT_EQ(
      dispatch({"pair", "--allow-http", "--ollama=off", "--comfy=off", dash.url(), "wxyz-9876"}, p),
      0)
      << f.err;
  EXPECT_TRUE(
      f.out.ends_with("Paired: this PC is \"Lab PC\" on the dashboard.\n"
                      "Now start it as a service: " WORDS_INSTALL "\n"))
      << f.out;
  f.out.clear();
  EXPECT_EQ(dispatch({"config"}, p), 0) << f.err;
  EXPECT_EQ(f.out,
            "Dashboard: " + dash.url() + "\nName there: Lab PC\nOllama: off\nComfyUI: off\n");
}

}  // namespace
}  // namespace vintrel::cmd
