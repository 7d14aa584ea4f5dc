/*
 * Keeps PCs, their tokens, pairing codes and reports in one SQLite file. Store::open prepares the
 * file and its tables; after that each public method locks mu_, builds a Stmt with its values
 * bound, and steps it for rows or runs it for its effect. The connection is opened without
 * SQLite's own mutex, so that lock is what keeps threads apart. Pairing and adding a report change
 * several tables, so they work inside a Tx that undoes everything on an early return. Failures
 * travel up as Result values.
 */
#include "tools/devdash/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vintrel::devdash {

using base::fail;
using base::Result;

namespace {

// Stored in the file as user_version. A change to the tables needs a higher number and a step in
// Store::open, because kSchema leaves tables that exist as they are.
constexpr int kSchemaVersion = 2;

// Run at every open. Deleting a PC takes its tokens, codes and reports along, but only while
// foreign_keys is on for the connection. AUTOINCREMENT never gives a report's id out twice, so a
// higher id is a later report even after old ones were deleted. A code with a null pc makes a new
// PC; one with a pc pairs that PC again.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS pcs(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  hostname TEXT NOT NULL,
  agent_version TEXT NOT NULL,
  interval_seconds INTEGER NOT NULL,
  paused INTEGER NOT NULL DEFAULT 0,
  paired_at INTEGER NOT NULL,
  last_report_at INTEGER,
  last_state TEXT NOT NULL DEFAULT '',
  reports INTEGER NOT NULL DEFAULT 0,
  last_sent_at TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS tokens(
  id TEXT PRIMARY KEY,
  pc INTEGER NOT NULL REFERENCES pcs(id) ON DELETE CASCADE,
  digest BLOB NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_by_pc ON tokens(pc);
CREATE TABLE IF NOT EXISTS codes(
  digest BLOB PRIMARY KEY,
  expires_at INTEGER NOT NULL,
  pc INTEGER REFERENCES pcs(id) ON DELETE CASCADE,
  name TEXT,
  interval_seconds INTEGER);
CREATE TABLE IF NOT EXISTS reports(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pc INTEGER NOT NULL REFERENCES pcs(id) ON DELETE CASCADE,
  received_at INTEGER NOT NULL,
  body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS reports_by_pc ON reports(pc, id);
)sql";

// SQLite keeps only the latest error of a connection, so call this before anything else uses `db`.
base::Error sqlError(sqlite3* db, std::string_view what) {
  return base::Error("the dashboard's database: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement with its parameters bound, finalized on every way out.
class Stmt {
 public:
  // The moved-from statement is left null, which sqlite3_finalize ignores, so the real one is
  // finalized once.
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  // Binds the arguments to the parameters in order, starting at 1, and stops at the first that
  // fails. The Stmt owns the handle before binding begins, so a failed bind still finalizes it.
  template <class... Args>
  static Result<Stmt> make(sqlite3* db, const char* sql, const Args&... args) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      return std::unexpected(sqlError(db, "couldn't prepare a statement"));
    }
    Stmt st(db, s);
    int i = 0;
    bool ok = (st.bind(++i, args) && ...);
    if (!ok) return std::unexpected(sqlError(db, "couldn't bind a value"));
    return st;
  }

  // True while there is a row to read.
  Result<bool> step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlError(db_, "a statement failed"));
  }
  // One step carries out an INSERT, UPDATE or DELETE in full. Whether a row came back is ignored.
  Result<void> run() {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // The readers count columns from 0, while bind counts from 1. They are meaningful only after
  // step() has returned true.
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  // SQLite reads NULL as 0, so the type is looked at first to tell "no value" from a real zero.
  std::optional<std::int64_t> maybeInteger(int col) const {
    if (isNull(col)) return std::nullopt;
    return integer(col);
  }
  // sqlite3_column_bytes is asked after sqlite3_column_text, so that the length is that of the
  // UTF-8 text. Using the length keeps any zero bytes inside the value.
  std::string text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : "";
  }
  std::optional<std::string> maybeText(int col) const {
    if (isNull(col)) return std::nullopt;
    return text(col);
  }
  Digest digest(int col) const {
    Digest d{};
    const void* p = sqlite3_column_blob(s_, col);
    // A blob of another length is not copied, so memcpy never reads past its end.
    if (p && sqlite3_column_bytes(s_, col) == static_cast<int>(d.size())) {
      std::memcpy(d.data(), p, d.size());
    }
    return d;
  }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}

  bool bind(int i, std::int64_t v) { return sqlite3_bind_int64(s_, i, v) == SQLITE_OK; }
  bool bind(int i, int v) { return bind(i, std::int64_t{v}); }
  bool bind(int i, bool v) { return bind(i, std::int64_t{v ? 1 : 0}); }
  // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary string may end before the
  // statement is stepped.
  bool bind(int i, const std::string& v) {
    return sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  bool bind(int i, const Digest& d) {
    return sqlite3_bind_blob(s_, i, d.data(), static_cast<int>(d.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  // An absent value becomes NULL; a present one goes to the overload for its type.
  template <class T>
  bool bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : sqlite3_bind_null(s_, i) == SQLITE_OK;
  }

  sqlite3* db_;
  sqlite3_stmt* s_;
};

// Runs one or more statements separated by semicolons, with no parameters. The message belongs to
// SQLite, so it is copied before it is freed.
Result<void> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return fail("the dashboard's database: " + text);
  }
  return {};
}

