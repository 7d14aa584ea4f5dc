// Hostile reports and the checks every bounded report must pass, shared by the
// randomised test and the libFuzzer target. A Maker turns a stream of numbers (from a
// seeded engine, or from the fuzzer's bytes) into reports full of what a broken or
// malicious reader could hand over: texts of any length and any bytes, NaN, infinities,
// negative and huge numbers, long lists, timestamps good and bad.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/utf.h"
#include "internal/report/report.h"

namespace vintrel::report::fuzzing {

// Every choice is drawn from next_ in the order the code runs, so that order gives the input its
// meaning: a draw added, dropped or moved shifts the ones after it, and a seed or saved fuzzer
// input then makes a different report. report() is the way in to the private makers, while the
// public ones below also work alone.
class Maker {
 public:
  // `next` gives the choices; when it gives only zeros, everything made is empty or
  // zero, so a fuzzer input that runs out still ends the report.
  explicit Maker(std::function<std::uint64_t()> next) : next_(std::move(next)) {}

  Report report() {
    Report r;
    r.state = static_cast<State>(pick(3));
    // One time in ten this is a text of any bytes instead of a time; Checker wants sentAt back
    // exactly as it went in. A point that Time cannot write becomes an empty text.
    r.sentAt = chance(90) ? Time(timePoint()).value_or("") : text(40);
    r.agent.version = text(Limits::agentVersion);
    r.host = host();
    // Only about one GPU in three gets an index from 0 to 15, and the others don't count toward
    // the cap, so lengths are drawn around four more than the cap to fill the kept list now and
    // then.
    for (std::size_t n = count(Limits::gpus + 4); n > 0; --n) r.gpus.push_back(gpu());
    if (chance(80)) r.ollama = ollama();
    if (chance(80)) r.comfy = comfy();
    return r;
  }

  // A text whose length in UTF-16 units lies near `limit`: empty, just under, at, just
  // over, or anywhere up to three times it.
  std::string text(std::size_t limit) {
    std::size_t target;
    switch (pick(8)) {
      case 0:
        target = 0;
        break;
      case 1:
        target = limit > 0 ? limit - 1 : 0;
        break;
      case 2:
        target = limit;
        break;
      case 3:
        target = limit + 1;
        break;
      case 4:
        target = limit + 2;
        break;
      default:
        target = pick(3 * limit + 8);
    }
    std::string s;
    if (chance(25)) {  // plain letters, as most readings are
      for (std::size_t i = 0; i < target; ++i) s += static_cast<char>('a' + pick(26));
      return s;
    }
    // Each piece is at least one unit, so this ends.
    for (std::size_t units = 0; units < target;) units += piece(s);
    // The length is only near the target. The last piece can pass it by up to three units, as when
    // a four-byte broken sequence is added one unit short of it, and stray bytes from neighbouring
    // pieces can join into one character: C3 and then A9 is one unit, not two.
    return s;
  }

  std::optional<std::string> optionalText(std::size_t limit) {
    if (chance(15)) return std::nullopt;
    return text(limit);
  }

  double number() {
    // Holds the bounds Checker tests against (0, 101, -50, 150, 5000) along with values just past
    // them, and -0.0, which compares equal to 0 and so counts as in range. The last entry rounds
    // to 2^53, since 2^53 + 1 has no double of its own.
    static constexpr double special[] = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(),
        0.0,
        -0.0,
        -0.1,
        100.0,
        100.7,
        101.0,
        101.5,
        -50.0,
        150.0,
        150.1,
        5000.0,
        5000.5,
        1e21,
        1e-7,
        123456789.123456789,
        9007199254740993.0,
    };
    switch (pick(4)) {
      case 0:
        return special[pick(std::size(special))];
      case 1:  // any bit pattern: every NaN payload, every magnitude
        return std::bit_cast<double>(next());
      case 2:  // near a range bound
        // Shifts by -0.001 to 0.001 in steps of a millionth: 101.0 with a pick of 1001 becomes
        // 101.000001, just over the percentage bound. NaN, infinities and the largest values stay
        // as they were.
        return special[pick(std::size(special))] + (static_cast<double>(pick(2001)) - 1000) / 1e6;
      default:  // a plausible reading
        return static_cast<double>(pick(6200001)) / 1000 - 200;
    }
  }

