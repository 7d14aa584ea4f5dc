/*
 * Checks the Linux readers at three levels. The text parsers run against tables of inputs, where
 * nullopt as the wanted value means the text must be refused. The host and AMD readers run against
 * small trees of files that a test writes, and rewrites between reads, to show which figures are
 * taken once and which afresh. One test reads the running machine's own /proc and compares it with
 * system calls and command line tools, so it needs a Linux host with free, awk and nproc.
 */
#include "internal/collect/linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace vintrel::collect {
namespace {

namespace fs = std::filesystem;

// A small recorded tree standing for "/": files given by their path under it.
class Tree {
 public:
  // The process id keeps apart test processes that run at once, and the counter keeps apart the
  // trees within one process.
  Tree()
      : root_(testing::TempDir() + "vintrel-tree-" + std::to_string(::getpid()) + "-" +
              std::to_string(next_++)) {
    fs::create_directories(root_);
  }
  ~Tree() {
    // The error_code form reports a failure without throwing, as an exception must not leave a
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void put(const std::string& path, const std::string& text) {
    // The leading slash has to go: fs::path's / operator lets an absolute right side replace the
    // left, and the file would land in the machine's real root.
    fs::path p = fs::path(root_) / path.substr(1);
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // code under test opens it. An existing file is replaced, which is how tests change a figure
    // between two reads.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  void remove(const std::string& path) { fs::remove(fs::path(root_) / path.substr(1)); }
  const std::string& root() const { return root_; }

 private:
  static inline int next_ = 0;
  std::string root_;
};

TEST(OsRelease, Name) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::string> want;
  };
  // In the row with escapes the file's text is "A \"quoted\" \$name"; each backslash goes and the
  // character after it stays, so the inner quotes don't end the value.
  const Case cases[] = {
      {"Debian's", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"Ubuntu's, pretty name after the name",
       "NAME=\"Ubuntu\"\nVERSION=\"22.04.4 LTS (Jammy Jellyfish)\"\nPRETTY_NAME=\"Ubuntu 22.04.4 "
       "LTS\"\n",
       "Ubuntu 22.04.4 LTS"},
      {"single quotes", "PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"bare, no line end", "PRETTY_NAME=Gentoo", "Gentoo"},
      {"escapes inside double quotes", "PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n",
       "A \"quoted\" $name"},
      {"no pretty name: the name", "NAME=\"Alpine Linux\"\nVERSION_ID=3.19\n", "Alpine Linux"},
      {"empty pretty name: the name", "PRETTY_NAME=\"\"\nNAME=Void\n", "Void"},
      {"neither", "ID=debian\n", std::nullopt},
      {"a key that only ends like one", "XPRETTY_NAME=wrong\nNAME=right\n", "right"},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(osReleaseName(c.text), c.want);
  }
}

TEST(CpuInfo, Model) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the first processor's",
       "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 9 7950X 16-Core "
       "Processor\n\nprocessor\t: 1\nmodel name\t: something else\n",
       "AMD Ryzen 9 7950X 16-Core Processor"},
      {"padding made single blanks", "model name\t:   Intel(R)  Xeon(R)   CPU  \n",
       "Intel(R) Xeon(R) CPU"},
      {"no model name (ARM)", "processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd0c\n",
       std::nullopt},
      {"an empty model name", "model name\t:\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cpuInfoModel(c.text), c.want);
  }
}

TEST(ProcStat, Times) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<systemTimes> want;  // idle, kernel, user
  };
  // In the first row idle is 400 + 5 and user is 100 + 20. The guest figures 90 and 10 are left
  // out, as adding them would count that time twice. The "cpu0" row has enough figures and is
  // refused for its label alone.
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"all ten figures", "cpu  100 20 30 400 5 6 7 8 90 10\ncpu0 1 2 3 4\n",
       systemTimes{405, 30 + 6 + 7 + 8 + 405, 120}},
      {"an old kernel's four", "cpu 1 2 3 4\n", systemTimes{4, 7, 3}},
      {"not the total line", "cpu0 1 2 3 4\n", std::nullopt},
      {"too few figures", "cpu 1 2 3\n", std::nullopt},
      {"not a number", "cpu 1 2 x 4\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = procStatTimes(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->idle, c.want->idle);
    EXPECT_EQ(got->kernel, c.want->kernel);
    EXPECT_EQ(got->user, c.want->user);
  }
}