// readPC reads these by position: a column added or moved here has to be added or moved there too.
constexpr const char* kPCColumns =
    "id, name, hostname, agent_version, interval_seconds, paused, paired_at, last_report_at, "
    "last_state, reports";

PC readPC(const Stmt& s) {
  PC pc;
  pc.id = s.integer(0);
  pc.name = s.text(1);
  pc.hostname = s.text(2);
  pc.agentVersion = s.text(3);
  pc.intervalSeconds = s.integer(4);
  pc.paused = s.integer(5) != 0;
  pc.pairedAt = s.integer(6);
  pc.lastReportAt = s.maybeInteger(7);
  pc.lastState = s.text(8);
  pc.reports = s.integer(9);
  return pc;
}

// Takes no lock: the caller holds mu_. Within pair's transaction it sees the changes not yet
// committed.
Result<std::optional<PC>> findPC(sqlite3* db, std::int64_t id) {
  auto s =
      Stmt::make(db, (std::string("SELECT ") + kPCColumns + " FROM pcs WHERE id = ?").c_str(), id);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PC>();
  return std::optional<PC>(readPC(*s));
}

// `wanted`, or "wanted (2)", "wanted (3)" ... whichever no PC has yet.
Result<std::string> freeName(sqlite3* db, const std::string& wanted) {
  // With "DESK" and "DESK (2)" taken, the third round returns "DESK (3)". pair calls this inside
  // its write transaction, so nobody can take the name between this look and the INSERT.
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? wanted : wanted + " (" + std::to_string(n) + ")";
    auto s = Stmt::make(db, "SELECT 1 FROM pcs WHERE name = ?", name);
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return name;
  }
}

// Passes on a failed run, or else gives the number of rows it changed. SQLite remembers the count
// of the latest change only, so nothing else may use the connection in between; the callers hold
// mu_.
Result<std::int64_t> changes(sqlite3* db, Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return sqlite3_changes64(db);
}

}  // namespace

