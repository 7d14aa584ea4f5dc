/*
 * Turns the text of /proc, os-release, pci.ids and sysfs files into a host report and a list of
 * GPU reports. Both readers gather what stays the same when they are built, and open the changing
 * files again on every Read. Files are read through readSmall and folders listed through numbered;
 * the text then goes to parsing functions that return nullopt for input they can't use, which
 * leaves the report's field unset. Processor load alone needs memory: the host reader keeps the
 * last sample under a mutex.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/collect/linux.h"
#include "internal/collect/nvml.h"
#include "internal/collect/wddm.h"

namespace vintrel::collect {

namespace {

// Lines of `text`, the last one with or without its line end.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  // The callback returns false to stop early. "a\n\nb" gives "a", an empty line and "b"; a line
  // end at the very end adds no empty line. The views point into `text`, so a callback must copy
  // what it keeps.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!f(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Digits must fill the whole trimmed text, so from_chars has to stop exactly at its end: "37\n"
// gives 37, while "x", "-1", "12 kB" and a figure above 64 bits give nothing.
std::optional<std::uint64_t> parseU64(std::string_view s) {
  s = base::trimSpace(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> parseHex16(std::string_view s) {
  s = base::trimSpace(s);
  // from_chars takes no prefix in base 16, while sysfs writes "0x73bf" and pci.ids a bare "73bf";
  // both must give the same number.
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One value of a shell-style assignment as os-release writes it: in double or single
// quotes or bare; inside double quotes (and bare) a backslash takes the next character
// as it is.
std::string unquote(std::string_view v) {
  std::string out;
  char quote = 0;
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    quote = v.front();
    v.remove_prefix(1);
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quote != 0 && c == quote) break;
    // Single quotes keep a backslash as text. A backslash at the very end has nothing to escape
    // and is kept too.
    if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
      out += v[++i];
      continue;
    }
    out += c;
  }
  return out;
}

// A root of "/" is stripped to nothing before the path is added, so "/" and "/proc/stat" give
// "/proc/stat" without a doubled slash.
std::string join(const std::string& root, std::string_view path) {
  std::string p = root;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (path.empty() || path.front() != '/') p += '/';
  p += path;
  return p;
}

std::optional<std::uint64_t> readNumber(const std::string& root, const std::string& path) {
  auto text = readSmall(root, path, 64);
  if (!text) return std::nullopt;
  return parseU64(*text);
}

// The entries of a folder whose names are `prefix` and a number, with that number, in
// number order.
std::vector<std::pair<unsigned, std::string>> numbered(const std::string& folder,
                                                       std::string_view prefix) {
  std::vector<std::pair<unsigned, std::string>> found;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::string_view digits = name.substr(prefix.size());
    unsigned n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The digits must run to the end of the name: "card0-DP-1", a connector, stops at the dash and
    // is left out.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    found.emplace_back(n, std::string(name));
  }
  ::closedir(d);
  // readdir promises no order. Pairs compare by number first, so card2 comes before card10, which
  // sorting by name would reverse.
  std::sort(found.begin(), found.end());
  return found;
}

// The host reader over a tree. The distribution and processor never change while it runs.
class linuxHost final : public Host {
 public:
  // The last step takes a load sample and drops its result, so that the first Read has something
  // to compare with. That Read's load covers the time since construction.
  explicit linuxHost(std::string root) : root_(std::move(root)) {
    auto osRelease = readSmall(root_, "/etc/os-release");
    if (!osRelease) osRelease = readSmall(root_, "/usr/lib/os-release");
    if (osRelease) os_ = osReleaseName(*osRelease);
    if (auto cpuinfo = readSmall(root_, "/proc/cpuinfo", 1 << 20)) model_ = cpuInfoModel(*cpuinfo);
    (void)cpu();
  }

  report::Host Read() override {
    report::Host h;
    if (auto name = readSmall(root_, "/proc/sys/kernel/hostname", 256)) {
      h.hostname = std::string(base::trimSpace(*name));
    }
    h.os = os_;
    h.cpuModel = model_;
    h.cpuPercent = cpu();
    if (auto meminfo = readSmall(root_, "/proc/meminfo")) {
      if (auto m = procMemInfo(*meminfo)) {
        h.memTotalBytes = m->total;
        // Available above total is no figure of memory in use.
        if (m->available && *m->available <= m->total) h.memUsedBytes = m->total - *m->available;
      }
    }
    if (auto up = readSmall(root_, "/proc/uptime", 256)) h.uptimeSeconds = procUptime(*up);
    return h;
  }

 private:
  std::optional<double> cpu() {
    // The lock spans the file read as well as the comparison. With the read outside it, two
    // threads could hand in their samples in the wrong order and the counters would seem to run
    // backwards. A failed read or parse leaves the last sample in place.
    std::lock_guard lock(mu_);
    auto stat = readSmall(root_, "/proc/stat", 4096);
    if (!stat) return std::nullopt;
    auto t = procStatTimes(*stat);
    if (!t) return std::nullopt;
    return cpuLoad(sample_, *t);
  }

  const std::string root_;
  std::optional<std::string> os_;
  std::optional<std::string> model_;
  std::mutex mu_;  // guards sample_
  cpuSample sample_;
};

// One amdgpu card: its device folder and what does not change while the system runs.
struct amdCard {
  std::string device;  // relative to the root, such as /sys/class/drm/card0/device
  std::string name;
};

// Holds no open files and nothing that changes after construction. Each Read opens the sysfs files
// anew, so Close has nothing to release and can be repeated.
class amdGPUs final : public GPUs {
 public:
  amdGPUs(std::string root, std::vector<amdCard> cards)
      : root_(std::move(root)), cards_(std::move(cards)) {}

  void Close() override {}

  std::vector<report::GPU> Read() override {
    std::vector<report::GPU> gpus;
    for (std::size_t i = 0; i < cards_.size(); ++i) gpus.push_back(read(i));
    return gpus;
  }

 private:
  report::GPU read(std::size_t index) const {
    const amdCard& c = cards_[index];
    report::GPU g;
    // This is the place in the list, not the number in the card's name: with card0, card2 and
    // card10, the last gets index 2.
    g.index = static_cast<std::int64_t>(index);
    g.name = c.name;
    if (auto v = readNumber(root_, c.device + "/gpu_busy_percent")) {
      g.loadPercent = static_cast<double>(*v);
    }
    g.memUsedBytes = readNumber(root_, c.device + "/mem_info_vram_used");
    g.memTotalBytes = readNumber(root_, c.device + "/mem_info_vram_total");
    // The number of a hwmon folder isn't fixed, so it is looked up on each read and the lowest is
    // taken. Without such a folder the load and memory figures are still returned.
    auto hwmons = numbered(join(root_, c.device + "/hwmon"), "hwmon");
    if (hwmons.empty()) return g;
    const std::string hw = c.device + "/hwmon/" + hwmons.front().second;
    if (auto v = readNumber(root_, hw + "/temp1_input")) {
      g.temperatureC = static_cast<double>(*v) / 1000;  // millidegrees
    }
    // Microwatts: the average where the card gives one, else the current draw.
    auto uw = readNumber(root_, hw + "/power1_average");
    if (!uw) uw = readNumber(root_, hw + "/power1_input");
    // Integer rounding to a tenth of a watt: 123456789 + 50000, divided by 100000, is 1235, then
    // 123.5. The limit below rounds to whole watts the same way.
    if (uw) g.powerWatts = static_cast<double>((*uw + 50000) / 100000) / 10;
    if (auto cap = readNumber(root_, hw + "/power1_cap")) {
      g.powerLimitWatts = static_cast<double>((*cap + 500000) / 1000000);
    }
    auto rpm = readNumber(root_, hw + "/fan1_input");
    auto maxRPM = readNumber(root_, hw + "/fan1_max");
    // Both speeds must fit 32 bits, or the casts would cut them to a wrong figure. When either is
    // missing or too large, the pwm value of 0 to 255 stands in: 128 gives 50.2, rounded to 50.
    if (rpm && maxRPM && *rpm <= UINT32_MAX && *maxRPM <= UINT32_MAX) {
      g.fanPercent =
          fanPercent(static_cast<std::uint32_t>(*rpm), static_cast<std::uint32_t>(*maxRPM));
    } else if (auto pwm = readNumber(root_, hw + "/pwm1"); pwm && *pwm <= 255) {
      g.fanPercent = std::round(static_cast<double>(*pwm) * 100 / 255);
    }
    return g;
  }

  const std::string root_;
  const std::vector<amdCard> cards_;
};

// The PCI names of the system, looked up once for every card.
std::optional<std::string> pciName(const std::string& root, std::uint16_t vendor,
                                   std::uint16_t device) {
  // The first file that can be read decides, even when it doesn't list the device. The second is
  // tried when the first can't be read.
  for (std::string_view path : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    // The vendor's block lies well inside the file; it is about 1.5 MB.
    if (auto text = readSmall(root, path, 8 << 20)) return pciDeviceName(*text, vendor, device);
  }
  return std::nullopt;
}

bool isAMDGPU(const std::string& root, const std::string& device) {
  auto uevent = readSmall(root, device + "/uevent", 4096);
  if (!uevent) return false;
  bool found = false;
  forEachLine(*uevent, [&](std::string_view line) {
    found = base::trimSpace(line) == "DRIVER=amdgpu";
    return !found;
  });
  return found;
}

}  // namespace

std::optional<std::string> readSmall(const std::string& root, std::string_view path,
                                     std::size_t limit) {
  const std::string full = join(root, path);
  // Non-blocking, so a FIFO in a file's place cannot hold the reader up.
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  bool ok = true;
  while (data.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      // A signal came before any data did, so reading again loses nothing. Other errors discard
      // what was read so far instead of returning part of it as if it were complete.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

std::optional<std::string> osReleaseName(std::string_view osRelease) {
  std::optional<std::string> pretty;
  std::optional<std::string> name;
  forEachLine(osRelease, [&](std::string_view line) {
    line = base::trimSpace(line);
    // 12 and 5 are the lengths of the keys with their equals sign. A key must open the line, so
    // PRETTY_NAME isn't taken for NAME; when a key is repeated, the last one counts.
    if (line.starts_with("PRETTY_NAME=")) pretty = unquote(line.substr(12));
    if (line.starts_with("NAME=")) name = unquote(line.substr(5));
    return true;
  });
  if (pretty && !pretty->empty()) return pretty;
  if (name && !name->empty()) return name;
  return std::nullopt;
}

std::optional<std::string> cpuInfoModel(std::string_view cpuinfo) {
  std::optional<std::string> model;
  forEachLine(cpuinfo, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (base::trimSpace(line.substr(0, colon)) != "model name") return true;
    std::string m = processorName(line.substr(colon + 1));
    if (!m.empty()) model = std::move(m);
    return false;
  });
  return model;
}

std::optional<systemTimes> procStatTimes(std::string_view stat) {
  std::string_view line = stat.substr(0, stat.find('\n'));
  if (!line.starts_with("cpu ")) return std::nullopt;
  line.remove_prefix(4);
  // user nice system idle iowait irq softirq steal (guest and guest_nice are in user)
  std::uint64_t f[8] = {};
  std::size_t got = 0;
  while (got < 8) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    std::string_view word = line.substr(0, line.find(' '));
    auto v = parseU64(word);
    if (!v) return std::nullopt;
    f[got++] = *v;
    line.remove_prefix(word.size());
  }
  // The figures up to idle are required, and those an old kernel leaves out stay 0. "cpu 1 2 3 4"
  // gives idle 4, kernel 3 + 4 = 7 and user 1 + 2 = 3.
  if (got < 4) return std::nullopt;
  systemTimes t;
  t.idle = f[3] + f[4];
  t.kernel = f[2] + f[5] + f[6] + f[7] + t.idle;
  t.user = f[0] + f[1];
  return t;
}

std::optional<procMemory> procMemInfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  forEachLine(meminfo, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") return true;
    std::string_view v = base::trimSpace(line.substr(colon + 1));
    if (!v.ends_with(" kB")) return true;
    auto kb = parseU64(v.substr(0, v.size() - 3));
    // Checked before multiplying, since unsigned overflow would wrap to a smaller, believable
    // figure. A refused line is skipped, which leaves its figure as it was.
    if (!kb || *kb > UINT64_MAX / 1024) return true;
    (key == "MemTotal" ? total : available) = *kb * 1024;
    return true;
  });
  if (!total) return std::nullopt;
  return procMemory{*total, available};
}

std::optional<std::uint64_t> procUptime(std::string_view uptime) {
  // The fraction is cut off, not rounded: "59.99 100.00" gives 59. Where there is no blank or dot,
  // find returns npos and substr keeps the whole text.
  std::string_view first = base::trimSpace(uptime);
  first = first.substr(0, first.find(' '));
  first = first.substr(0, first.find('.'));
  return parseU64(first);
}

std::unique_ptr<Host> newLinuxHost(std::string root) {
  return std::make_unique<linuxHost>(std::move(root));
}

// Vendors start at the line's beginning, their devices after one tab, subsystems after two. The
// walk waits for the vendor's line, searches the device lines under it and stops at the next
// unindented entry, so the same id under another vendor can't match.
std::optional<std::string> pciDeviceName(std::string_view pciIDs, std::uint16_t vendor,
                                         std::uint16_t device) {
  bool inVendor = false;
  std::optional<std::string> name;
  forEachLine(pciIDs, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return true;
    if (line.front() != '\t') {
      if (inVendor) return false;  // the vendor's block has ended
      inVendor = parseHex16(line.substr(0, 4)) == vendor && line.size() > 4 && line[4] == ' ';
      return true;
    }
    if (!inVendor || line.starts_with("\t\t")) return true;  // another vendor, or a subsystem
    line.remove_prefix(1);
    if (line.size() > 4 && line[4] == ' ' && parseHex16(line.substr(0, 4)) == device) {
      std::string n(base::trimSpace(line.substr(4)));
      if (!n.empty()) name = std::move(n);
      return false;
    }
    return true;
  });
  return name;
}

base::Result<std::unique_ptr<GPUs>> openAMD(const std::string& root) {
  std::vector<amdCard> cards;
  for (const auto& [n, card] : numbered(join(root, "/sys/class/drm"), "card")) {
    const std::string device = "/sys/class/drm/" + card + "/device";
    if (!isAMDGPU(root, device)) continue;
    amdCard c{device, "AMD GPU"};
    auto vendor = readSmall(root, device + "/vendor", 64);
    auto id = readSmall(root, device + "/device", 64);
    if (vendor && id) {
      auto v = parseHex16(*vendor);
      auto d = parseHex16(*id);
      if (v && d) {
        if (auto name = pciName(root, *v, *d)) c.name = "AMD " + *name;
      }
    }
    cards.push_back(std::move(c));
    if (cards.size() == nvmlMaxDevices) break;
  }
  // A missing /sys/class/drm ends here too, since numbered returns an empty list for a folder it
  // can't open.
  if (cards.empty()) return base::fail("no amdgpu GPU in /sys/class/drm");
  return std::make_unique<amdGPUs>(root, std::move(cards));
}

}  // namespace vintrel::collect
