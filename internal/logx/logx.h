// Logging for the reporting loop and the start-up code: one small interface, so the
// same code logs to the console when it runs in a window and to the Windows event log
// when it runs as the service. This package holds the interface and the console logger.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vintrel::logx {

// A logger never fails towards its caller. Each message is one text without a line end.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Warning(std::string_view text) = 0;
};

// Lines of the local time of day, a space, a prefix and the text, such as
// "14:03:09 warning: Dashboard unreachable.". Holds no state and takes no lock: each
// line goes out in one write, so lines from two tasks never mix within a line.
class Console final : public Logger {
 public:
  // Receives each whole line, line end included, in one call. Empty: standard error.
  using Writer = std::function<void(std::string_view line)>;

  Writer W;
  // Lines for systemd's journal instead: no time of day (the journal keeps its own) and
  // the journal's priority first, "<3>" for errors, "<4>" for warnings, "<6>" else.
  bool Journal = false;

  void Error(std::string_view text) override;    // prefix "error: "
  void Info(std::string_view text) override;     // no prefix
  void Warning(std::string_view text) override;  // prefix "warning: "

  // Writes one line. Nothing is buffered, filtered or rate-limited here; a failed
  // write is ignored.
  void write(std::string_view prefix, std::string_view text) const;
};

// Whether standard error is the journal's stream: systemd names that stream's device
// and inode in JOURNAL_STREAM, so a redirected standard error is told apart.
bool stderrIsJournal();
// stderrIsJournal's rule: JOURNAL_STREAM's "device:inode" against standard error's.
bool journalStreamMatches(std::string_view journalStream, unsigned long long device,
                          unsigned long long inode);

// For tests: the clock Console reads; null puts the system clock back.
using Clock = std::chrono::system_clock::time_point (*)();
void setClockForTesting(Clock now);

}  // namespace vintrel::logx