// A write transaction, rolled back unless committed.
class Store::Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  ~Tx() {
    if (open_) (void)exec(db_, "ROLLBACK");
  }
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // halfway through the changes.
  Result<void> begin() {
    auto r = exec(db_, "BEGIN IMMEDIATE");
    open_ = r.has_value();
    return r;
  }
  Result<void> commit() {
    auto r = exec(db_, "COMMIT");
    // A failed COMMIT leaves open_ set, so the destructor still rolls back.
    if (r) open_ = false;
    return r;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  // Made private before SQLite first writes to it; its journal files take the same
  // permissions.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("couldn't open " + path + ": " + std::strerror(errno));
  ::close(fd);

  sqlite3* db = nullptr;
  // The file exists by now, so no create flag is needed; SQLite takes an empty file as a new
  // database. NOMUTEX leaves it to mu_ to let in one thread at a time.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Comes before the check of rc because SQLite may hand out a handle even when opening fails, and
  // that has to be closed too.
  std::unique_ptr<Store> store(new Store(db));  // closes `db` on every way out
  if (rc != SQLITE_OK) return fail(sqlError(db, "couldn't open " + path));
  // Waits up to 5 seconds for a lock that another connection holds, instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // foreign_keys is a setting of the connection, not of the file, so it has to be set at every
  // open for the cascades to work.
  if (auto r = exec(db,
                    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                    "PRAGMA foreign_keys = ON;");
      !r) {
    return std::unexpected(r.error());
  }
  auto version = Stmt::make(db, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (auto row = version->step(); !row) return std::unexpected(row.error());
  // 0 in a new file. Then kSchema creates pcs with last_sent_at and the ALTER below is skipped;
  // only a file at 1 has the older table, which kSchema leaves alone.
  const std::int64_t was = version->integer(0);
  if (was > kSchemaVersion) {
    return fail(path + " was written by a newer devdash (schema " + std::to_string(was) + ")");
  }
  if (auto r = exec(db, kSchema); !r) return std::unexpected(r.error());
  // Schema 1 had no sentAt of the last report taken.
  if (was == 1) {
    if (auto r = exec(db, "ALTER TABLE pcs ADD COLUMN last_sent_at TEXT NOT NULL DEFAULT ''"); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()); !r) {
    return std::unexpected(r.error());
  }
  return store;
}

Store::~Store() { sqlite3_close_v2(db_); }

// Adding the same digest again replaces the earlier row with the new expiry and terms instead of
// failing on the primary key.
Result<void> Store::addCode(const CodeRecord& code) {
  std::lock_guard lock(mu_);
  auto s =
      Stmt::make(db_,
                 "INSERT OR REPLACE INTO codes(digest, expires_at, pc, name, interval_seconds) "
                 "VALUES (?, ?, ?, ?, ?)",
                 code.digest, code.expiresAt, code.pc, code.name, code.intervalSeconds);
  if (!s) return std::unexpected(s.error());
  return s->run();
}

// A code that expires exactly at `now` is not counted, in line with pair, which deletes it.
// count(*) gives one row even for an empty table, so the value is read without asking whether
// there is a row.
Result<std::int64_t> Store::codes(Seconds now) {
  std::lock_guard lock(mu_);
  auto s = Stmt::make(db_, "SELECT count(*) FROM codes WHERE expires_at > ?", now);
  if (!s) return std::unexpected(s.error());
  if (auto row = s->step(); !row) return std::unexpected(row.error());
  return s->integer(0);
}

// Uses up a code and stores the token's digest for its PC, new or known, in one transaction. The
// result holds no PC when the code is unknown, used or expired.
Result<std::optional<PC>> Store::pair(const Digest& code, const Pairing& p) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto r = tx.begin(); !r) return std::unexpected(r.error());
  {
    // Expired codes go first, so the lookup by digest needs no test of the time. A code with
    // expires_at 100 no longer works at 100.
    auto s = Stmt::make(db_, "DELETE FROM codes WHERE expires_at <= ?", p.now);
    if (!s) return std::unexpected(s.error());
    if (auto r = s->run(); !r) return std::unexpected(r.error());
  }
  CodeRecord found;
  {
    auto s = Stmt::make(db_, "SELECT pc, name, interval_seconds FROM codes WHERE digest = ?", code);
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    // Returning here commits nothing, so the expired codes deleted above come back as well; the
    // next call deletes them again before it looks.
    if (!*row) return std::optional<PC>();
    found.pc = s->maybeInteger(0);
    found.name = s->maybeText(1);
    found.intervalSeconds = s->maybeInteger(2);
  }
  {
    // Deleting the code makes it work once. If a later step fails, the rollback brings it back and
    // the agent can try again.
    auto s = Stmt::make(db_, "DELETE FROM codes WHERE digest = ?", code);
    if (!s) return std::unexpected(s.error());
    if (auto r = s->run(); !r) return std::unexpected(r.error());
  }

  std::int64_t id = 0;
  if (found.pc) {
    // Paired again: the new token replaces every earlier one.
    id = *found.pc;
    auto s = Stmt::make(db_, "UPDATE tokens SET revoked = 1 WHERE pc = ?", id);
    if (!s) return std::unexpected(s.error());
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    // The PC keeps its name and paired_at, and coalesce keeps its interval when the code gives
    // none.
    auto u = Stmt::make(db_,
                        "UPDATE pcs SET hostname = ?, agent_version = ?, "
                        "interval_seconds = coalesce(?, interval_seconds) WHERE id = ?",
                        p.hostname, p.agentVersion, found.intervalSeconds, id);
    if (!u) return std::unexpected(u.error());
    if (auto r = u->run(); !r) return std::unexpected(r.error());
  } else {
    // The hostname stands in only for an absent name. A name that is present but empty becomes
    // "PC", as does an empty hostname.
    std::string wanted = found.name.value_or(p.hostname);
    if (wanted.empty()) wanted = "PC";
    auto name = freeName(db_, wanted);
    if (!name) return std::unexpected(name.error());
    auto s = Stmt::make(db_,
                        "INSERT INTO pcs(name, hostname, agent_version, interval_seconds, "
                        "paired_at) VALUES (?, ?, ?, ?, ?)",
                        *name, p.hostname, p.agentVersion,
                        found.intervalSeconds.value_or(p.defaultInterval), p.now);
    if (!s) return std::unexpected(s.error());
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    // pcs.id is the rowid. It has to be read before the token is inserted, since that INSERT
    // changes the last rowid.
    id = sqlite3_last_insert_rowid(db_);
  }
  {
    auto s = Stmt::make(db_, "INSERT INTO tokens(id, pc, digest, created_at) VALUES (?, ?, ?, ?)",
                        p.tokenID, id, p.tokenDigest, p.now);
    if (!s) return std::unexpected(s.error());
    if (auto r = s->run(); !r) return std::unexpected(r.error());
  }
  // Read back from the table so that the caller gets the name and interval that were really
  // stored.
  auto pc = findPC(db_, id);
  if (!pc) return std::unexpected(pc.error());
  if (!*pc) return fail("the dashboard's database: the PC of a pairing code is gone");
  if (auto r = tx.commit(); !r) return std::unexpected(r.error());
  return pc;
}

