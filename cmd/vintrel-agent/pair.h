// Setting the agent up: `pair` trades a pairing code from the dashboard for this PC's
// token and name, decides which local Ollama and ComfyUI servers it watches, saves the
// configuration, leaves the address and the name for the tray program and restarts the
// service; `config` shows the settings or changes the watched servers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/service/state.h"

namespace vintrel::cmd {

// The example pairing code of the usage error: what the dashboard shows looks like it.
inline constexpr std::string_view kExampleCode = "ABCD-1234";

// What pairing reaches of the system beyond the Platform, and the addresses it probes.
// Tests replace each.
struct PairSystem {
  std::function<std::string()> hostname;  // this PC's host name; empty when unknown
  std::function<base::Result<void>(std::string_view dashboard, std::string_view name)> saveInfo;
  std::function<service::Restarted()> restart;
  // The well-known addresses of each server, in the order they are tried.
  std::vector<std::string> ollamaAt{"http://127.0.0.1:11434"};
  std::vector<std::string> comfyAt{"http://127.0.0.1:8188", "http://127.0.0.1:8000"};
  // All probing of both servers together, and the pairing exchange.
  std::chrono::milliseconds probeLimit{std::chrono::seconds(5)};
  std::chrono::milliseconds pairLimit{std::chrono::seconds(20)};
};

// The system's host name, the registry for the tray program and the real service.
PairSystem pairSystem();

// The physical DNS host name of this PC (natively, gethostname); empty on failure.
std::string hostName();

// The pair command, with the arguments after "pair".
[[nodiscard]] base::Result<void> pair(Platform& p, const std::vector<std::string>& args,
                                      const PairSystem& s = pairSystem());

// The config command, with the arguments after "config".
[[nodiscard]] base::Result<void> configure(Platform& p, const std::vector<std::string>& args,
                                           const PairSystem& s = pairSystem());

// The code as the dashboard expects it: every Unicode white space character removed,
// wherever it stands, and the rest in Unicode upper case.
std::string normalizeCode(std::string_view typed);

// Whether a normalised code has the form the dashboard gives: four letters or digits, a
// hyphen and four more (ABCD-1234).
bool isPairingCode(std::string_view code);

// The longest token a report's Authorization header carries.
inline constexpr std::size_t kMaxToken = 4096;
// No error when `token` can go in a report's "Authorization: Bearer" header: visible
// ASCII only (no space, control or line break, nothing beyond ASCII) and at most
// kMaxToken bytes. Else why not, for the refusal of pair.
[[nodiscard]] base::Result<void> sendableToken(std::string_view token);

// The addresses of the servers to watch; empty: not watched.
struct Apps {
  std::string ollama;
  std::string comfy;
};

// Decides each server, writing each decision as it goes: a flag given is checked and
// used; else an earlier address is kept silently; else the well-known addresses are
// probed, all of them within one limit. A probe that fails only means "not answering".
// With `advice`, the hint to set a server that didn't answer with config goes there, as
// a line of its own, instead of ending its not-answering line.
[[nodiscard]] base::Result<Apps> chooseApps(const Platform& p, const PairSystem& s,
                                            const std::optional<std::string>& ollamaFlag,
                                            const std::optional<std::string>& comfyFlag,
                                            std::string_view earlierOllama,
                                            std::string_view earlierComfy,
                                            std::vector<std::string>* advice = nullptr);

// The four lines of the settings: dashboard, name there, and the two servers ("off"
// when not watched).
void printConfig(const Platform& p, const config::Config& c);

}  // namespace vintrel::cmd
