// The dashboard's state in one SQLite file: its PCs, the digests of their tokens and of
// the pairing codes not yet used, and each PC's recent reports. Every change is a
// transaction of its own, so a dashboard stopped at any moment loses nothing it
// answered for. One Store may be used from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "tools/devdash/secrets.h"

struct sqlite3;

namespace vintrel::devdash {

// Seconds since 1970 in UTC: how the store keeps every time.
using Seconds = std::int64_t;

struct PC {
  std::int64_t id = 0;
  std::string name;      // as the dashboard shows it; unique
  std::string hostname;  // from pairing, then from each report
  std::string agentVersion;
  std::int64_t intervalSeconds = 0;  // what each report answer asks for
  bool paused = false;               // reports refused with 403
  Seconds pairedAt = 0;
  std::optional<Seconds> lastReportAt;
  std::string lastState;     // of the latest report, or empty
  std::int64_t reports = 0;  // accepted in all, including those no longer kept
};

struct StoredReport {
  std::int64_t id = 0;
  std::int64_t pc = 0;
  Seconds receivedAt = 0;
  std::string body;  // exactly as it arrived
};

struct TokenRecord {
  std::string id;
  std::int64_t pc = 0;
  Digest digest{};
  bool revoked = false;
  Seconds createdAt = 0;
};

// What a pairing code was made for: a new PC (named after the host that pairs, unless
// a name is given), or a new token for a PC that is paired already.
struct CodeRecord {
  Digest digest{};
  Seconds expiresAt = 0;
  std::optional<std::int64_t> pc;
  std::optional<std::string> name;
  std::optional<std::int64_t> intervalSeconds;
};

struct Pairing {
  std::string hostname;
  std::string agentVersion;
  std::string tokenID;
  Digest tokenDigest{};
  std::int64_t defaultInterval = 0;
  Seconds now = 0;
};

class Store {
 public:
  // Opens the file, making it and its tables when they are not there.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] base::Result<void> addCode(const CodeRecord& code);
  // Uses the code with this digest, if there is one that has not expired at `p.now`:
  // in one transaction the code is deleted, the PC made (or found, for a code made for
  // one; its other tokens are then revoked) and the token added. Absent when no such
  // code exists. Expired codes are deleted on the way.
  [[nodiscard]] base::Result<std::optional<PC>> pair(const Digest& code, const Pairing& p);
  // The number of codes waiting to be used.
  [[nodiscard]] base::Result<std::int64_t> codes(Seconds now);

  [[nodiscard]] base::Result<std::optional<TokenRecord>> token(const std::string& id);
  [[nodiscard]] base::Result<std::vector<TokenRecord>> tokens(std::int64_t pc);
  // Revokes one token, or every token of a PC; the number revoked.
  [[nodiscard]] base::Result<std::int64_t> revokeToken(const std::string& id);
  [[nodiscard]] base::Result<std::int64_t> revokeTokens(std::int64_t pc);

  [[nodiscard]] base::Result<std::vector<PC>> pcs();
  [[nodiscard]] base::Result<std::optional<PC>> pc(std::int64_t id);
  [[nodiscard]] base::Result<bool> setInterval(std::int64_t pc, std::int64_t seconds);
  [[nodiscard]] base::Result<bool> setPaused(std::int64_t pc, bool paused);

  // What a report says of its PC.
  struct ReportedState {
    std::string sentAt;  // canonical UTC text
    std::string state;
    std::string hostname;
    std::string agentVersion;
  };
  // Keeps the report, and deletes all but the `keep` newest reports of that PC. The
  // PC's state is the report's only when its sentAt is newer than the last one taken
  // (or the same second, for a "stopping" report): reports overtaken on their way (a
  // cancelled "running" after "stopping") don't change it.
  [[nodiscard]] base::Result<void> addReport(std::int64_t pc, Seconds now, const std::string& body,
                                             const ReportedState& reported, std::size_t keep);
  // The PC's newest reports, newest first.
  [[nodiscard]] base::Result<std::vector<StoredReport>> reports(std::int64_t pc, std::size_t limit);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  class Tx;

  sqlite3* db_;
  std::mutex mu_;
};

}  // namespace vintrel::devdash
