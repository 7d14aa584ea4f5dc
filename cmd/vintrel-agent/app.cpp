/*
 * Turns an argument list into one command's run and an exit status. `dispatch` answers help
 * itself, looks any other name up in a fixed table and hands the entry the `Platform` it was
 * given. A command reports failure by returning an error, which `dispatch` prints and turns into
 * status 1. The other functions are helpers for the commands: an `AppFlags` registers its flags on
 * a flag set first, and `parse` then fills it in.
 */
#include "cmd/vintrel-agent/app.h"

#include <map>

#include "cmd/vintrel-agent/install.h"
#include "cmd/vintrel-agent/pair.h"
#include "cmd/vintrel-agent/run.h"
#include "cmd/vintrel-agent/status.h"
#include "cmd/vintrel-agent/update.h"
#include "internal/base/flags.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/config/protect.h"

namespace vintrel::cmd {

using base::Error;
using base::Result;

std::string helpText() {
  std::string t;
  t += "vintrel-agent ";
  t += kVersion;
  t += ": reports this PC's GPU, Ollama and ComfyUI to the vintrel dashboard.\n";
  t += "\n";
  t += "On the dashboard, AI machines \u203a Add a PC gives a pairing code. Then, in\n";
  t += "PowerShell as administrator:\n";
  t += "\n";
  t += "  .\\vintrel-agent.exe pair ";
  t += config::exampleDashboard;
  t += " <code>\n";
  t += "  .\\vintrel-agent.exe install\n";
  t += "\n";
  t += "Commands:\n";
  t += "  pair <dashboard> <code>  pair this PC with the dashboard, using a code from it\n";
  t += "      --ollama <url|off>   where Ollama is (found by itself if not given)\n";
  t += "      --comfy <url|off>    where ComfyUI is (found by itself if not given)\n";
  t += "      --allow-http         allow a dashboard address that isn't https\n";
  t += "  install                  install and start the service and the tray icon (again: "
       "updates them)\n";
  t += "  update                   install the latest release, if it's newer (it's signed, and "
       "checked)\n";
  t += "      --check              only say whether there's a newer one\n";
  t += "  uninstall                stop and remove the service, the tray icon, the agent and "
       "its token\n";
  t += "  status                   what it's set to, and what it reads right now\n";
  t += "  config                   change what it watches, like pair's --ollama and --comfy\n";
  t += "  run                      report in this window (what the service runs); Ctrl+C "
       "stops\n";
  t += "  version                  the agent's version\n";
  return t;
}

std::string configPath(const Platform& p) {
  if (auto v = p.getenv("VINTREL_AGENT_CONFIG"); v && !v->empty()) return *v;
  return config::DefaultPath();
}

Result<void> needAdmin(const Platform& p, std::string_view operation) {
  // A platform whose `elevated` was never filled in counts as not elevated: calling an empty
  // std::function would throw.
  if (p.elevated && p.elevated()) return {};
  std::string text(operation);
  text += " needs PowerShell run as administrator (right-click \u203a Run as administrator)";
  return base::fail(std::move(text));
}

// `flags.parse` consumes flags up to the first argument that isn't one and returns what is left;
// the loop keeps that argument and parses the remainder again, until nothing is left. Each pass
// that goes on takes at least one argument, so the loop ends. Because every pass starts afresh,
// `--` covers only the argument right after it: with `a -- -x --allow-http`, the passes keep `a`,
// then `-x`, and the third still reads `--allow-http` as a flag.
Result<std::vector<std::string>> parse(base::FlagSet& flags, std::vector<std::string> args) {
  std::vector<std::string> positional;
  for (;;) {
    auto rest = flags.parse(args);
    if (!rest) return std::unexpected(rest.error());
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

// Built on first use and never deleted, so no destructor runs for it at exit. The `install` and
// `uninstall` entries leave out the second argument and so get the real system by default.
const std::map<std::string, Command, std::less<>>& commands() {
  static const auto* table = new std::map<std::string, Command, std::less<>>{
      {"run", {false, [](Platform& p, const Args&) { return runConsole(p); }}},
      {"pair", {true, [](Platform& p, const Args& a) { return pair(p, a); }}},
      {"config", {true, [](Platform& p, const Args& a) { return configure(p, a); }}},
      {"status", {false, [](Platform& p, const Args&) { return status(p); }}},
      {"update", {true, [](Platform& p, const Args& a) { return update(p, a); }}},
      {"install", {false, [](Platform& p, const Args&) { return install(p); }}},
      {"version",
       {false,
        [](Platform& p, const Args&) -> Result<void> {
          p.out(std::string(kVersion) + "\n");
          return {};
        }}},
      {"uninstall", {false, [](Platform& p, const Args&) { return uninstall(p); }}},
  };
  return *table;
}

}  // namespace

int dispatch(const std::vector<std::string>& args, Platform& p) {
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    p.out(helpText());
    return 0;
  }
  Result<void> result;
  auto it = commands().find(args[0]);
  if (it == commands().end()) {
    result = base::fail("there's no " + base::quote(args[0]) + " command: see vintrel-agent help");
  } else {
    Args rest;
    // Arguments to a command that takes none are dropped without an error: `version --check extra`
    // still prints the version.
    if (it->second.takesArgs) rest.assign(args.begin() + 1, args.end());
    result = it->second.run(p, rest);
  }
  if (!result) {
    p.err("error: " + result.error().text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vintrel::cmd
