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

namespace {

// A timestamp as written: the clock reading in its own zone and the zone's offset.
struct Reading {
  int y, mo, d, h, mi, sec;
  std::int64_t micros;
  int offsetMinutes;  // east of UTC
};

std::optional<Reading> parseReading(std::string_view s) {
  Reading r{};
  if (!getDigits(s, 0, 4, r.y) || !at(s, 4, '-') || !getDigits(s, 5, 2, r.mo) || !at(s, 7, '-') ||
      !getDigits(s, 8, 2, r.d) || !(at(s, 10, 'T') || at(s, 10, 't')) ||
      !getDigits(s, 11, 2, r.h) || !at(s, 13, ':') || !getDigits(s, 14, 2, r.mi) ||
      !at(s, 16, ':') || !getDigits(s, 17, 2, r.sec)) {
    return std::nullopt;
  }
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (r.h > 23 || r.mi > 59 || r.sec > 60) return std::nullopt;
  year_month_day ymd{year{r.y}, month{static_cast<unsigned>(r.mo)},
                     day{static_cast<unsigned>(r.d)}};
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  if (at(s, pos, '.')) {
    ++pos;
    std::size_t first = pos;
    // Any number of digits; those past the sixth are below a microsecond and dropped.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      if (pos - first < 6) r.micros = r.micros * 10 + (s[pos] - '0');
    }
    if (pos == first) return std::nullopt;
    for (std::size_t n = pos - first; n < 6; ++n) r.micros *= 10;
  }

  if (at(s, pos, 'Z') || at(s, pos, 'z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    bool west = s[pos] == '-';
    int oh, om;
    if (!getDigits(s, pos + 1, 2, oh) || !at(s, pos + 3, ':') || !getDigits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    r.offsetMinutes = (west ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return r;
}

int daysInMonth(int y, int mo) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return mo == 2 && leap ? 29 : days[mo - 1];
}

// The reading in UTC written in the form of Time, by the calendar of its own date: an
// offset moves it by a day at most. The same as Time(parseTime(...)), without the
// conversion to a count of days and back; false when Time gives absent.
bool formatReading(const Reading& r, char (&buf)[kTimeSize]) {
  int y = r.y, mo = r.mo, d = r.d;
  // From -86340 (00:00 at +23:59) to 172740 (23:59:60 at -23:59).
  int secs = r.h * 3600 + r.mi * 60 + r.sec - r.offsetMinutes * 60;
  if (secs < 0) {
    secs += 86400;
    if (--d == 0) {
      if (--mo == 0) {
        mo = 12;
        --y;
      }
      d = daysInMonth(y, mo);
    }
  } else if (secs >= 86400) {
    secs -= 86400;
    if (++d > daysInMonth(y, mo)) {
      d = 1;
      if (++mo == 13) {
        mo = 1;
        ++y;
      }
    }
  }
  // Years 1 to 9999, and not the zero point itself.
  if (y < 1 || y > 9999) return false;
  if (y == 1 && mo == 1 && d == 1 && secs == 0 && r.micros == 0) return false;
  char* p = putDigits(buf, static_cast<unsigned>(y), 4);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(mo), 2);
  *p++ = '-';
  p = putDigits(p, static_cast<unsigned>(d), 2);
  *p++ = 'T';
  p = putDigits(p, static_cast<unsigned>(secs / 3600), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(secs / 60 % 60), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(secs % 60), 2);
  *p = 'Z';
  return true;
}

}  // namespace

std::optional<TimePoint> parseTime(std::string_view s) {
  auto r = parseReading(s);
  if (!r) return std::nullopt;
  year_month_day ymd{year{r->y}, month{static_cast<unsigned>(r->mo)},
                     day{static_cast<unsigned>(r->d)}};
  // The clock reading in its own zone, less the zone's offset, is the point in UTC.
  return TimePoint{sys_days{ymd}} + hours{r->h} + minutes{r->mi} + seconds{r->sec} +
         microseconds{r->micros} - minutes{r->offsetMinutes};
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
  auto r = parseReading(*text);
  if (!r || !formatReading(*r, buf)) {
    text.reset();
    return;
  }
  text->assign(buf, kTimeSize);  // within the text's own capacity: it had 20 bytes or more
}

}  // namespace vintrel::report
