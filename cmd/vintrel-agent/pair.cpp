#include "cmd/vintrel-agent/pair.h"

#include <memory>
#include <span>
#include <utility>

#include "cmd/vintrel-agent/words.h"
#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/base/stop.h"
#include "internal/base/unicode.h"
#include "internal/base/url.h"
#include "internal/collect/comfy.h"
#include "internal/collect/http.h"
#include "internal/collect/ollama.h"
#include "internal/dashboard/client.h"
#include "internal/service/info.h"

namespace vintrel::cmd {

using base::Result;

namespace {

using Probe = std::function<bool(const base::StopSignal&, const std::shared_ptr<const net::Client>&,
                                 const std::string& address)>;

// One of the local servers the agent can watch, as the messages name it.
struct Server {
  std::string_view label;    // "Ollama"
  std::string_view flag;     // "ollama", as in --ollama
  std::string_view example;  // its usual address, the form a refusal shows
  std::span<const std::string> wellKnown;
  Probe answers;
};

bool ollamaAnswers(const base::StopSignal& limit, const std::shared_ptr<const net::Client>& client,
                   const std::string& address) {
  collect::ollamaVersion v;
  return collect::getJSON(limit, *client, address, "/api/version", v) && !v.Version.empty();
}

bool comfyAnswers(const base::StopSignal& limit, const std::shared_ptr<const net::Client>& client,
                  const std::string& address) {
  return collect::Comfy(address, client).Answers(limit);
}

// Ends a stop signal on every way out, so its deadline holds nothing past its use.
class Release {
 public:
  explicit Release(const base::StopSignal& s) : s_(s) {}
  ~Release() { s_.cancel(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  base::StopSignal s_;
};

// Which address of `server` is watched.
Result<std::string> decide(const Platform& p, const Server& server,
                           const std::optional<std::string>& flagValue, std::string_view earlier,
                           const base::StopSignal& limit,
                           const std::shared_ptr<const net::Client>& client,
                           std::vector<std::string>* advice) {
  const std::string label(server.label);
  if (flagValue) {
    auto address = config::App(*flagValue, server.example);
    if (!address) {
      return base::fail(base::wrap("--" + std::string(server.flag), address.error()));
    }
    if (address->empty()) {
      p.out(label + ": not watched.\n");
    } else {
      p.out(label + ": watched at " + base::redactURL(*address) + ".\n");
    }
    return address;
  }
  if (!earlier.empty()) return std::string(earlier);
  for (const std::string& address : server.wellKnown) {
    if (server.answers(limit, client, address)) {
      p.out(label + ": found at " + base::redactURL(address) + ", so it's watched.\n");
      return address;
    }
  }
  const std::string first = server.wellKnown.empty() ? "" : base::redactURL(server.wellKnown[0]);
  const std::string config = "vintrel-agent config --" + std::string(server.flag) + " " + first;
  if (advice != nullptr) {
    p.out(label + ": not answering on " + first + ", so it isn't watched.\n");
    advice->push_back("If " + label + " runs on this PC, start it, then run " + config + "\n");
  } else {
    p.out(label + ": not answering on " + first +
          ", so it isn't watched. If it runs on this PC, start it, then run " + config + "\n");
  }
  return std::string();
}

}  // namespace

PairSystem pairSystem() {
  return PairSystem{
      .hostname = hostName,
      .saveInfo = service::SaveInfo,
      .restart = service::Restart,
  };
}

std::string normalizeCode(std::string_view typed) {
  return base::toUpper(base::removeSpace(typed));
}

bool isPairingCode(std::string_view code) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 4 && !alnum(code[i])) return false;
  }
  return true;
}

Result<Apps> chooseApps(const Platform& p, const PairSystem& s,
                        const std::optional<std::string>& ollamaFlag,
                        const std::optional<std::string>& comfyFlag, std::string_view earlierOllama,
                        std::string_view earlierComfy, std::vector<std::string>* advice) {
  const base::StopSignal limit = base::StopSignal().withTimeout(s.probeLimit);
  Release release(limit);
  const auto client = collect::NewAppClient();

  const Server ollama{"Ollama", "ollama", "http://127.0.0.1:11434", s.ollamaAt, ollamaAnswers};
  const Server comfy{"ComfyUI", "comfy", "http://127.0.0.1:8188", s.comfyAt, comfyAnswers};
  Apps apps;
  auto o = decide(p, ollama, ollamaFlag, earlierOllama, limit, client, advice);
  if (!o) return std::unexpected(o.error());
  apps.ollama = std::move(*o);
  auto c = decide(p, comfy, comfyFlag, earlierComfy, limit, client, advice);
  if (!c) return std::unexpected(c.error());
  apps.comfy = std::move(*c);
  return apps;
}

void printConfig(const Platform& p, const config::Config& c) {
  auto orOff = [](const std::string& address) {
    return address.empty() ? std::string("off") : base::redactURL(address);
  };
  p.out("Dashboard: " + base::redactURL(c.dashboard) +
        "\nName there: " + base::escapeControls(c.name) + "\nOllama: " + orOff(c.ollama) +
        "\nComfyUI: " + orOff(c.comfy) + "\n");
}