  std::optional<double> optionalNumber() {
    if (chance(15)) return std::nullopt;
    return number();
  }

  std::uint64_t unsignedCount() {
    static constexpr std::uint64_t special[] = {
        0, 1, MaxCount - 1, MaxCount, MaxCount + 1, std::numeric_limits<std::uint64_t>::max(),
    };
    switch (pick(3)) {
      case 0:
        return special[pick(std::size(special))];
      case 1:
        // Of evenly spread 64-bit numbers only about one in 2048 is at or below 2^53, so this
        // mostly makes counts that must be dropped; the default case, below 2^40, makes ones that
        // must be kept.
        return next();
      default:
        return pick(std::uint64_t{1} << 40);
    }
  }

  std::optional<std::uint64_t> optionalUnsigned() {
    if (chance(15)) return std::nullopt;
    return unsignedCount();
  }

  // Serves both for counts and for the GPU index, which is why 15 and 16 stand beside the bounds
  // of a count.
  std::int64_t signedCount() {
    static constexpr std::int64_t special[] = {
        std::numeric_limits<std::int64_t>::min(),
        -1,
        0,
        15,
        16,
        static_cast<std::int64_t>(MaxCount),
        static_cast<std::int64_t>(MaxCount) + 1,
        std::numeric_limits<std::int64_t>::max(),
    };
    switch (pick(4)) {
      case 0:
        return special[pick(std::size(special))];
      case 1:
        return static_cast<std::int64_t>(next());
      default:
        // Half the draws land here and give -5 to 25, so 16 of the 31 values are valid GPU
        // indexes. The cast comes before the subtraction, which would wrap around in unsigned
        // arithmetic.
        return static_cast<std::int64_t>(pick(31)) - 5;
    }
  }

  std::optional<std::int64_t> optionalSigned() {
    if (chance(15)) return std::nullopt;
    return signedCount();
  }

  // Any point, mostly within the writable years.
  TimePoint timePoint() {
    using namespace std::chrono;
    if (chance(10)) return TimePoint{microseconds{static_cast<std::int64_t>(next())}};
    if (chance(5)) return ZeroTime;
    // The bound is 3,652,059 days of 86,400 seconds in microseconds, the length of the years 1 to
    // 9999, so the result runs from 0001-01-01 to the last microsecond of 9999-12-31.
    return TimePoint{sys_days{year{1} / 1 / 1}} +
           microseconds{static_cast<std::int64_t>(pick(315537897600000000))};
  }

