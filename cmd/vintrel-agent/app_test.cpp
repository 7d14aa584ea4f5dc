/*
 * Checks the command-line pieces against a `FakePlatform`, which records both output streams in
 * strings and answers from a map. The dispatch cases run whole commands and compare the exit
 * status and both streams; the rest call one helper at a time. Error texts from `dispatch` and
 * `needAdmin` are compared in full, so rewording one means changing it here too.
 */
#include "cmd/vintrel-agent/app.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/vintrel-agent/fake_platform_test.h"
#include "internal/base/flags.h"
#include "internal/config/protect.h"

namespace vintrel::cmd {
namespace {

// Words after `help` or `version` must be ignored, not refused, and nothing may reach the error
// stream. The expected help comes from `helpText` itself, so this shows which arguments lead to
// it, not what it says.
TEST(Dispatch, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string help = helpText();
  const Case cases[] = {
      {{}, help},
      {{"help"}, help},
      {{"-h"}, help},
      {{"--help"}, help},
      {{"help", "pair", "--bogus"}, help},
      {{"version"}, "0.3.0\n"},
      {{"version", "--check", "extra"}, "0.3.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakePlatform f;
    auto p = f.platform();
    EXPECT_EQ(dispatch(c.args, p), 0);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, "");
  }
}

// Lookup is exact and case-sensitive. An empty name is an unknown command, unlike an empty
// argument list, which prints the help. The quote and newline in the fourth name must come out
// escaped, so the error stays on one line.
TEST(Dispatch, UnknownCommandNamesItQuoted) {
  struct Case {
    std::string arg, err;
  };
  const Case cases[] = {
      {"Run", "error: there's no \"Run\" command: see vintrel-agent help\n"},
      {"HELP", "error: there's no \"HELP\" command: see vintrel-agent help\n"},
      {"--version", "error: there's no \"--version\" command: see vintrel-agent help\n"},
      {"a\"b\n", "error: there's no \"a\\\"b\\n\" command: see vintrel-agent help\n"},
      {"", "error: there's no \"\" command: see vintrel-agent help\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    FakePlatform f;
    auto p = f.platform();
    EXPECT_EQ(dispatch({c.arg, "more"}, p), 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, c.err);
  }
}

TEST(HelpText, FirstLineCarriesVersionAndEveryLineEnds) {
  std::string t = helpText();
  EXPECT_TRUE(t.starts_with("vintrel-agent 0.3.0: reports this PC's GPU"));
  EXPECT_TRUE(t.ends_with("  version                  the agent's version\n"));
  EXPECT_EQ(t.find('\r'), std::string::npos);
  EXPECT_NE(t.find("  .\\vintrel-agent.exe pair https://dashboard.example.com <code>\n"),
            std::string::npos);
}

// The lambdas from `platform()` read `f.env` when they are called, so each change to the map shows
// in the next `configPath`.
TEST(ConfigPath, EnvironmentOverridesUnlessEmpty) {
  FakePlatform f;
  EXPECT_EQ(configPath(f.platform()), config::DefaultPath());
  f.env["VINTREL_AGENT_CONFIG"] = "";
  EXPECT_EQ(configPath(f.platform()), config::DefaultPath());
  f.env["VINTREL_AGENT_CONFIG"] = "D:\\x\\c.json";
  EXPECT_EQ(configPath(f.platform()), "D:\\x\\c.json");
}

TEST(NeedAdmin, NamesTheOperation) {
  FakePlatform f;
  EXPECT_TRUE(needAdmin(f.platform(), "Pairing"));
  f.elevated = false;
  auto r = needAdmin(f.platform(), "Installing the service");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Installing the service needs PowerShell run as administrator "
            "(right-click \u203a Run as administrator)");
}

TEST(Parse, FlagsAndPositionalArgumentsMix) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::optional<std::string> ollama;
    bool allowHTTP;
  };
  // The third case gives `-ollama` an empty value, which must stay distinct from no value, and
  // shows that one dash works like two. In the fourth, `--` makes `-x` positional; in the fifth it
  // covers `-x` only, so the `--allow-http` after it is still a flag. A repeated flag keeps its
  // last value, and a lone `-` is an ordinary argument.
  const Case cases[] = {
      {{"https://d", "CODE", "--ollama", "off"}, {"https://d", "CODE"}, "off", false},
      {{"--ollama=off", "https://d", "CODE"}, {"https://d", "CODE"}, "off", false},
      {{"https://d", "-ollama", "", "CODE", "-allow-http"}, {"https://d", "CODE"}, "", true},
      {{"--", "-x", "CODE"}, {"-x", "CODE"}, std::nullopt, false},
      {{"a", "--", "-x", "--allow-http"}, {"a", "-x"}, std::nullopt, true},
      {{"--ollama", "a", "--ollama", "b"}, {}, "b", false},
      {{"-", "x"}, {"-", "x"}, std::nullopt, false},
      {{}, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string messages;
    base::FlagSet flags("pair");
    flags.setOutput([&](std::string_view s) { messages += s; });
    AppFlags app;
    app.add(flags);
    bool allowHTTP = false;
    flags.addBool("allow-http", "allow a dashboard address that isn't https", allowHTTP);
    auto got = parse(flags, c.args);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.positional);
    EXPECT_EQ(app.ollama, c.ollama);
    EXPECT_FALSE(app.comfy.has_value());
    EXPECT_EQ(allowHTTP, c.allowHTTP);
    EXPECT_EQ(messages, "");
  }
}

// A missing value, an unknown flag and a request for help all make `parse` fail, so a caller has
// one result to check. `x -h` shows that the error also comes through on a later pass, after a
// positional argument was taken.
TEST(Parse, FlagErrorsAreReturnedAndExplained) {
  const std::vector<std::string> cases[] = {
      {"https://d", "CODE", "--ollama"},
      {"--bogus", "x"},
      {"x", "-h"},
      {"--help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::string messages;
    base::FlagSet flags("pair");
    flags.setOutput([&](std::string_view s) { messages += s; });
    AppFlags app;
    app.add(flags);
    auto got = parse(flags, args);
    ASSERT_FALSE(got);
    // The flag set explains itself, listing its flags with their help texts.
    EXPECT_NE(messages.find("where Ollama is, or off"), std::string::npos) << messages;
    EXPECT_NE(messages.find("where ComfyUI is, or off"), std::string::npos) << messages;
  }
}

}  // namespace
}  // namespace vintrel::cmd
