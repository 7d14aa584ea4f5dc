/*
 * Drives the agent's command line through its text: arguments go into dispatch or parse, and the
 * tests compare what comes back with exact strings. A FakePlatform takes the place of the process,
 * so its out and err strings hold what a command wrote, and its env and elevated fields set what
 * the command sees. Most tests walk a table of cases and build a new fake or flag set for each
 * one, which keeps output and flag values from carrying over. Wording that comes from words() is
 * compared through the WORDS_ macros, so a change there has to reach both.
 */
#include "cmd/vintrel-agent/app.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/vintrel-agent/fake_platform_test.h"
#include "cmd/vintrel-agent/words_test.h"
#include "internal/base/flags.h"
#include "internal/config/config.h"
#include "internal/config/protect.h"
#include "internal/config/testdir.h"
#include "tests/support/streams.h"

namespace vintrel::cmd {
namespace {

// The first word alone decides here. "help" prints the general text even when a command name
// follows it, and version is registered as taking no arguments, so dispatch drops "--check" and
// "extra" instead of rejecting them.
TEST(Dispatch, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string help = helpText();
  // The version is spelled out instead of read from kVersion, so these cases fail if the test is
  // linked with another version text.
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

// Command names match by exact case, and "--version" gets no special treatment. An empty argument
// still counts as an argument: it reaches the lookup and fails there, where an empty list would
// print the help. Quoting turns the newline in a"b\n into a backslash and an n, which keeps the
// error on one line.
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
  // The version command is the last entry of the help table, so its line ends the text. "
  // version" is 9 characters, and 18 spaces bring the description to column 27.
  EXPECT_TRUE(t.ends_with("  version                  the agent's version\n"));
  EXPECT_EQ(t.find('\r'), std::string::npos);
  EXPECT_NE(t.find("  " WORDS_PAIR " https://dashboard.example.com <code>\n"), std::string::npos);
}

TEST(ConfigPath, EnvironmentOverridesUnlessEmpty) {
  FakePlatform f;
  EXPECT_EQ(configPath(f.platform()), config::DefaultPath());
  f.env["VINTREL_AGENT_CONFIG"] = "";
  EXPECT_EQ(configPath(f.platform()), config::DefaultPath());
  f.env["VINTREL_AGENT_CONFIG"] = "D:\\x\\c.json";
  EXPECT_EQ(configPath(f.platform()), "D:\\x\\c.json");
}

// A new fake counts as elevated, so the first check passes untouched. needAdmin joins the
// operation and the refusal without adding a space, so the refusal's words must bring their own.
TEST(NeedAdmin, NamesTheOperation) {
  FakePlatform f;
  EXPECT_TRUE(needAdmin(f.platform(), "Pairing"));
  f.elevated = false;
  auto r = needAdmin(f.platform(), "Installing the service");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Installing the service" WORDS_NEEDS_ADMIN);
}

// parse runs the flag set again after each positional argument it takes, so "--" shields just the
// argument right after it. For a -- -x --allow-http, the first pass stops at a, the second skips
// "--" and yields -x, and the third reads --allow-http as a flag.
TEST(Parse, FlagsAndPositionalArgumentsMix) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    // An empty value is not the same as no flag: -ollama "" gives an empty string, while nullopt
    // means the flag never appeared. When the flag is repeated, the last value wins.
    std::optional<std::string> ollama;
    bool allowHTTP;
  };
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
    // parse installs its own output function, which discards everything, so messages stays empty
    // only while that replacement happens before the first pass.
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

// The error shows a flag with two dashes however it was typed, and without its value: -x=1 is
// reported as --x. That case also fails on the second pass, after x was already taken as
// positional, and the whole parse still returns an error.
TEST(Parse, FlagErrorsAreOneLineThatPointsToTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"https://d", "CODE", "--ollama"}, "--ollama needs a value: see vintrel-agent pair --help"},
      {{"--bogus", "x"}, "there's no flag --bogus: see vintrel-agent pair --help"},
      {{"x", "-x=1"}, "there's no flag --x: see vintrel-agent pair --help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    base::FlagSet flags("pair");
    AppFlags app;
    app.add(flags);
    std::string written;
    // The real standard streams are captured because a listing could also go straight to them,
    // past the flag set's output function.
    test::Captured got = test::captureStandardStreams([&] {
      auto r = parse(flags, c.args);
      // A failed assertion here leaves only the lambda. written then stays empty, and the
      // comparison below fails as well.
      ASSERT_FALSE(r);
      written = r.error().text();
    });
    EXPECT_EQ(written, c.error);
    // The listing of the flag set is not written anywhere.
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, "");
  }
}