  // A timestamp text: well formed with any offset and fraction, near the ends of the
  // years, without a zone, or anything at all.
  std::optional<std::string> timestamp() {
    switch (pick(6)) {
      case 0:
        return std::nullopt;
      case 1:
        return text(30);
      default: {
        char buf[64];
        // One year in five is taken from the ends, 0, 1, 9998 or 9999, where an offset can push
        // the UTC time out of the writable years: 9999-12-31T23:00:00-01:00 falls in the year
        // 10000.
        int year = chance(20) ? static_cast<int>(chance(50) ? pick(2) : 9998 + pick(2))
                              : static_cast<int>(pick(10000));
        // Each field can run past its calendar range: months 0 to 13, days 0 to 32, hours 0 to 24,
        // minutes 0 to 60, seconds 0 to 61. The widths still hold, so n is 19, well inside the
        // buffer.
        int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year,
                              static_cast<int>(pick(14)), static_cast<int>(pick(33)),
                              static_cast<int>(pick(25)), static_cast<int>(pick(61)),
                              static_cast<int>(pick(62)));
        std::string s(buf, static_cast<std::size_t>(n));
        if (chance(50)) {
          s += '.';
          for (std::size_t digits = 1 + pick(20); digits > 0; --digits) {
            s += static_cast<char>('0' + pick(10));
          }
        }
        switch (pick(4)) {
          case 0:
            break;  // no zone
          case 1:
            s += 'Z';
            break;
          default:
            std::snprintf(buf, sizeof buf, "%c%02d:%02d", chance(50) ? '+' : '-',
                          static_cast<int>(pick(25)), static_cast<int>(pick(61)));
            s += buf;
        }
        return s;
      }
    }
  }

  // Zero for n returns without a draw, as a remainder by zero is undefined. A zero draw gives 0
  // for any n, so a run-out input gets case 0 of each switch in this class.
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }

 private:
  // Appends one character, escape-worthy byte or broken sequence; returns its length in
  // UTF-16 units under the text rule.
  std::size_t piece(std::string& s) {
    // Whole characters, one to an entry. The last return of this method tells the units from the
    // byte count alone, so an entry holding two characters would be miscounted.
    static constexpr std::string_view pieces[] = {
        "a",
        "Z",
        "7",
        " ",
        "<",
        ">",
        "&",
        "\"",
        "\\",
        "/",
        "\x7F",
        "\xC3\xA9",          // U+00E9
        "\xE2\x82\xAC",      // U+20AC
        "\xE2\x80\xA8",      // U+2028
        "\xE2\x80\xA9",      // U+2029
        "\xEF\xBB\xBF",      // U+FEFF
        "\xEF\xBF\xBD",      // U+FFFD itself
        "\xF0\x9F\x98\x80",  // U+1F600, two units
        "\xF4\x8F\xBF\xBF",  // U+10FFFF, two units
    };
    // Each byte of these counts as one unit, since the text rule takes invalid bytes singly; that
    // is why the case below returns the byte count.
    static constexpr std::string_view broken[] = {
        "\xC0\xAF",          // overlong: two invalid bytes
        "\xED\xA0\x80",      // an encoded surrogate: three
        "\xF0\x9F\x98",      // a truncated four-byte sequence: three
        "\xF4\x90\x80\x80",  // above U+10FFFF: four
        "\xE2\x82",          // a truncated three-byte sequence: two
    };
    switch (pick(8)) {
      case 0:
        s += static_cast<char>(pick(0x20));  // a control character
        return 1;
      case 1:
        s += static_cast<char>(0x80 + pick(0x80));  // a lone byte that starts nothing
        return 1;
      case 2: {
        std::string_view b = broken[pick(std::size(broken))];
        s += b;
        return b.size();
      }
      case 3:
        s += static_cast<char>(pick(256));
        return 1;
      default: {
        std::string_view p = pieces[pick(std::size(pieces))];
        s += p;
        // In UTF-8 a character of four bytes lies above U+FFFF and takes a surrogate pair; shorter
        // ones take one unit.
        return p.size() == 4 ? 2 : 1;
      }
    }
  }

  // The fields are drawn independently, so used memory may exceed the total; Checker asks nothing
  // about how the two relate.
  Host host() {
    Host h;
    h.hostname = text(Limits::hostname);
    h.os = optionalText(Limits::os);
    h.cpuModel = optionalText(Limits::cpuModel);
    h.cpuPercent = optionalNumber();
    h.memUsedBytes = optionalUnsigned();
    h.memTotalBytes = optionalUnsigned();
    h.uptimeSeconds = optionalUnsigned();
    return h;
  }

  GPU gpu() {
    GPU g;
    g.index = signedCount();
    g.name = text(Limits::gpuName);
    g.driver = optionalText(Limits::gpuDriver);
    g.loadPercent = optionalNumber();
    g.memUsedBytes = optionalUnsigned();
    g.memTotalBytes = optionalUnsigned();
    g.temperatureC = optionalNumber();
    g.powerWatts = optionalNumber();
    g.powerLimitWatts = optionalNumber();
    g.fanPercent = optionalNumber();
    return g;
  }

  Ollama ollama() {
    Ollama o;
    o.reachable = chance(50);
    o.error = optionalText(Limits::error);
    o.version = optionalText(Limits::serverVersion);
    for (std::size_t n = count(Limits::loaded); n > 0; --n) {
      Model m;
      m.name = text(Limits::modelName);
      m.sizeBytes = optionalUnsigned();
      m.vramBytes = optionalUnsigned();
      m.expiresAt = timestamp();
      m.contextLength = optionalSigned();
      o.loaded.push_back(std::move(m));
    }
    o.installed = optionalSigned();
    return o;
  }

  Comfy comfy() {
    Comfy c;
    c.reachable = chance(50);
    c.error = optionalText(Limits::error);
    c.version = optionalText(Limits::serverVersion);
    c.vramBytes = optionalUnsigned();
    for (std::size_t n = count(Limits::running); n > 0; --n) {
      c.running.push_back(Job{.id = text(Limits::jobID), .startedAt = timestamp()});
    }
    c.pending = signedCount();
    for (std::size_t n = count(Limits::recent); n > 0; --n) {
      c.recent.push_back(Finished{.id = text(Limits::jobID),
                                  .finishedAt = timestamp(),
                                  .ok = chance(50),
                                  .outputs = signedCount()});
    }
    return c;
  }

  // A list length: empty, at the cap, just past it, or anything up to twice it.
  std::size_t count(std::size_t cap) {
    // One list in five each is empty, at the cap or one over; the rest have any length, 0 to 23
    // for a cap of 10.
    switch (pick(5)) {
      case 0:
        return 0;
      case 1:
        return cap;
      case 2:
        return cap + 1;
      default:
        return pick(2 * cap + 4);
    }
  }

  std::function<std::uint64_t()> next_;
  std::uint64_t next() { return next_(); }
};

