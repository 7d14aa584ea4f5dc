#include "cmd/vintrel-agent/app.h"

#include <algorithm>
#include <map>

#include "cmd/vintrel-agent/install.h"
#include "cmd/vintrel-agent/pair.h"
#include "cmd/vintrel-agent/run.h"
#include "cmd/vintrel-agent/status.h"
#include "cmd/vintrel-agent/update.h"
#include "cmd/vintrel-agent/words.h"
#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/config/protect.h"

namespace vintrel::cmd {

using base::Error;
using base::Result;

namespace {

// One line of a command's entry in the help: a flag (or, for the command itself, its name
// and arguments) and what it does.
struct HelpLine {
  std::string_view left;
  std::string_view text;
};

// A command as the help shows it: its line and its flags' lines, in the help's order.
struct CommandHelp {
  std::string_view name;
  HelpLine line;
  std::vector<HelpLine> flags;
  bool needsAdmin = false;
};

const std::vector<CommandHelp>& commandHelp() {
  static const auto* table = new std::vector<CommandHelp>{
      {"pair",
       {"pair <dashboard> <code>", "pair this PC with the dashboard, using a code from it"},
       {{"--ollama <url|off>", "where Ollama is (found by itself if not given)"},
        {"--comfy <url|off>", "where ComfyUI is (found by itself if not given)"},
        {"--allow-http", "allow a dashboard address that isn't https"}},
       true},
      {"install",
       {"install", words().installDoes},
       {},
       true},
      {"update",
       {"update", "install the latest release, if it's newer (it's signed, and checked)"},
       {{"--check", "only say whether there's a newer one"}},
       true},
      {"uninstall",
       {"uninstall", words().uninstallDoes},
       {},
       true},
      {"status",
       {"status", "what it's set to, and what it reads right now"},
       {{"--json", "all of it as one JSON object, for scripts"}}},
      {"config",
       {"config", "change what it watches, like pair's --ollama and --comfy"},
       {{"--ollama <url|off>", "where Ollama is"}, {"--comfy <url|off>", "where ComfyUI is"}}},
      {"run", {"run", "report in this window (what the service runs); Ctrl+C stops"}, {}},
      {"version", {"version", "the agent's version"}, {}},
  };
  return *table;
}

// `left` after `indent`, padded so that the text starts at `column` (the help's is 27).
std::string helpLine(std::string_view indent, const HelpLine& l, std::size_t column = 27) {
  std::string t(indent);
  t += l.left;
  t += t.size() + 2 <= column ? std::string(column - t.size(), ' ') : std::string("  ");
  t += l.text;
  t += '\n';
  return t;
}

}  // namespace

std::string helpText() {
  std::string t;
  t += "vintrel-agent ";
  t += kVersion;
  t += ": reports this PC's GPU, Ollama and ComfyUI to the vintrel dashboard.\n";
  t += "\n";
  t += words().helpHowTo;
  t += "\n";
  t += "Commands:\n";
  for (const CommandHelp& c : commandHelp()) {
    t += helpLine("  ", c.line);
    // config's flags are pair's, which its line names.
    if (c.name == "config") continue;
    for (const HelpLine& f : c.flags) t += helpLine("      ", f);
  }
  return t;
}

std::string commandHelpText(std::string_view command) {
  for (const CommandHelp& c : commandHelp()) {
    if (c.name != command) continue;
    std::string t = "Usage: ";
    t += words().program;
    t += ' ';
    t += c.line.left;
    t += '\n';
    t += "  " + std::string(c.line.text) + "\n";
    if (!c.flags.empty()) {
      t += "\n";
      // The help's flag lines, without the indent that sets them under their command.
      for (const HelpLine& f : c.flags) t += helpLine("  ", f, 23);
    }
    if (c.needsAdmin) {
      t += '\n';
      t += words().runAsAdmin;
      t += '\n';
    }
    return t;
  }
  return helpText();
}

bool asksForHelp(std::string_view arg) {
  return arg == "-h" || arg == "--h" || arg == "-help" || arg == "--help" || arg == "/?";
}

std::string configPath(const Platform& p) {
  if (auto v = p.getenv("VINTREL_AGENT_CONFIG"); v && !v->empty()) return *v;
  return config::DefaultPath();
}

Result<void> needAdmin(const Platform& p, std::string_view operation) {
  if (p.elevated && p.elevated()) return {};
  std::string text(operation);
  text += words().needsAdmin;
  return base::fail(std::move(text));
}

Result<std::vector<std::string>> parse(base::FlagSet& flags, std::vector<std::string> args) {
  // The error says it all, once; the command's own help shows its flags.
  flags.setOutput([](std::string_view) {});
  std::vector<std::string> positional;
  for (;;) {
    auto rest = flags.parse(args);
    if (!rest) {
      return base::fail(rest.error().text() + ": see vintrel-agent " + flags.name() + " --help");
    }
    if (rest->empty()) return positional;
    positional.push_back(rest->front());
    args.assign(rest->begin() + 1, rest->end());
  }
}

void AppFlags::add(base::FlagSet& flags) {
  // The callbacks hold `this`, so the AppFlags must stay where it is until parsing is done. They
  // overwrite, so a repeated flag keeps its last value, and an empty value is stored as such,
  // distinct from a flag that wasn't given.
  flags.addFunc("ollama", "where Ollama is, or off", [this](std::string_view v) -> Result<void> {
    ollama = std::string(v);
    return {};
  });
  flags.addFunc("comfy", "where ComfyUI is, or off", [this](std::string_view v) -> Result<void> {
    comfy = std::string(v);
    return {};
  });
}

namespace {

using Args = std::vector<std::string>;

// A command the dispatcher knows; `takesArgs` says whether it sees the arguments after
// its name.
struct Command {
  bool takesArgs;
  std::function<Result<void>(Platform&, const Args&)> run;
};

const std::map<std::string, Command, std::less<>>& commands() {
  static const auto* table = new std::map<std::string, Command, std::less<>>{
      {"run", {false, [](Platform& p, const Args&) { return runConsole(p); }}},
      {"pair", {true, [](Platform& p, const Args& a) { return pair(p, a); }}},
      {"config", {true, [](Platform& p, const Args& a) { return configure(p, a); }}},
      {"status", {true, [](Platform& p, const Args& a) { return status(p, a); }}},
      {"update", {true, [](Platform& p, const Args& a) { return update(p, a); }}},
      {"install", {false, [](Platform& p, const Args&) { return install(p); }}},
      {"version",
       {false,
        [](Platform& p, const Args&) -> Result<void> {
          p.out(std::string(kVersion) + "\n");
          return {};
        }}},
      {"uninstall", {true, [](Platform& p, const Args& a) { return uninstall(p, a); }}},
  };
  return *table;
}

}  // namespace

int dispatch(const std::vector<std::string>& args, Platform& p) {
  if (args.empty() || args[0] == "help" || asksForHelp(args[0])) {
    p.out(helpText());
    return 0;
  }
  Result<void> result;
  auto it = commands().find(args[0]);
  if (it != commands().end() && std::any_of(args.begin() + 1, args.end(),
                                            [](const std::string& a) { return asksForHelp(a); })) {
    // A request for help wherever it stands, and nothing else: `uninstall --help` must
    // not uninstall.
    p.out(commandHelpText(args[0]));
    return 0;
  }
  if (it == commands().end()) {
    result = base::fail("there's no " + base::quote(args[0]) + " command: see vintrel-agent help");
  } else {
    Args rest;
    if (it->second.takesArgs) rest.assign(args.begin() + 1, args.end());
    result = it->second.run(p, rest);
  }
  if (!result) {
    // Errors carry what peers answered: one line, nothing the terminal acts on.
    p.err("error: " + base::escapeControls(result.error().text()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vintrel::cmd