// A request for help after any command prints that command's help and does nothing else:
// with a paired configuration at hand, `uninstall --help` must not remove it, `run -h`
// must not report, `pair ... /?` must not pair.
TEST(Dispatch, HelpAfterAnyCommandDoesNothingElse) {
  config::TestDir dir;
  const std::string path = dir.path("config.json");
  ASSERT_TRUE(config::Save(path, config::Config{.dashboard = "http://127.0.0.1:9",
                                                .token = "t",
                                                .name = "Lab PC",
                                                .ollama = "",
                                                .comfy = ""}));
  // Read back after saving, so the later comparison is with the file's actual bytes and not with
  // the fields given to Save.
  const std::string before = config::TestDir::read(path);
  const std::vector<std::string> commands = {"pair",   "install", "update", "uninstall",
                                             "status", "config",  "run",    "version"};
  // dispatch looks for a help request in all the arguments before any flag is parsed. That is why
  // --bogus raises no error and "--" doesn't turn /? into a plain argument.
  const std::vector<std::vector<std::string>> tails = {
      {"-h"},
      {"--help"},
      {"/?"},
      {"-help"},
      {"https://d.example.com", "ABCD-1234", "--help"},
      {"--ollama", "off", "-h", "--bogus"},
      {"--", "/?"},
  };
  // Includes run, install and version, whose arguments dispatch otherwise drops: the help check
  // comes before that. The list of names is kept by hand, so a new command is covered only once it
  // is added there.
  for (const std::string& command : commands) {
    for (const auto& tail : tails) {
      std::vector<std::string> args = {command};
      args.insert(args.end(), tail.begin(), tail.end());
      SCOPED_TRACE(testing::PrintToString(args));
      FakePlatform f;
      f.env["VINTREL_AGENT_CONFIG"] = path;
      auto p = f.platform();
      EXPECT_EQ(dispatch(args, p), 0);
      EXPECT_TRUE(f.out.starts_with("Usage: " WORDS_PROGRAM " " + command)) << f.out;
      EXPECT_EQ(f.err, "");
      EXPECT_EQ(config::TestDir::read(path), before);
    }
  }
}

// Each command's help in the help text's own style: its line, its flags as they are
// typed, and whether it needs an elevated prompt; printed once.
TEST(Dispatch, CommandHelpTexts) {
  // Flag descriptions start at column 23 here, not at 27 as in the general help: "  --ollama
  // <url|off>" is 20 characters and gets 3 spaces, "  --check" is 9 and gets 14. version has no
  // flags and needs no elevation, so its text ends after the description, with no blank line.
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {"pair", "Usage: " WORDS_PROGRAM " pair <dashboard> <code>\n"
               "  pair this PC with the dashboard, using a code from it\n"
               "\n"
               "  --ollama <url|off>   where Ollama is (found by itself if not given)\n"
               "  --comfy <url|off>    where ComfyUI is (found by itself if not given)\n"
               "  --allow-http         allow a dashboard address that isn't https\n"
               "\n" WORDS_RUN_AS_ADMIN "\n"},
      {"update", "Usage: " WORDS_PROGRAM " update\n"
                 "  install the latest release, if it's newer (it's signed, and checked)\n"
                 "\n"
                 "  --check              only say whether there's a newer one\n"
                 "\n" WORDS_RUN_AS_ADMIN "\n"},
      {"version", "Usage: " WORDS_PROGRAM " version\n  the agent's version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakePlatform f;
    auto p = f.platform();
    EXPECT_EQ(dispatch({c.command, "--help"}, p), 0);
    EXPECT_EQ(f.out, c.want);
    EXPECT_EQ(f.err, "");
  }
}

}  // namespace
}  // namespace vintrel::cmd
