// The agent's command line: the help text, the dispatch of commands, and the small
// pieces every command shares (where the configuration lives, whether the process may
// change the system, flag parsing that lets flags and arguments mix).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::base {
class FlagSet;
}

namespace vintrel::cmd {

// The agent's version text, fixed at build time (version.cpp: one object holds it, so a
// test build can link a second agent with another version from the same library).
extern const std::string_view kVersion;

// While it lives, the console's interrupts (Ctrl+C, Ctrl+Break) no longer end the
// process; each one calls the function it was made with instead.
class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
};
using WatchInterrupts =
    std::function<std::unique_ptr<InterruptWatch>(std::function<void()> onInterrupt)>;

// While it lives, the machine's sleep and wake call the functions it was made with
// (sleep.h); null where nothing tells of them.
class SleepWatch;
struct SleepEvents;
using WatchSleep = std::function<std::unique_ptr<SleepWatch>(SleepEvents events)>;

// What the commands reach of the process: its streams, its environment, the elevation
// of its token, the console's interrupts and the machine's sleep. Tests replace each one.
struct Platform {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<bool()> elevated;
  WatchInterrupts interrupts;
  WatchSleep sleeps;  // absent: run sees no sleep or wake
};

// The real process's streams, environment, token and console.
Platform processPlatform();

// The console's interrupts of the real process (natively SIGINT and SIGTERM).
std::unique_ptr<InterruptWatch> watchConsoleInterrupts(std::function<void()> onInterrupt);

// Whether the service control manager started this process: its parent is services.exe
// in the system folder, and was running before this process began. An error means the
// question couldn't be answered; callers count it as no.
[[nodiscard]] base::Result<bool> startedByServiceManager();

std::string helpText();
// One command's usage, its flags and whether it needs an elevated prompt; the help text
// for a name that is no command.
std::string commandHelpText(std::string_view command);
// "-h", "--help" (also "-help", "--h") or "/?".
bool asksForHelp(std::string_view arg);

// Runs the command named by args[0] (args exclude the program name) and returns the
// exit status, having written any error as one "error: ..." line.
int dispatch(const std::vector<std::string>& args, Platform& p);

// The configuration file's path: VINTREL_AGENT_CONFIG when set and not empty, else the
// default path.
std::string configPath(const Platform& p);

// No error when the process token is elevated; else the error naming `operation`.
[[nodiscard]] base::Result<void> needAdmin(const Platform& p, std::string_view operation);

// Parses `args` with `flags`, letting flags and positional arguments come in any order;
// returns the positional arguments. A flag error is one line that ends by pointing to the
// command's help (the flag set's own listing is not written).
[[nodiscard]] base::Result<std::vector<std::string>> parse(base::FlagSet& flags,
                                                           std::vector<std::string> args);

// The --ollama and --comfy flags: absent when not given, else the value as typed.
struct AppFlags {
  std::optional<std::string> ollama;
  std::optional<std::string> comfy;
  void add(base::FlagSet& flags);
};

}  // namespace vintrel::cmd
