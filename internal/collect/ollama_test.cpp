/*
 * Drives Ollama::Read over real HTTP and checks the report section it returns. The first tests set
 * one answer per path on a LocalServer, read through readFrom and compare the outcome. The order
 * of the requests matters throughout: a failure of /api/version or /api/ps leaves a section that
 * is not reachable, while a failure of /api/tags just loses the installed count. The later tests
 * turn to a refused connection, the shared deadline and cancellation by the caller.
 */
#include "internal/collect/ollama.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/collect/http.h"
#include "internal/collect/local_servers_test.h"
#include "tests/support/http_server.h"

namespace vintrel::collect {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;
using testing::PSModel;

// Reads once with a new client and a stop signal nobody else holds, so no caller can cut the
// reading short. The braces fill Base and Client in the order the class declares them.
report::Ollama readFrom(const std::string& base) {
  Ollama o{base, NewAppClient()};
  return o.Read(base::StopSignal());
}

TEST(Ollama, RealAnswers) {
  LocalServer server;
  std::vector<PSModel> models(3);
  // The other two models leave the context length out and have to come back with it absent, not 0.
  models[0].contextLength = "8192";
  models[1].name = "nomic-embed-text:latest";
  models[1].size = models[1].sizeVRAM = "848822272";
  // PSModel's figures and times go into the answer as JSON text, so a time brings its own quotes.
  // Later cases use this to send null, or a text where a number belongs.
  models[1].expiresAt = R"("2026-12-21T10:10:00.5-08:00")";
  models[2].name = "qwen2.5:32b";
  models[2].size = "21474836480";
  models[2].sizeVRAM = "12884901888";                                // partly in system memory
  models[2].expiresAt = R"("2318-03-28T09:52:22.372415043+02:00")";  // kept loaded for ever
  server.answer("/api/version", 200, testing::ollamaVersion("0.5.7"));
  server.answer("/api/ps", 200, testing::ollamaPS(models));
  server.answer("/api/tags", 200, testing::ollamaTags(40));

  report::Ollama got = readFrom(server.url());
  report::Ollama want;
  want.reachable = true;
  want.version = "0.5.7";
  // The first entry takes its name, sizes and time from PSModel's defaults. Times stay text, so
  // nanoseconds and zone offsets must come back unchanged.
  want.loaded = {
      {"llama3.1:8b-instruct-q4_K_M", 6654289920, 6654289920, "2026-12-21T11:05:31.123456789+01:00",
       8192},
      {"nomic-embed-text:latest", 848822272, 848822272, "2026-12-21T10:10:00.5-08:00",
       std::nullopt},
      {"qwen2.5:32b", 21474836480, 12884901888, "2318-03-28T09:52:22.372415043+02:00",
       std::nullopt},
  };
  want.installed = 40;
  EXPECT_EQ(got, want);
  // The reader needs a good version answer before it asks for the loaded models, and a good list
  // of those before it counts the installed ones.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/api/version", "/api/ps", "/api/tags"}));
}

// A server with more models loaded than a report holds: the first ones are kept, and
// every one is still checked.
TEST(Ollama, KeepsOnlyTheModelsAReportHolds) {
  struct Case {
    std::string name;
    std::size_t badAt;  // the model whose size is text; past the end: none
    std::size_t loaded;
    std::string error;
  };
  // A badAt of 40 is one past the last index, 39, so no size is spoiled. Index 38 lies beyond the
  // 32 models kept, yet its text size fails the decoding of the list, and the models gathered
  // before it are dropped too: the section has 0, not 32.
  const Case cases[] = {
      {"forty good ones", 40, 32, ""},
      {"a bad one past those kept", 38, 0, "api/ps: unexpected answer: is this the right port?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PSModel> models = testing::loadedModels(40);
    if (c.badAt < models.size()) models[c.badAt].size = R"("big")";
    LocalServer server;
    server.answer("/api/version", 200, testing::ollamaVersion());
    server.answer("/api/ps", 200, testing::ollamaPS(models));
    server.answer("/api/tags", 200, testing::ollamaTags(1));
    report::Ollama got = readFrom(server.url());
    EXPECT_EQ(got.error.value_or(""), c.error);
    // A wrong count must end the test here, since front and back are undefined on an empty vector.
    ASSERT_EQ(got.loaded.size(), c.loaded);
    if (c.loaded > 0) {
      EXPECT_EQ(got.loaded.front().name, "model-0:7b-q4_K_M");
      EXPECT_EQ(got.loaded.back().name, "model-31:7b-q4_K_M");
    }
  }
}

// How the three answers decide the section.
TEST(Ollama, Outcomes) {
  struct Route {
    Route(int s, std::string b) : status(s), body(std::move(b)) {}
    int status;
    std::string body;
  };
  // Members left out at the end of a case are absent or empty, as a failed reading must leave
  // them. That includes a version that was read well: the reader fills it in after /api/ps has
  // succeeded.
  struct Case {
    const char* name;
    Route version, ps, tags;
    bool reachable;
    std::optional<std::string> error, version_;
    std::vector<report::Model> loaded;
    std::optional<std::int64_t> installed;
  };
  const Route okVersion{200, testing::ollamaVersion("0.5.7")};
  const Route noModels{200, R"({"models":[]})"};
  const Route twoTags{200, testing::ollamaTags(2)};
  // An empty name makes the reader fall back to the model field.
  PSModel unnamed;
  unnamed.name = "";
  unnamed.model = "phi3:mini";
  PSModel nullSize;
  nullSize.size = "null";
  // Digits in quotes are still a text, so the whole /api/ps answer is refused, whereas a null size
  // just leaves that figure absent.
  PSModel textSize;
  textSize.size = R"("6654289920")";
  PSModel bare;
  bare.size = bare.sizeVRAM = bare.expiresAt = "null";
  const report::Model llama{"llama3.1:8b-instruct-q4_K_M", 6654289920, 6654289920,
                            "2026-12-21T11:05:31.123456789+01:00", std::nullopt};
  report::Model llamaNoSize = llama;
  llamaNoSize.sizeBytes.reset();
  const std::string unexpected = "unexpected answer: is this the right port?";
  // For the installed count, absent and 0 differ: a failed or undecodable /api/tags gives absent,
  // while an empty or null list gives 0. An error of /api/version is reported bare, one of /api/ps
  // with its path in front.
  const Case cases[] = {
      {"empty version, no models",
       {200, R"({"version":""})"},
       noModels,
       twoTags,
       true,
       {},
       {},
       {},
       2},
      {"version not found", {404, "404 page not found"}, noModels, twoTags, false, "HTTP 404"},
      {"version from another program",
       {200, "<html>Grafana</html>"},
       noModels,
       twoTags,
       false,
       unexpected},
      {"ps fails", okVersion, {500, R"({"error":"boom"})"}, twoTags, false, "api/ps: HTTP 500"},
      {"ps of another shape",
       okVersion,
       {200, testing::ollamaPS({textSize})},
       twoTags,
       false,
       "api/ps: " + unexpected},
      {"named by its model",
       okVersion,
       {200, testing::ollamaPS({unnamed})},
       twoTags,
       true,
       {},
       "0.5.7",
       {{"phi3:mini", 6654289920, 6654289920, "2026-12-21T11:05:31.123456789+01:00", std::nullopt}},
       2},
      {"size null",
       okVersion,
       {200, testing::ollamaPS({nullSize})},
       twoTags,
       true,
       {},
       "0.5.7",
       {llamaNoSize},
       2},
      {"only names",
       okVersion,
       {200, testing::ollamaPS({bare})},
       twoTags,
       true,
       {},
       "0.5.7",
       {{"llama3.1:8b-instruct-q4_K_M", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       2},
      {"models missing", okVersion, {200, "{}"}, twoTags, true, {}, "0.5.7", {}, 2},
      {"tags not found",
       okVersion,
       noModels,
       {404, "404 page not found"},
       true,
       {},
       "0.5.7",
       {},
       std::nullopt},
      {"tags of another shape",
       okVersion,
       noModels,
       {200, R"({"models":[1,2]})"},
       true,
       {},
       "0.5.7",
       {},
       std::nullopt},
      {"no tags", okVersion, noModels, {200, R"({"models":[]})"}, true, {}, "0.5.7", {}, 0},
      {"tags without models",
       okVersion,
       noModels,
       {200, R"({"models":null})"},
       true,
       {},
       "0.5.7",
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.answer("/api/version", c.version.status, c.version.body);
    server.answer("/api/ps", c.ps.status, c.ps.body);
    server.answer("/api/tags", c.tags.status, c.tags.body);
    report::Ollama got = readFrom(server.url());
    EXPECT_EQ(got.reachable, c.reachable);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.version, c.version_);
    EXPECT_EQ(got.loaded, c.loaded);
    EXPECT_EQ(got.installed, c.installed);
  }
}

// The very first request fails, so the error has no path in front and the rest of the section
// keeps its defaults.
TEST(Ollama, NobodyListening) {
  test::RefusingPort port;
  report::Ollama got = readFrom(port.url());
  report::Ollama want;
  want.error = "connection refused";
  EXPECT_EQ(got, want);
}

// The three requests share one 2 s deadline: answers that are each in time but late
// together end the reading at 2 s.
TEST(Ollama, OneDeadlineForAll) {
  LocalServer server;
  server.on("/api/version", [](const test::ReceivedRequest&, test::Connection& c) {
    if (c.sleep(1200ms)) c.respond(200, testing::ollamaVersion());
  });
  // The version arrives after 1.2 s, which leaves 0.8 s for an answer that takes another 1.2 s.
  // With 2 s per request both would be in time.
  server.on("/api/ps", [](const test::ReceivedRequest&, test::Connection& c) {
    if (c.sleep(1200ms)) c.respond(200, R"({"models":[]})");
  });
  report::Ollama got = readFrom(server.url());
  EXPECT_FALSE(got.reachable);
  EXPECT_EQ(got.error, "api/ps: no answer in 2 s");
  EXPECT_FALSE(got.version);
}

// The caller's own stop signal ends the reading too.
TEST(Ollama, CallerCancels) {
  LocalServer server;
  server.stall("/api/version");
  base::StopSignal stop;
  // Waiting for the first request makes the cancel hit a reading that is under way, not one that
  // has yet to start.
  std::thread canceller([&] {
    server.http().waitForRequests(1, 10s);
    stop.cancel();
  });
  // Built by hand because readFrom passes a signal of its own, which the canceller could not
  // reach.
  Ollama o{server.url(), NewAppClient()};
  report::Ollama got = o.Read(stop);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  EXPECT_FALSE(got.reachable);
  ASSERT_TRUE(got.error);
  EXPECT_FALSE(got.error->empty());
}

}  // namespace
}  // namespace vintrel::collect