Result<void> sendableToken(std::string_view token) {
  if (token.size() > kMaxToken) {
    return base::fail("it is longer than " + std::to_string(kMaxToken) + " bytes");
  }
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7F) {
      return base::fail(
          "it holds a space, a line break or another character outside visible ASCII");
    }
  }
  return {};
}

Result<void> pair(Platform& p, const std::vector<std::string>& args, const PairSystem& s) {
  base::FlagSet flags("pair");
  AppFlags apps;
  apps.add(flags);
  bool allowHTTP = false;
  flags.addBool("allow-http", "allow an http dashboard address", allowHTTP);
  auto positional = parse(flags, args);
  if (!positional) return std::unexpected(positional.error());
  if (positional->size() != 2) {
    return base::fail("give the dashboard's address and the pairing code: vintrel-agent pair " +
                      std::string(config::exampleDashboard) + " " + std::string(kExampleCode));
  }
  if (auto admin = needAdmin(p, "Pairing"); !admin) return admin;
  auto address = config::Dashboard((*positional)[0], allowHTTP);
  if (!address) return std::unexpected(address.error());
  const std::string code = normalizeCode((*positional)[1]);
  // Before anything is probed or sent: a mistyped code would only be refused after it.
  if (!isPairingCode(code)) {
    return base::fail(base::quote((*positional)[1]) +
                      " isn't a pairing code: the dashboard's AI machines \u203a Add a PC gives "
                      "one like " +
                      std::string(kExampleCode));
  }

  const std::string path = configPath(p);
  // Only the two servers are taken from an earlier configuration, and only when it loads.
  const config::Config earlier = config::Load(path).value_or(config::Config{});
  // Advice to run config holds only once the PC is paired, so it waits until then.
  std::vector<std::string> advice;
  auto chosen = chooseApps(p, s, apps.ollama, apps.comfy, earlier.ollama, earlier.comfy, &advice);
  if (!chosen) return std::unexpected(chosen.error());

  const std::string host = s.hostname ? s.hostname() : std::string();
  const base::StopSignal limit = base::StopSignal().withTimeout(s.pairLimit);
  Release release(limit);
  const dashboard::Client client = dashboard::New(*address, kVersion);
  auto paired = client.Pair(limit, code, host, kVersion);
  if (!paired) {
    const auto* refusal = paired.error().as<dashboard::Error>();
    if (refusal != nullptr && refusal->Status != 0) return std::unexpected(paired.error());
    return base::fail(
        base::wrap("couldn't reach the dashboard at " + base::redactURL(*address), paired.error()));
  }

  // A token that no report can carry would make every report fail: nothing is saved.
  if (auto sendable = sendableToken(paired->token); !sendable) {
    return base::fail("the dashboard sent a token that reports can't carry (" +
                      sendable.error().text() +
                      "), so nothing was saved: make a new pairing code on the dashboard and pair "
                      "again");
  }
  const config::Config next{
      .dashboard = *address,
      .token = paired->token,
      .name = paired->name,
      .ollama = chosen->ollama,
      .comfy = chosen->comfy,
  };
  if (auto saved = config::Save(path, next); !saved) return saved;
  if (auto info = s.saveInfo(next.dashboard, next.name); !info) return info;
  p.out("Paired: this PC is " + base::quote(next.name) + " on the dashboard.\n");

  for (const std::string& line : advice) p.out(line);

  service::Restarted restarted = s.restart();
  if (!restarted.installed) {
    p.out("Now start it as a service: " + std::string(words().installCommand) + "\n");
    return {};
  }
  if (!restarted.result) {
    return base::fail(
        base::wrap("couldn't restart the service with the new token", restarted.result.error()));
  }
  p.out("The service restarted with the new token.\n");
  return {};
}

Result<void> configure(Platform& p, const std::vector<std::string>& args, const PairSystem& s) {
  base::FlagSet flags("config");
  AppFlags apps;
  apps.add(flags);
  if (auto positional = parse(flags, args); !positional) {
    return std::unexpected(positional.error());
  }
  const std::string path = configPath(p);
  auto current = config::Load(path);
  if (!current) return std::unexpected(current.error());
  if (!apps.ollama && !apps.comfy) {
    printConfig(p, *current);
    return {};
  }
  if (auto admin = needAdmin(p, "Changing the settings"); !admin) return admin;

  // Both servers take the flag's way: each gets its line, and nothing is probed.
  auto asFlag = [](const std::optional<std::string>& flag, const std::string& now) {
    if (flag) return *flag;
    return now.empty() ? std::string("off") : now;
  };
  auto chosen = chooseApps(p, s, asFlag(apps.ollama, current->ollama),
                           asFlag(apps.comfy, current->comfy), "", "");
  if (!chosen) return std::unexpected(chosen.error());

  config::Config next = *current;
  next.ollama = chosen->ollama;
  next.comfy = chosen->comfy;
  if (auto saved = config::Save(path, next); !saved) return saved;

  service::Restarted restarted = s.restart();
  if (restarted.installed && !restarted.result) {
    return base::fail(
        base::wrap("saved, but the service didn't restart", restarted.result.error()));
  }
  return {};
}

}  // namespace vintrel::cmd