namespace {

// The order readToken expects.
constexpr const char* kTokenColumns = "id, pc, digest, revoked, created_at";

TokenRecord readToken(const Stmt& s) {
  return TokenRecord{s.text(0), s.integer(1), s.digest(2), s.integer(3) != 0, s.integer(4)};
}

}  // namespace

Result<std::optional<TokenRecord>> Store::token(const std::string& id) {
  std::lock_guard lock(mu_);
  auto s = Stmt::make(
      db_, (std::string("SELECT ") + kTokenColumns + " FROM tokens WHERE id = ?").c_str(), id);
  if (!s) return std::unexpected(s.error());
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<TokenRecord>();
  return std::optional<TokenRecord>(readToken(*s));
}

// Oldest first; rowid decides between tokens made in the same second.
Result<std::vector<TokenRecord>> Store::tokens(std::int64_t pc) {
  std::lock_guard lock(mu_);
  auto s = Stmt::make(db_,
                      (std::string("SELECT ") + kTokenColumns +
                       " FROM tokens WHERE pc = ? ORDER BY created_at, rowid")
                          .c_str(),
                      pc);
  if (!s) return std::unexpected(s.error());
  std::vector<TokenRecord> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(readToken(*s));
  }
}

// Gives 1 when the token was valid until now, and 0 when it is unknown or was revoked before.
Result<std::int64_t> Store::revokeToken(const std::string& id) {
  std::lock_guard lock(mu_);
  auto s = Stmt::make(db_, "UPDATE tokens SET revoked = 1 WHERE id = ? AND revoked = 0", id);
  if (!s) return std::unexpected(s.error());
  return changes(db_, s->run());
}

// The count covers only the tokens that were still valid.
Result<std::int64_t> Store::revokeTokens(std::int64_t pc) {
  std::lock_guard lock(mu_);
  auto s = Stmt::make(db_, "UPDATE tokens SET revoked = 1 WHERE pc = ? AND revoked = 0", pc);
  if (!s) return std::unexpected(s.error());
  return changes(db_, s->run());
}