TEST(ProcStat, LoadOverTwoSamples) {
  // 300 ticks pass, 75 of them idle or waiting: 75 % busy.
  cpuSample s;
  // One sample gives no load, as there is nothing to compare it with. Between the two, idle goes
  // from 800 to 875, kernel from 900 to 1100 and user from 100 to 200; kernel and user together
  // make the 300.
  EXPECT_EQ(cpuLoad(s, *procStatTimes("cpu 100 0 100 700 100 0 0 0 0 0\n")), std::nullopt);
  EXPECT_EQ(cpuLoad(s, *procStatTimes("cpu 200 0 225 750 125 0 0 0 0 0\n")), 75.0);
}

TEST(ProcMemInfo, Figures) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::uint64_t> total, available;
  };
  // The overflowing row holds the largest 64-bit number, so it still parses; what refuses it is
  // the check made before multiplying by 1024.
  const Case cases[] = {
      {"both", "MemTotal:       16318480 kB\nMemFree:  1 kB\nMemAvailable:   9000000 kB\n",
       16318480ull * 1024, 9000000ull * 1024},
      {"no MemAvailable (before 3.14)", "MemTotal: 1024 kB\nMemFree: 512 kB\n", 1048576,
       std::nullopt},
      {"no MemTotal", "MemAvailable: 1 kB\n", std::nullopt, std::nullopt},
      {"a figure that would overflow", "MemTotal: 18446744073709551615 kB\n", std::nullopt,
       std::nullopt},
      {"not in kB", "MemTotal: 1024\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = procMemInfo(c.text);
    ASSERT_EQ(got.has_value(), c.total.has_value());
    if (!got) continue;
    EXPECT_EQ(got->total, *c.total);
    EXPECT_EQ(got->available, c.available);
  }
}

TEST(ProcUptime, WholeSeconds) {
  // 59.99 must not round up to 60. Further down, "-1" can't be read as an unsigned number, so the
  // result is absent and not a huge value.
  EXPECT_EQ(procUptime("59.99 100.00\n"), 59u);
  EXPECT_EQ(procUptime("60.00 1.00\n"), 60u);
  EXPECT_EQ(procUptime("12345\n"), 12345u);
  EXPECT_EQ(procUptime("-1.5 2\n"), std::nullopt);
  EXPECT_EQ(procUptime(""), std::nullopt);
}

// The machine's own /proc, checked against what the test reads itself and against free.
TEST(LinuxHost, ThisMachine) {
  auto host = newLinuxHost("/");
  // The counters in /proc/stat need time to move between the sample taken at construction and the
  // one taken by Read.
  usleep(200 * 1000);
  report::Host h = host->Read();

  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(h.hostname, name);

  std::ifstream osr("/etc/os-release");
  if (osr) {
    std::string line;
    std::string pretty;
    while (std::getline(osr, line)) {
      if (line.starts_with("PRETTY_NAME=")) pretty = line.substr(12);
    }
    if (pretty.size() >= 2 && pretty.front() == '"') pretty = pretty.substr(1, pretty.size() - 2);
    if (!pretty.empty()) {
      EXPECT_EQ(h.os, pretty);
    }
  }

  ASSERT_TRUE(h.cpuPercent.has_value()) << "two samples, 0.2 s apart";
  EXPECT_GE(*h.cpuPercent, 0);
  EXPECT_LE(*h.cpuPercent, 100);

  // free -b prints MemTotal in bytes.
  FILE* free = ::popen("free -b | awk '/^Mem:/ {print $2}'", "r");
  ASSERT_NE(free, nullptr);
  unsigned long long total = 0;
  ASSERT_EQ(std::fscanf(free, "%llu", &total), 1);
  ::pclose(free);
  EXPECT_EQ(h.memTotalBytes, total);
  ASSERT_TRUE(h.memUsedBytes.has_value());
  EXPECT_LT(*h.memUsedBytes, total);

  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  ASSERT_TRUE(h.uptimeSeconds.has_value());
  // The test reads the uptime after the reader did, so its own figure may be slightly ahead. The
  // margins allow for that and for the dropped fraction.
  EXPECT_LE(*h.uptimeSeconds, static_cast<std::uint64_t>(up) + 1);
  EXPECT_GE(*h.uptimeSeconds + 2, static_cast<std::uint64_t>(up));

  // nproc counts the processors /proc/stat lists one line each for; the reader sums them
  // in the total line, whose figures are never below one processor's.
  FILE* np = ::popen("nproc --all", "r");
  ASSERT_NE(np, nullptr);
  int cpus = 0;
  ASSERT_EQ(std::fscanf(np, "%d", &cpus), 1);
  ::pclose(np);
  std::ifstream stat("/proc/stat");
  std::string line;
  int lines = 0;
  while (std::getline(stat, line)) {
    // Counts "cpu0", "cpu1" and so on; the total line is left out because its fourth character is
    // a blank.
    if (line.starts_with("cpu") && line.size() > 3 && line[3] != ' ') ++lines;
  }
  EXPECT_EQ(lines, cpus);
}