// Finds every way a bounded report breaks its limits or the rules of Bound, comparing
// it with the report it came from. Empty when all is well.
class Checker {
 public:
  // Clears the last run's findings first, so one Checker can serve many reports. The wanted values
  // are worked out here from the input and the limits instead of by calling Bound; only timestamps
  // lean on timeText.
  std::vector<std::string> check(const Report& in, const Report& out) {
    problems_.clear();
    same("v", in.v == out.v);
    same("state", in.state == out.state);
    same("sentAt", in.sentAt == out.sentAt);
    text("agent.version", in.agent.version, out.agent.version, Limits::agentVersion);

    const Host &hi = in.host, &ho = out.host;
    text("host.hostname", hi.hostname, ho.hostname, Limits::hostname);
    text("host.os", hi.os, ho.os, Limits::os);
    text("host.cpuModel", hi.cpuModel, ho.cpuModel, Limits::cpuModel);
    percentage("host.cpuPercent", hi.cpuPercent, ho.cpuPercent);
    count("host.memUsedBytes", hi.memUsedBytes, ho.memUsedBytes);
    count("host.memTotalBytes", hi.memTotalBytes, ho.memTotalBytes);
    count("host.uptimeSeconds", hi.uptimeSeconds, ho.uptimeSeconds);

    // The size test counts kept GPUs rather than seen ones, so with indexes 20, -1, 3 the third is
    // the first wanted. The pointers lead into in.gpus, which stays unchanged here.
    std::vector<const GPU*> wantGPUs;
    for (const GPU& g : in.gpus) {
      if (wantGPUs.size() < Limits::gpus && g.index >= 0 && g.index <= 15) wantGPUs.push_back(&g);
    }
    if (out.gpus.size() != wantGPUs.size()) {
      problem("gpus: " + std::to_string(out.gpus.size()) + " kept, want " +
              std::to_string(wantGPUs.size()));
    } else {
      for (std::size_t i = 0; i < wantGPUs.size(); ++i) gpu(*wantGPUs[i], out.gpus[i]);
    }

    same("ollama presence", in.ollama.has_value() == out.ollama.has_value());
    if (in.ollama && out.ollama) ollama(*in.ollama, *out.ollama);
    same("comfy presence", in.comfy.has_value() == out.comfy.has_value());
    if (in.comfy && out.comfy) comfy(*in.comfy, *out.comfy);
    return problems_;
  }

 private:
  void problem(std::string p) { problems_.push_back(std::move(p)); }
  void same(const char* what, bool ok) {
    if (!ok) problem(std::string(what) + " changed");
  }

