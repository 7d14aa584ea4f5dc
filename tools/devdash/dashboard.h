// The dashboard itself, apart from HTTP: pairing, accepting reports and the settings a
// person (or a test) changes. The agent's endpoints, the control endpoint and, later,
// the web page all go through it, and it keeps everything in its Store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tools/devdash/history.h"
#include "tools/devdash/store.h"

namespace vintrel::devdash {

inline constexpr std::string_view kReportPath = "/api/agents/report";

struct Options {
  std::int64_t intervalSeconds = 10;  // a new PC's interval
  Seconds codeSeconds = 30 * 60;      // how long a new pairing code is valid
  std::size_t keepReports = 100;      // reports kept per PC
  std::size_t maxCodes = 1000;        // codes waiting to be used, at most
  // A folder of local releases served as Gitea's release API (releases.h); empty: none.
  std::string releases;
  std::string releasesRepo = "vintrel/vintrel-agent";  // the repository they are served as
  // The time now; the system clock when empty.
  std::function<Seconds()> now;
};

// An answer to one of the agent's requests: the status and a JSON body.
struct Answer {
  int status = 200;
  std::string body;
};

// The JSON of a refusal: {"error": ..., "issues": [...]}.
std::string errorBody(std::string_view error, const std::vector<std::string>& issues = {});

struct CodeRequest {
  std::optional<std::string> code;  // this code instead of a random one
  std::optional<std::int64_t> pc;   // pairs this PC again
  std::optional<std::string> name;  // the new PC's name, instead of its host name
  std::optional<std::int64_t> intervalSeconds;
  std::optional<Seconds> validSeconds;
};

struct NewCode {
  std::string code;
  Seconds expiresAt = 0;
};

class Dashboard {
 public:
  // The load history starts from the reports the store kept from the last hour.
  Dashboard(std::unique_ptr<Store> store, Options options);

  // POST /api/agents/pair: {agentVersion, code, hostname} for {token, name, reportPath,
  // intervalSeconds}.
  Answer pair(std::string_view body);
  // POST /api/agents/report with the request's Authorization header: {ok,
  // intervalSeconds} for a report that passes checkReport.
  Answer report(std::string_view authorization, std::string_view body);

  [[nodiscard]] base::Result<NewCode> newCode(const CodeRequest& request);
  [[nodiscard]] base::Result<std::vector<PC>> pcs() { return store_->pcs(); }
  [[nodiscard]] base::Result<std::optional<PC>> pc(std::int64_t id) { return store_->pc(id); }
  [[nodiscard]] base::Result<std::vector<TokenRecord>> tokens(std::int64_t pc) {
    return store_->tokens(pc);
  }
  [[nodiscard]] base::Result<std::vector<StoredReport>> reports(std::int64_t pc,
                                                                std::size_t limit) {
    return store_->reports(pc, limit);
  }
  // False when there is no such PC.
  [[nodiscard]] base::Result<bool> setInterval(std::int64_t pc, std::int64_t seconds) {
    return store_->setInterval(pc, seconds);
  }
  [[nodiscard]] base::Result<bool> setPaused(std::int64_t pc, bool paused) {
    return store_->setPaused(pc, paused);
  }
  // Revokes a token given as its whole text or as its id; the number revoked (0 or 1).
  [[nodiscard]] base::Result<std::int64_t> revokeToken(std::string_view tokenOrID);
  [[nodiscard]] base::Result<std::int64_t> revokeTokens(std::int64_t pc) {
    return store_->revokeTokens(pc);
  }
  [[nodiscard]] base::Result<std::int64_t> codes() { return store_->codes(now()); }

  // The PC's load samples of the last hour, oldest first.
  std::vector<Sample> history(std::int64_t pc) const { return history_.samples(pc, now()); }

  const Options& options() const { return options_; }
  Seconds now() const;

 private:
  std::unique_ptr<Store> store_;
  Options options_;
  History history_;
};

}  // namespace vintrel::devdash