TEST(LinuxHost, RecordedTree) {
  Tree t;
  t.put("/proc/sys/kernel/hostname", "ai-box\n");
  t.put("/usr/lib/os-release", "PRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\n");  // no /etc copy
  t.put("/proc/cpuinfo", "model name\t: AMD EPYC  9654\n");
  t.put("/proc/stat", "cpu 100 0 100 800 0 0 0 0 0 0\n");
  t.put("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  t.put("/proc/uptime", "3600.42 100.0\n");
  auto host = newLinuxHost(t.root());
  // Replaced after the constructor took its sample and before Read takes the next. User and system
  // each grow by 50 and idle by 100, so 100 of 200 ticks are busy. Written any earlier, it would
  // leave no change to measure.
  t.put("/proc/stat", "cpu 150 0 150 900 0 0 0 0 0 0\n");
  report::Host h = host->Read();
  EXPECT_EQ(h.hostname, "ai-box");
  EXPECT_EQ(h.os, "Ubuntu 24.04.1 LTS");
  EXPECT_EQ(h.cpuModel, "AMD EPYC 9654");
  EXPECT_EQ(h.cpuPercent, 50.0);
  EXPECT_EQ(h.memTotalBytes, 1024000u);
  EXPECT_EQ(h.memUsedBytes, 768000u);
  EXPECT_EQ(h.uptimeSeconds, 3600u);

  // Counters that went backwards give no load, and the next sample works again.
  t.put("/proc/stat", "cpu 10 0 10 10 0 0 0 0 0 0\n");
  EXPECT_EQ(host->Read().cpuPercent, std::nullopt);
  t.put("/proc/stat", "cpu 20 0 10 20 0 0 0 0 0 0\n");
  // The sample that went backwards has become the new base: since then 20 ticks passed, 10 of them
  // idle. Measured against the older, higher counters there would still be no load.
  EXPECT_EQ(host->Read().cpuPercent, 50.0);

  // Available above total, and files gone: only those figures are absent.
  t.put("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n");
  t.remove("/proc/uptime");
  t.remove("/proc/stat");
  h = host->Read();
  EXPECT_EQ(h.memTotalBytes, 1024000u);
  EXPECT_EQ(h.memUsedBytes, std::nullopt);
  EXPECT_EQ(h.uptimeSeconds, std::nullopt);
  EXPECT_EQ(h.cpuPercent, std::nullopt);
  EXPECT_EQ(h.hostname, "ai-box");
}

TEST(LinuxHost, EmptyTree) {
  Tree t;
  // With no files at all, construction and Read still succeed and every field keeps its default
  // value.
  EXPECT_EQ(newLinuxHost(t.root())->Read(), report::Host{});
}

// The tabs carry meaning, one for a device and two for a subsystem, so they must survive any edit
// of this text.
constexpr const char* kPciIDs =
    "# comment\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t\t1002 0e3a  Radeon RX 6900 XT\n"
    "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]\n"
    "10de  NVIDIA Corporation\n"
    "\t2684  AD102 [GeForce RTX 4090]\n";

TEST(PciIDs, DeviceName) {
  struct Case {
    const char* what;
    std::uint16_t vendor, device;
    std::optional<std::string> want;
  };
  // 0x2684 is listed under 10de, so asking for it under 1002 shows that the search ends with the
  // vendor's block. 0x0e3a stands on a subsystem line, which must not count as a device.
  const Case cases[] = {
      {"listed", 0x1002, 0x744c, "Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]"},
      {"the device, not the subsystem line", 0x1002, 0x73bf,
       "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
      {"a subsystem's id is no device", 0x1002, 0x0e3a, std::nullopt},
      {"another vendor's device id", 0x1002, 0x2684, std::nullopt},
      {"the other vendor", 0x10de, 0x2684, "AD102 [GeForce RTX 4090]"},
      {"unknown vendor", 0x8086, 0x744c, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pciDeviceName(kPciIDs, c.vendor, c.device), c.want);
  }
}

// A card of the amdgpu driver, with the files its hwmon folder has.
void amdCard(Tree& t, const std::string& card, const std::map<std::string, std::string>& files,
             const std::string& driver = "amdgpu") {
  const std::string dev = "/sys/class/drm/" + card + "/device";
  t.put(dev + "/uevent", "DRIVER=" + driver + "\nPCI_CLASS=30000\n");
  // A name may include folders, such as "hwmon/hwmon3/temp1_input", and put creates them. The
  // added line end is what sysfs writes too, so the reader's trimming is tested as well.
  for (const auto& [name, text] : files) t.put(dev + "/" + name, text + "\n");
}

TEST(AMD, FakeSysfs) {
  Tree t;
  t.put("/usr/share/misc/pci.ids", kPciIDs);
  amdCard(t, "card0",
          {{"vendor", "0x1002"},
           {"device", "0x744c"},
           {"gpu_busy_percent", "37"},
           {"mem_info_vram_used", "2147483648"},
           {"mem_info_vram_total", "25753026560"},
           {"hwmon/hwmon3/temp1_input", "54000"},
           {"hwmon/hwmon3/power1_average", "123456789"},
           {"hwmon/hwmon3/power1_cap", "249500000"},
           {"hwmon/hwmon3/fan1_input", "1500"},
           {"hwmon/hwmon3/fan1_max", "3000"}});
  // An Intel card between them, and a connector's folder, are not GPUs of amdgpu.
  amdCard(t, "card1", {{"vendor", "0x8086"}, {"device", "0x56a0"}}, "i915");
  t.put("/sys/class/drm/card0-DP-1/status", "connected\n");
  // Not in pci.ids, with only a pwm fan; card10 comes after card2.
  amdCard(t, "card10", {{"vendor", "0x1002"}, {"device", "0x1234"}, {"hwmon/hwmon0/pwm1", "128"}});
  amdCard(t, "card2", {{"vendor", "0x1002"}, {"device", "0x73bf"}, {"gpu_busy_percent", "x"}});

  auto opened = openAMD(t.root());
  ASSERT_TRUE(opened) << opened.error().text();
  std::vector<report::GPU> gpus = (*opened)->Read();
  ASSERT_EQ(gpus.size(), 3u);

  // Worked from the files: 54000 millidegrees are 54 degrees, 123456789 microwatts round to 123.5
  // W, 249500000 microwatts to 250 W, and 1500 of 3000 rpm is 50 %.
  report::GPU want0;
  want0.index = 0;
  want0.name = "AMD Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]";
  want0.loadPercent = 37;
  want0.memUsedBytes = 2147483648u;
  want0.memTotalBytes = 25753026560u;
  want0.temperatureC = 54;
  want0.powerWatts = 123.5;
  want0.powerLimitWatts = 250;
  want0.fanPercent = 50;
  EXPECT_EQ(gpus[0], want0);

  report::GPU want1;  // card2: what it can't read is absent
  want1.index = 1;
  want1.name = "AMD Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]";
  EXPECT_EQ(gpus[1], want1);

  report::GPU want2;  // card10: no name in pci.ids, fan from pwm (128 of 255)
  want2.index = 2;
  want2.name = "AMD GPU";
  want2.fanPercent = 50;
  EXPECT_EQ(gpus[2], want2);

  // The card's files change between reads, and the current draw stands in for an average.
  t.remove("/sys/class/drm/card0/device/hwmon/hwmon3/power1_average");
  // Just under the half step: 80.049999 W rounds down to 80.0, while one microwatt more would give
  // 80.1.
  t.put("/sys/class/drm/card0/device/hwmon/hwmon3/power1_input", "80049999\n");
  t.put("/sys/class/drm/card0/device/gpu_busy_percent", "99\n");
  gpus = (*opened)->Read();
  EXPECT_EQ(gpus[0].powerWatts, 80.0);
  EXPECT_EQ(gpus[0].loadPercent, 99.0);
  (*opened)->Close();
  (*opened)->Close();
}

TEST(AMD, NoneOrNoSysfs) {
  Tree none;
  // This tree has no /sys at all. The folder listing comes back empty, which gives the same error
  // as a folder without an amdgpu card.
  auto r = openAMD(none.root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no amdgpu GPU in /sys/class/drm");

  Tree intel;
  // Here the folder and the card exist, and the driver named in uevent is what rules the card out.
  amdCard(intel, "card0", {}, "i915");
  ASSERT_FALSE(openAMD(intel.root()));
}

}  // namespace
}  // namespace vintrel::collect