  // The text rule, checked through the UTF-16 form: the result is a start of the text
  // that ends on a character boundary, fits, and is the longest such start.
  void text(const std::string& what, const std::string& in, const std::string& out,
            std::size_t limit) {
    std::u16string in16 = base::utf8To16(in), out16 = base::utf8To16(out);
    if (in.compare(0, out.size(), out) != 0 || out.size() > in.size()) {
      problem(what + ": not a start of the original");
    } else if (in16.compare(0, out16.size(), out16) != 0) {
      // The bytes match but the units don't when the cut falls inside a character: C3 alone turns
      // into U+FFFD where the original has U+00E9.
      problem(what + ": splits a character");
    } else if (out16.size() > limit) {
      problem(what + ": " + std::to_string(out16.size()) + " units over " + std::to_string(limit));
    } else if (out16.size() < in16.size()) {
      // A high surrogate as the first dropped unit means the next character needs two. With a
      // limit of 64 and 63 units kept, dropping a pair is right, as 65 would not fit, while
      // dropping a single unit means the cut came too early.
      bool pair = in16[out16.size()] >= 0xD800 && in16[out16.size()] <= 0xDBFF;
      if (out16.size() + (pair ? 2 : 1) <= limit) problem(what + ": cut too short");
    }
  }
  void text(const std::string& what, const std::optional<std::string>& in,
            const std::optional<std::string>& out, std::size_t limit) {
    if (in.has_value() != out.has_value()) {
      problem(what + ": presence changed");
    } else if (in) {
      text(what, *in, *out, limit);
    }
  }

  void percentage(const std::string& what, std::optional<double> in, std::optional<double> out) {
    // NaN fails both comparisons, so it counts as invalid. Readings over 100 up to 101 must come
    // out as 100, so 100.7 gives 100 and 101.5 gives nothing.
    bool valid = in && *in >= 0 && *in <= 101;
    if (!valid) {
      if (out) problem(what + ": kept an invalid percentage");
    } else if (!out || *out != std::min(*in, 100.0)) {
      problem(what + ": wrong percentage");
    }
  }

  void range(const std::string& what, std::optional<double> in, std::optional<double> out,
             double lo, double hi) {
    // Unlike a percentage, a value here isn't pulled back into range: 150.1 with a top of 150 must
    // come out absent.
    bool valid = in && *in >= lo && *in <= hi;
    if (valid ? out != in : out.has_value()) problem(what + ": range not applied");
  }

  void count(const std::string& what, std::optional<std::uint64_t> in,
             std::optional<std::uint64_t> out) {
    bool valid = in && *in <= MaxCount;
    if (valid ? out != in : out.has_value()) problem(what + ": byte rule not applied");
  }

  void signedOrAbsent(const std::string& what, std::optional<std::int64_t> in,
                      std::optional<std::int64_t> out) {
    // For counts that may be left out: a value outside 0 to 2^53 must vanish, where signedClamped
    // wants the nearest bound.
    bool valid = in && *in >= 0 && *in <= static_cast<std::int64_t>(MaxCount);
    if (valid ? out != in : out.has_value()) problem(what + ": count not bounded");
  }

  void signedClamped(const std::string& what, std::int64_t in, std::int64_t out) {
    // Here -1 must become 0 and 2^53 + 1 must become 2^53. The cast gives std::min two arguments
    // of one type.
    std::int64_t want = in < 0 ? 0 : std::min(in, static_cast<std::int64_t>(MaxCount));
    if (out != want) problem(what + ": count not held to 0 to 2^53");
  }

