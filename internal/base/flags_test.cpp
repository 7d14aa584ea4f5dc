/*
 * Exercises flag parsing, its error texts and its listing, mostly through a fixture whose setters
 * write into the fixture's own members. The table tests run many argument lists through one flag
 * set, so they reset the variables or the collected output between rows. Because a mistake writes
 * its message followed by the whole listing, and a help request writes the listing alone, one
 * expected listing serves both. The later tests build small sets of their own, and the last
 * captures the process's standard streams to see where output lands.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/streams.h"

namespace vintrel::base {
namespace {

using Args = std::vector<std::string>;

// The flags of a command like pair: a true/false flag, two flags with setters that
// keep whether they were given, and a string flag with a default.
class FlagsTest : public testing::Test {
 protected:
  FlagsTest() : flags("pair") {
    flags.addBool("allow-http", "allow a dashboard address that isn't https", allowHTTP);
    flags.addFunc("ollama", "where Ollama is, or off", [this](std::string_view v) -> Result<void> {
      ollama = std::string(v);
      return {};
    });
    flags.addFunc("comfy", "where ComfyUI is, or off", [this](std::string_view v) -> Result<void> {
      comfy = std::string(v);
      return {};
    });
    // This setter stores nothing; it is here to return an error, whose text the parser must append
    // to its own message.
    flags.addFunc("port", "the `number` to use", [](std::string_view v) -> Result<void> {
      if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail("not a number");
      }
      return {};
    });
    // The variable already holds "studio" here, which makes that the default in the listing even
    // after a test changes it.
    flags.addString("name", "the PC's name", name);
    flags.setOutput([this](std::string_view s) { out += s; });
  }

  bool allowHTTP = false;
  // Optional, so that a flag not given (nullopt) differs from one given an empty value ("").
  std::optional<std::string> ollama, comfy;
  std::string name = "studio";
  std::string out;
  // As the last member it is destroyed first, before the variables and the output text its
  // callbacks refer to.
  FlagSet flags;
};

// Flags appear in name order, not in the order of registration, and "number" comes from the back
// quotes in the help text of port.
const char kUsage[] =
    "Usage of pair:\n"
    "  -allow-http\n"
    "    \tallow a dashboard address that isn't https\n"
    "  -comfy value\n"
    "    \twhere ComfyUI is, or off\n"
    "  -name string\n"
    "    \tthe PC's name (default \"studio\")\n"
    "  -ollama value\n"
    "    \twhere Ollama is, or off\n"
    "  -port number\n"
    "    \tthe number to use\n";

TEST_F(FlagsTest, Parse) {
  // The member defaults are the state after a parse that sets nothing, so a row spells out only
  // the values its arguments change, up to the last one that differs.
  struct Case {
    Args args;
    Args rest;
    bool allowHTTP = false;
    std::optional<std::string> ollama = std::nullopt;
    std::optional<std::string> comfy = std::nullopt;
    std::string name = "studio";
  };
  const Case cases[] = {
      {{}, {}},
      {{"https://dash.example.com", "CODE"}, {"https://dash.example.com", "CODE"}},
      {{"--ollama", "http://127.0.0.1:11434", "CODE"}, {"CODE"}, false, "http://127.0.0.1:11434"},
      {{"-ollama=off", "-comfy", "x"}, {}, false, "off", "x"},
      {{"--ollama=a=b"}, {}, false, "a=b"},
      // Present but empty, both ways.
      {{"--ollama="}, {}, false, ""},
      {{"--comfy", ""}, {}, false, std::nullopt, ""},
      // The next argument is the value whatever it looks like.
      {{"--ollama", "-x", "--comfy", "--"}, {}, false, "-x", "--"},
      // Given twice: the last value.
      {{"--ollama", "a", "-ollama", "b", "--name=x", "-name", "y"}, {}, false, "b", {}, "y"},
      {{"--allow-http"}, {}, true},
      {{"-allow-http", "false"}, {"false"}, true},
      {{"--allow-http", "--allow-http=false"}, {}, false},
      {{"-allow-http=1"}, {}, true},
      {{"-allow-http=t"}, {}, true},
      {{"-allow-http=T"}, {}, true},
      {{"-allow-http=TRUE"}, {}, true},
      {{"-allow-http=True"}, {}, true},
      {{"-allow-http=true", "-allow-http=0"}, {}, false},
      {{"-allow-http=true", "-allow-http=f"}, {}, false},
      {{"-allow-http=true", "-allow-http=F"}, {}, false},
      {{"-allow-http=true", "-allow-http=FALSE"}, {}, false},
      {{"-allow-http=true", "-allow-http=False"}, {}, false},
      // Parsing stops at the first argument that is not a flag.
      {{"CODE", "--allow-http"}, {"CODE", "--allow-http"}},
      {{"-", "--allow-http"}, {"-", "--allow-http"}},
      // A lone "--" ends the flags and is dropped; one more is kept.
      {{"--", "-x", "CODE"}, {"-x", "CODE"}},
      {{"--allow-http", "--", "--", "--ollama"}, {"--", "--ollama"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The set is shared by the rows and writes only the variables of flags it meets, so a value
    // from the row before would otherwise remain.
    allowHTTP = false;
    ollama.reset();
    comfy.reset();
    name = "studio";
    auto rest = flags.parse(c.args);
    ASSERT_TRUE(rest) << rest.error().text();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(allowHTTP, c.allowHTTP);
    EXPECT_EQ(ollama, c.ollama);
    EXPECT_EQ(comfy, c.comfy);
    EXPECT_EQ(name, c.name);
    // A successful parse writes nothing. The text is never cleared in this loop, so output from an
    // earlier row would show here too.
    EXPECT_EQ(out, "");
  }
}

TEST_F(FlagsTest, Errors) {
  struct Case {
    Args args;
    std::string want;
  };
  // Messages about a flag name it with two dashes however it was typed ("-nope=1" gives "--nope"),
  // while syntax errors repeat the argument as written. Names are case-sensitive, so "--Ollama" is
  // unknown.
  const Case cases[] = {
      {{"--nope"}, "there's no flag --nope"},
      {{"-nope=1", "CODE"}, "there's no flag --nope"},
      {{"--Ollama", "x"}, "there's no flag --Ollama"},
      {{"--ollama"}, "--ollama needs a value"},
      {{"-comfy", "x", "-name"}, "--name needs a value"},
      {{"--allow-http=yes"}, "--allow-http takes true or false (or nothing), not \"yes\""},
      {{"--allow-http="}, "--allow-http takes true or false (or nothing), not \"\""},
      {{"--port", "8o"}, "\"8o\" isn't a value for --port: not a number"},
      {{"--port="}, "\"\" isn't a value for --port: not a number"},
      {{"---x"}, "---x isn't a flag"},
      {{"-=x"}, "-=x isn't a flag"},
      {{"--=x"}, "--=x isn't a flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    out.clear();
    auto rest = flags.parse(c.args);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().text(), c.want);
    // An ordinary mistake must not be taken for a request for help, which callers may treat
    // differently.
    EXPECT_FALSE(rest.error().is(errHelp));
    EXPECT_EQ(out, c.want + "\n" + kUsage);
  }
}

TEST_F(FlagsTest, BadValueLeavesTheVariable) {
  // Starting from true shows that the failed parse didn't write false.
  allowHTTP = true;
  ASSERT_FALSE(flags.parse(Args{"--allow-http=maybe"}));
  EXPECT_TRUE(allowHTTP);
}

TEST_F(FlagsTest, Help) {
  // The value in "-help=1" is ignored, and in the last list the flag before "-h" is accepted
  // first, without adding to the output.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help=1"}, Args{"--ollama=x", "-h"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    out.clear();
    auto rest = flags.parse(args);
    ASSERT_FALSE(rest);
    EXPECT_TRUE(rest.error().is(errHelp));
    EXPECT_EQ(rest.error().text(), "flag: help requested");
    EXPECT_EQ(out, kUsage);
  }
}

TEST(Flags, DefinedHelpFlagIsAFlag) {
  bool help = false;
  FlagSet flags("update");
  flags.addBool("h", "show help", help);
  std::string out;
  flags.setOutput([&](std::string_view s) { out += s; });
  auto rest = flags.parse(Args{"-h", "x"});
  ASSERT_TRUE(rest);
  EXPECT_TRUE(help);
  EXPECT_EQ(*rest, Args{"x"});
  // Only "h" was registered, so "--help" is still an undefined name and ends the parse with an
  // error.
  EXPECT_FALSE(flags.parse(Args{"--help"}));
}

TEST_F(FlagsTest, IsSet) {
  // Being given is what counts: a flag set to false is still reported as set, and a name the set
  // doesn't know is simply not set.
  ASSERT_TRUE(flags.parse(Args{"--comfy=off", "--allow-http=false"}));
  EXPECT_TRUE(flags.isSet("comfy"));
  EXPECT_TRUE(flags.isSet("allow-http"));
  EXPECT_FALSE(flags.isSet("ollama"));
  EXPECT_FALSE(flags.isSet("nope"));
}

TEST(Flags, Listing) {
  bool v = false, on = true;
  // The quotes inside the default must come out escaped in the listing.
  std::string s, dflt = "a \"b\"";
  FlagSet flags("update");
  flags.addBool("v", "say more", v);
  // The line break in this help text checks that the second line is indented like the first, and
  // the true variable that "(default true)" is added.
  flags.addBool("check", "only say whether\nthere's a newer one", on);
  flags.addString("from", "where `url` is", s);
  flags.addString("to", "target", dflt);
  flags.addFunc("x", "set x", [](std::string_view) -> Result<void> { return {}; });
  EXPECT_EQ(flags.defaults(),
            "  -check\n"
            "    \tonly say whether\n"
            "    \tthere's a newer one (default true)\n"
            "  -from url\n"
            "    \twhere url is\n"
            "  -to string\n"
            "    \ttarget (default \"a \\\"b\\\"\")\n"
            "  -v\tsay more\n"
            "  -x value\n"
            "    \tset x\n");
  std::string out;
  flags.setOutput([&](std::string_view t) { out += t; });
  flags.usage();
  EXPECT_EQ(out, "Usage of update:\n" + flags.defaults());
}

// Without an output of its own a set writes to the process's standard error, as the
// agent writes its own lines there (the same bytes, "\n" line ends); with one, nothing
// reaches standard error or standard output.
TEST(Flags, OutputGoesOnlyWhereItIsSent) {
  std::string value;
  {
    FlagSet flags("config");
    flags.addString("ollama", "where Ollama is, or off", value);
    // A default-constructed Result holds a value, so the failure asserted below also proves that
    // the parse ran inside the capture.
    Result<std::vector<std::string>> rest;
    test::Captured got = test::captureStandardStreams([&] { rest = flags.parse(Args{"--comfy"}); });
    ASSERT_FALSE(rest);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "there's no flag --comfy\n"
              "Usage of config:\n"
              "  -ollama string\n"
              "    \twhere Ollama is, or off\n");
  }
  {
    FlagSet flags("config");
    flags.addString("ollama", "where Ollama is, or off", value);
    std::string sent;
    flags.setOutput([&](std::string_view t) { sent += t; });
    Result<std::vector<std::string>> rest, help;
    test::Captured got = test::captureStandardStreams([&] {
      rest = flags.parse(Args{"--comfy"});
      help = flags.parse(Args{"--help"});
    });
    ASSERT_FALSE(rest);
    ASSERT_FALSE(help);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    // A search rather than an exact match, because the listing of the help request is appended to
    // the same text.
    EXPECT_NE(sent.find("there's no flag --comfy\nUsage of config:\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vintrel::base
