#include "internal/logx/logx.h"

#include <atomic>
#include <string>

#include "internal/base/quote.h"
#include "internal/base/stdstreams.h"
#include "internal/logx/local_time.h"

namespace vintrel::logx {
namespace {

std::atomic<Clock> testClock{nullptr};

// Appends exactly two digits: 7 gives "07", and a value out of range gives "00".
void putTwoDigits(std::string& out, int v) {
  if (v < 0 || v > 99) v = 0;
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void setClockForTesting(Clock now) { testClock.store(now); }

bool journalStreamMatches(std::string_view journalStream, unsigned long long device,
                          unsigned long long inode) {
  const std::string want = std::to_string(device) + ":" + std::to_string(inode);
  return journalStream == want;
}

void Console::Error(std::string_view text) { write("error: ", text); }
void Console::Info(std::string_view text) { write("", text); }
void Console::Warning(std::string_view text) { write("warning: ", text); }

void Console::write(std::string_view prefix, std::string_view text) const {
  if (Journal) {
    std::string line = prefix == "error: " ? "<3>" : prefix == "warning: " ? "<4>" : "<6>";
    line += prefix;
    line += text;
    line += '\n';
    if (W) {
      W(line);
    } else {
      base::writeErr(line);
    }
    return;
  }
  Clock clock = testClock.load();
  TimeOfDay tod = localTimeOfDay(clock ? clock() : std::chrono::system_clock::now());
  std::string line;
  line.reserve(10 + prefix.size() + text.size());
  putTwoDigits(line, tod.hour);
  line += ':';
  putTwoDigits(line, tod.minute);
  line += ':';
  putTwoDigits(line, tod.second);
  line += ' ';
  line += prefix;
  // Log texts carry what peers answered: nothing in them may act on the terminal.
  line += base::escapeControls(text);
  line += '\n';
  if (W) {
    W(line);
  } else {
    base::writeErr(line);
  }
}

}  // namespace vintrel::logx