  // A timestamp comes out absent or in the form of Time, and as timeText gives it.
  void timestamp(const std::string& what, const std::optional<std::string>& in,
                 const std::optional<std::string>& out) {
    // This alone would let a mistake in timeText pass on both sides, so the form is checked by
    // hand below.
    if (out != timeText(in)) problem(what + ": not passed through timeText");
    if (!out) return;
    const std::string& s = *out;
    bool form = s.size() == 20 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' &&
                s[16] == ':' && s[19] == 'Z' && s.substr(0, 4) != "0000";
    // These are the places of the digits; the size check is needed as the loop also runs for a
    // text of the wrong length.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
      if (i < s.size() && (s[i] < '0' || s[i] > '9')) form = false;
    }
    if (!form || timeText(s) != s) problem(what + ": not in the form of Time: " + s);
  }

  void gpu(const GPU& in, const GPU& out) {
    std::string p = "gpus[" + std::to_string(in.index) + "].";
    same("gpu index", in.index == out.index);
    text(p + "name", in.name, out.name, Limits::gpuName);
    text(p + "driver", in.driver, out.driver, Limits::gpuDriver);
    percentage(p + "loadPercent", in.loadPercent, out.loadPercent);
    percentage(p + "fanPercent", in.fanPercent, out.fanPercent);
    count(p + "memUsedBytes", in.memUsedBytes, out.memUsedBytes);
    count(p + "memTotalBytes", in.memTotalBytes, out.memTotalBytes);
    range(p + "temperatureC", in.temperatureC, out.temperatureC, -50, 150);
    range(p + "powerWatts", in.powerWatts, out.powerWatts, 0, 5000);
    range(p + "powerLimitWatts", in.powerLimitWatts, out.powerLimitWatts, 0, 5000);
  }

  void ollama(const Ollama& in, const Ollama& out) {
    same("ollama.reachable", in.reachable == out.reachable);
    text("ollama.error", in.error, out.error, Limits::error);
    text("ollama.version", in.version, out.version, Limits::serverVersion);
    // The loop below reads in.loaded by the indexes of out, which a longer out would overrun;
    // leaving here also skips the check of installed.
    if (out.loaded.size() != std::min(in.loaded.size(), Limits::loaded)) {
      problem("ollama.loaded: wrong length");
      return;
    }
    for (std::size_t i = 0; i < out.loaded.size(); ++i) {
      const Model &mi = in.loaded[i], &mo = out.loaded[i];
      std::string p = "ollama.loaded[" + std::to_string(i) + "].";
      text(p + "name", mi.name, mo.name, Limits::modelName);
      count(p + "sizeBytes", mi.sizeBytes, mo.sizeBytes);
      count(p + "vramBytes", mi.vramBytes, mo.vramBytes);
      timestamp(p + "expiresAt", mi.expiresAt, mo.expiresAt);
      signedOrAbsent(p + "contextLength", mi.contextLength, mo.contextLength);
    }
    signedOrAbsent("ollama.installed", in.installed, out.installed);
  }

  void comfy(const Comfy& in, const Comfy& out) {
    same("comfy.reachable", in.reachable == out.reachable);
    text("comfy.error", in.error, out.error, Limits::error);
    text("comfy.version", in.version, out.version, Limits::serverVersion);
    count("comfy.vramBytes", in.vramBytes, out.vramBytes);
    signedClamped("comfy.pending", in.pending, out.pending);
    if (out.running.size() != std::min(in.running.size(), Limits::running) ||
        out.recent.size() != std::min(in.recent.size(), Limits::recent)) {
      problem("comfy lists: wrong length");
      return;
    }
    for (std::size_t i = 0; i < out.running.size(); ++i) {
      std::string p = "comfy.running[" + std::to_string(i) + "].";
      text(p + "id", in.running[i].id, out.running[i].id, Limits::jobID);
      timestamp(p + "startedAt", in.running[i].startedAt, out.running[i].startedAt);
    }
    for (std::size_t i = 0; i < out.recent.size(); ++i) {
      const Finished &fi = in.recent[i], &fo = out.recent[i];
      std::string p = "comfy.recent[" + std::to_string(i) + "].";
      text(p + "id", fi.id, fo.id, Limits::jobID);
      timestamp(p + "finishedAt", fi.finishedAt, fo.finishedAt);
      same("finished ok", fi.ok == fo.ok);
      signedClamped(p + "outputs", fi.outputs, fo.outputs);
    }
  }

  std::vector<std::string> problems_;
};

