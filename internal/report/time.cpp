#include "internal/report/time.h"

#include <cstdint>

namespace vintrel::report {
namespace {

using namespace std::chrono;

// The first point of year 10000: every point from here on is beyond the four-digit years.
constexpr TimePoint endOfYear9999{sys_days{year{10000} / 1 / 1}};

// Writes `v` as `width` decimal digits, with leading zeros.
char* putDigits(char* p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Reads exactly `width` decimal digits at `pos`; false when any is not a digit.
bool getDigits(std::string_view s, std::size_t pos, int width, int& out) {
  if (pos + static_cast<std::size_t>(width) > s.size()) return false;
  int v = 0;
  for (int i = 0; i < width; ++i) {
    char c = s[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// The size of every text of Time.
constexpr std::size_t kTimeSize = 20;

// Writes `t` in the form of Time; false, writing nothing, when it has none.
bool formatTime(TimePoint t, char (&buf)[kTimeSize]) {
  // The range test comes first, so the calendar arithmetic below only ever sees years
  // 1 to 9999 (a year_month_day holds no more than a 16-bit year).
  if (t <= ZeroTime || t >= endOfYear9999) return false;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char* p = putDigits(buf, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = putDigits(p, static_cast<unsigned>(hms.hours().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(hms.minutes().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(hms.seconds().count()), 2);
  *p = 'Z';
  return true;
}

}  // namespace

std::optional<std::string> Time(TimePoint t) {
  char buf[kTimeSize];
  if (!formatTime(t, buf)) return std::nullopt;
  return std::string(buf, kTimeSize);
}

std::optional<TimePoint> parseTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!getDigits(s, 0, 4, y) || !at(s, 4, '-') || !getDigits(s, 5, 2, mo) || !at(s, 7, '-') ||
      !getDigits(s, 8, 2, d) || !(at(s, 10, 'T') || at(s, 10, 't')) || !getDigits(s, 11, 2, h) ||
      !at(s, 13, ':') || !getDigits(s, 14, 2, mi) || !at(s, 16, ':') || !getDigits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (at(s, pos, '.')) {
    ++pos;
    std::size_t first = pos;
    // Any number of digits; those past the sixth are below a microsecond and dropped.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      if (pos - first < 6) micros = micros * 10 + (s[pos] - '0');
    }
    if (pos == first) return std::nullopt;
    for (std::size_t n = pos - first; n < 6; ++n) micros *= 10;
  }

  minutes offset{0};
  if (at(s, pos, 'Z') || at(s, pos, 'z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    bool west = s[pos] == '-';
    int oh, om;
    if (!getDigits(s, pos + 1, 2, oh) || !at(s, pos + 3, ':') || !getDigits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (west) offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // The clock reading in its own zone, less the zone's offset, is the point in UTC.
  return TimePoint{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros} -
         offset;
}

std::optional<std::string> timeText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = parseTime(*text);
  if (!t) return std::nullopt;
  return Time(*t);
}

void rewriteTime(std::optional<std::string>& text) {
  if (!text) return;
  char buf[kTimeSize];
  auto t = parseTime(*text);
  if (!t || !formatTime(*t, buf)) {
    text.reset();
    return;
  }
  text->assign(buf, kTimeSize);  // within the text's own capacity: it had 20 bytes or more
}

}  // namespace vintrel::report