Result<std::vector<PC>> Store::pcs() {
  std::lock_guard lock(mu_);
  auto s = Stmt::make(db_, (std::string("SELECT ") + kPCColumns + " FROM pcs ORDER BY id").c_str());
  if (!s) return std::unexpected(s.error());
  std::vector<PC> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(readPC(*s));
  }
}

Result<std::optional<PC>> Store::pc(std::int64_t id) {
  std::lock_guard lock(mu_);
  return findPC(db_, id);
}

// False means there is no such PC. SQLite counts matched rows, so setting the interval it already
// has still gives true.
Result<bool> Store::setInterval(std::int64_t pc, std::int64_t seconds) {
  std::lock_guard lock(mu_);
  auto s = Stmt::make(db_, "UPDATE pcs SET interval_seconds = ? WHERE id = ?", seconds, pc);
  if (!s) return std::unexpected(s.error());
  auto n = changes(db_, s->run());
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<bool> Store::setPaused(std::int64_t pc, bool paused) {
  std::lock_guard lock(mu_);
  auto s = Stmt::make(db_, "UPDATE pcs SET paused = ? WHERE id = ?", paused, pc);
  if (!s) return std::unexpected(s.error());
  auto n = changes(db_, s->run());
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Stores the report, updates its PC and trims the PC's old reports in one transaction, so the
// count and the stored reports can't drift apart on a failure.
Result<void> Store::addReport(std::int64_t pc, Seconds now, const std::string& body,
                              const ReportedState& reported, std::size_t keep) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (auto r = tx.begin(); !r) return r;
  {
    auto s = Stmt::make(db_, "INSERT INTO reports(pc, received_at, body) VALUES (?, ?, ?)", pc, now,
                        body);
    if (!s) return std::unexpected(s.error());
    if (auto r = s->run(); !r) return r;
  }
  {
    // Done for every report, even one that arrives late. The next UPDATE is choosier: after a
    // report sent at second 5, one sent at second 3 is stored and counted but leaves the state
    // alone. Sent times are compared as text, so they need one fixed format.
    auto s = Stmt::make(
        db_, "UPDATE pcs SET last_report_at = ?, reports = reports + 1 WHERE id = ?", now, pc);
    if (!s) return std::unexpected(s.error());
    if (auto r = s->run(); !r) return r;
  }
  {
    // A later second than the last report taken, or the same second for the "stopping"
    // report, which an agent sends last.
    auto s =
        Stmt::make(db_,
                   "UPDATE pcs SET last_sent_at = ?1, last_state = ?2, hostname = ?3, "
                   "agent_version = ?4 WHERE id = ?5 AND "
                   "(?1 > last_sent_at OR (?1 = last_sent_at AND ?2 = 'stopping'))",
                   reported.sentAt, reported.state, reported.hostname, reported.agentVersion, pc);
    if (!s) return std::unexpected(s.error());
    if (auto r = s->run(); !r) return r;
  }
  {
    // The report just added counts towards `keep`: with keep 3 and ids 4 to 8, ids 4 and 5 are
    // deleted. Other PCs' reports are left alone.
    auto s = Stmt::make(db_,
                        "DELETE FROM reports WHERE pc = ?1 AND id NOT IN "
                        "(SELECT id FROM reports WHERE pc = ?1 ORDER BY id DESC LIMIT ?2)",
                        pc, static_cast<std::int64_t>(keep));
    if (!s) return std::unexpected(s.error());
    if (auto r = s->run(); !r) return r;
  }
  return tx.commit();
}

// Newest first, so `limit` cuts off the oldest. An unknown PC gives an empty list, not an error.
Result<std::vector<StoredReport>> Store::reports(std::int64_t pc, std::size_t limit) {
  std::lock_guard lock(mu_);
  auto s = Stmt::make(db_,
                      "SELECT id, pc, received_at, body FROM reports WHERE pc = ? "
                      "ORDER BY id DESC LIMIT ?",
                      pc, static_cast<std::int64_t>(limit));
  if (!s) return std::unexpected(s.error());
  std::vector<StoredReport> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(StoredReport{s->integer(0), s->integer(1), s->integer(2), s->text(3)});
  }
}

}  // namespace vintrel::devdash