// Compares written JSON, parsed back, with the record it was written from: every member
// present, in declared order, with its value (a text as its bytes with each invalid
// byte replaced by U+FFFD; an absent value as null).
class JSONMatcher {
 public:
  std::vector<std::string> match(const Report& r, std::string_view written) {
    problems_.clear();
    // ordered_json keeps members in the order they were written, which the record overload of
    // value relies on. With exceptions off, bad input gives a discarded value instead of a throw.
    auto j = nlohmann::ordered_json::parse(written, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
      problems_.push_back("the written report does not parse");
    } else {
      // Which value runs is chosen by the member's C++ type, and records, lists and optionals call
      // value again for what they hold, so this one call walks the whole report. The path grows on
      // the way: a list adds an index in brackets, a record a dot and the name.
      value("report", j, r);
    }
    return problems_;
  }

 private:
  using Json = nlohmann::ordered_json;

  void problem(const std::string& path, const std::string& p) {
    problems_.push_back(path + ": " + p);
  }

  void value(const std::string& path, const Json& j, const std::string& s) {
    // Going through UTF-16 and back swaps each invalid byte for U+FFFD, so ED A0 80 followed by x
    // is wanted as three U+FFFD and an x.
    std::string want = base::utf16To8(base::utf8To16(s));
    if (!j.is_string() || j.get<std::string>() != want) problem(path, "text differs");
  }
  // The plain overloads need exact types: an int member would fit bool, both integers and double
  // equally well and would not compile.
  void value(const std::string& path, const Json& j, bool b) {
    if (!j.is_boolean() || j.get<bool>() != b) problem(path, "bool differs");
  }
  void value(const std::string& path, const Json& j, std::int64_t n) {
    if (!j.is_number_integer() || j.get<std::int64_t>() != n) problem(path, "integer differs");
  }
  void value(const std::string& path, const Json& j, std::uint64_t n) {
    if (!j.is_number_unsigned() && !(n == 0 && j.is_number_integer())) {
      problem(path, "not an unsigned integer");
    } else if (j.get<std::uint64_t>() != n) {
      problem(path, "integer differs");
    }
  }
  void value(const std::string& path, const Json& j, double d) {
    // Takes an integer too, so 100 for 100.0 passes. The comparison is exact, so the digits
    // written must read back as the same double.
    if (!j.is_number() || j.get<double>() != d) problem(path, "number differs");
  }
  template <class T>
  void value(const std::string& path, const Json& j, const std::optional<T>& v) {
    if (!v) {
      if (!j.is_null()) problem(path, "not null");
    } else {
      value(path, j, *v);
    }
  }
  template <class T>
  void value(const std::string& path, const Json& j, const std::vector<T>& v) {
    if (!j.is_array() || j.size() != v.size()) {
      problem(path, "list differs in length");
      return;
    }
    for (std::size_t i = 0; i < v.size(); ++i)
      value(path + "[" + std::to_string(i) + "]", j[i], v[i]);
  }
  // Takes any type with a static jsonFields that hands each member's name and value to a callback.
  // The constraint keeps this template away from the plain types, which have overloads of their
  // own.
  template <class R>
  requires requires(const R& r) {
    R::jsonFields(r, [](std::string_view, const auto&) {});
  }
  void value(const std::string& path, const Json& j, const R& r) {
    if (!j.is_object()) {
      problem(path, "not an object");
      return;
    }
    auto it = j.begin();
    R::jsonFields(r, [&](std::string_view name, const auto& v) {
      if (it == j.end()) {
        problem(path, "missing " + std::string(name));
        return;
      }
      // A wrong name is reported, but the value is still compared and the iterator moves on, so
      // one member dropped from the middle makes the later ones differ too.
      if (it.key() != name)
        problem(path, "member " + it.key() + " where " + std::string(name) + " belongs");
      value(path + "." + std::string(name), it.value(), v);
      ++it;
    });
    if (it != j.end()) problem(path, "extra member " + it.key());
  }

  std::vector<std::string> problems_;
};

}  // namespace vintrel::report::fuzzing
