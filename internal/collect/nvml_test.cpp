/*
 * Checks the reader's unit conversions and library path on plain values, then the reader itself
 * without a real NVML. fakeProcs fills the reader's function table with lambdas that answer from
 * the Library object the global lib points to, and the NVMLReader fixture aims lib at its own
 * member l. A test scripts return codes in l, gets a reader from start(), moves now if time
 * matters, and calls Read. It then compares the figures returned and the call counts in l.calls,
 * which show whether NVML was started again, left alone or shut down.
 */
#include "internal/collect/nvml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace vintrel::collect {
namespace {

// Drawn power is rounded to a tenth of a watt and the limit to a whole watt, both from milliwatts.
// 249500 mW is 249.5 W drawn but a limit of 250, while 249499 gives 249.5 and 249. 50 mW is 0.05 W
// and goes up to 0.1. The largest 32-bit value must come out near 4.29 million, so rounding may
// not wrap around in 32 bits.
TEST(NVMLConversions, PowerRoundsHalvesAwayFromZero) {
  struct Case {
    std::uint32_t mw;
    double watts, limit;
  };
  const Case cases[] = {
      {123'456, 123.5, 123},
      {123'449, 123.4, 123},
      {249'500, 249.5, 250},
      {249'499, 249.5, 249},
      {0, 0, 0},
      {49, 0, 0},
      {50, 0.1, 0},
      {4'294'967'295, 4294967.3, 4294967},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mw);
    EXPECT_DOUBLE_EQ(powerWatts(c.mw), c.watts);
    EXPECT_DOUBLE_EQ(powerLimitWatts(c.mw), c.limit);
  }
}

// The size has to be passed because a full buffer holds no zero byte: 96 times x must give 96
// characters and not read on past the array.
TEST(NVMLConversions, BufferTextEndsAtTheFirstZeroOrTheBuffer) {
  char full[96];
  std::memset(full, 'x', sizeof full);
  EXPECT_EQ(bufferText(full, sizeof full), std::string(96, 'x'));
  char some[96] = "RTX 4090\0junk";
  EXPECT_EQ(bufferText(some, sizeof some), "RTX 4090");
  char none[80] = {};
  EXPECT_EQ(bufferText(none, sizeof none), "");
}

TEST(NVMLLibraryPath, UnderProgramFiles) {
  struct Case {
    std::optional<std::string> programFiles, want;
  };
  // Accepted values start at a drive root or a network share. A separator is added only where the
  // value doesn't already end in one, so "C:\" doesn't get two. "C:Program Files" and "\Program
  // Files" are refused because Windows completes them from the current folder or drive.
  const Case cases[] = {
      {"C:\\Program Files", "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvml.dll"},
      {"C:\\Program Files\\", "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvml.dll"},
      {"d:/Apps", "d:/Apps\\NVIDIA Corporation\\NVSMI\\nvml.dll"},
      {"C:\\", "C:\\NVIDIA Corporation\\NVSMI\\nvml.dll"},
      {"\\\\server\\share", "\\\\server\\share\\NVIDIA Corporation\\NVSMI\\nvml.dll"},
      // Relative values would be looked up from the current folder.
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"Program Files", std::nullopt},
      {"C:Program Files", std::nullopt},
      {"\\Program Files", std::nullopt},
      {"\\\\", std::nullopt},
  };
  for (const Case& c : cases) {
    // Writes an unset variable differently from an empty one, since both are cases here.
    SCOPED_TRACE(c.programFiles.value_or("(unset)"));
    EXPECT_EQ(nvidiaLibraryPath(c.programFiles), c.want);
  }
}

// A scripted stand-in for the library: the codes each function answers and how often it
// was called.
struct Library {
  // Code 0 is success throughout, so a default Library is one working device. Assigning Library{}
  // resets the script and the counts together.
  int init = 0;
  int driverRC = 0;
  std::string driver = "555.85";
  int countRC = 0;
  unsigned count = 1;
  std::map<unsigned, int> handleRC;     // index → code
  std::map<std::string, int> deviceRC;  // function → code, for every device
  bool fullName = false;
  std::map<std::string, int> calls;
};
// The lambdas in fakeProcs capture nothing and reach the script through this pointer. It must be
// set whenever a reader may call them, including in the reader's destructor, which can call
// shutdown.
Library* lib = nullptr;

struct Dev {
  unsigned index;
};
// The handles given out are addresses in this array, so they stay valid between calls. The lookup
// doesn't check the index against 16 and relies on the reader asking for eight devices at most.
Dev devs[16];

// Counts the call before looking up its code, so failing calls are counted too. A function without
// an entry succeeds.
int rcOf(const char* fn) {
  ++lib->calls[fn];
  auto it = lib->deviceRC.find(fn);
  return it == lib->deviceRC.end() ? 0 : it->second;
}

nvmlProcs fakeProcs() {
  nvmlProcs p;
  p.init = [] {
    ++lib->calls["init"];
    return lib->init;
  };
  p.shutdown = [] {
    ++lib->calls["shutdown"];
    return 0;
  };
  p.systemGetDriverVersion = [](char* buf, unsigned size) {
    ++lib->calls["driver"];
    // A scripted code wins over the size check. With none scripted, a wrong buffer size answers 2,
    // so passing the wrong constant shows up as a missing version.
    if (size != nvmlDriverVersionSize || lib->driverRC != 0)
      return lib->driverRC ? lib->driverRC : 2;
    std::strncpy(buf, lib->driver.c_str(), size);
    return 0;
  };
  p.deviceGetCount = [](unsigned* n) {
    ++lib->calls["count"];
    *n = lib->count;
    // The count is written even when the code is an error, so a reader that ignored the code would
    // go on to list devices.
    return lib->countRC;
  };
  p.deviceGetHandleByIndex = [](unsigned i, nvmlDevice* d) {
    ++lib->calls["handle"];
    if (auto it = lib->handleRC.find(i); it != lib->handleRC.end()) return it->second;
    devs[i].index = i;
    *d = &devs[i];
    return 0;
  };
  p.deviceGetName = [](nvmlDevice d, char* buf, unsigned size) {
    if (int rc = rcOf("name"); rc != 0) return rc;
    if (size != nvmlDeviceNameSize) return 2;
    if (lib->fullName) {
      std::memset(buf, 'N', size);
    } else {
      std::snprintf(buf, size, "GPU %u", static_cast<Dev*>(d)->index);
    }
    return 0;
  };
  p.deviceGetUtilizationRates = [](nvmlDevice d, nvmlUtilization* u) {
    // Only the first figure, 20 plus the index, is expected in the report; 77 turning up there
    // would mean the wrong field was read.
    if (int rc = rcOf("utilization"); rc != 0) return rc;
    *u = {20 + static_cast<Dev*>(d)->index, 77};
    return 0;
  };
  p.deviceGetMemoryInfo = [](nvmlDevice, nvmlMemory* m) {
    // Three different numbers, so that mixing up the fields shows: the tests expect 8000 in all
    // and 5000 used.
    if (int rc = rcOf("memory"); rc != 0) return rc;
    *m = {8'000, 3'000, 5'000};
    return 0;
  };
  p.deviceGetTemperature = [](nvmlDevice, int sensor, unsigned* t) {
    if (int rc = rcOf("temperature"); rc != 0) return rc;
    if (sensor != nvmlTemperatureGPU) return 2;
    *t = 61;
    return 0;
  };
  p.deviceGetPowerUsage = [](nvmlDevice, unsigned* mw) {
    if (int rc = rcOf("power"); rc != 0) return rc;
    *mw = 123'456;
    return 0;
  };
  p.deviceGetEnforcedPowerLimit = [](nvmlDevice, unsigned* mw) {
    if (int rc = rcOf("limit"); rc != 0) return rc;
    *mw = 249'500;
    return 0;
  };
  p.deviceGetFanSpeed = [](nvmlDevice, unsigned* pct) {
    if (int rc = rcOf("fan"); rc != 0) return rc;
    *pct = 42;
    return 0;
  };
  return p;
}

class NVMLReader : public testing::Test {
 protected:
  void SetUp() override { lib = &l; }
  void TearDown() override { lib = nullptr; }

  // The reader as openNVML leaves it, on a clock the test moves.
  GPUChoice start() {
    // The clock captures this, so a change to now reaches a reader already made, and the reader
    // must not outlive the fixture.
    return startNVML(fakeProcs(), nullptr, [this] { return now; });
  }
  std::vector<std::int64_t> indices(const std::vector<report::GPU>& gpus) {
    std::vector<std::int64_t> out;
    for (const auto& g : gpus) out.push_back(g.index);
    return out;
  }

  Library l;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

// Compares whole GPU records, so a figure set by mistake fails the test as much as a missing one.
TEST_F(NVMLReader, DeviceFigures) {
  auto c = start();
  ASSERT_FALSE(c.reason);
  report::GPU want;
  want.index = 0;
  want.name = "GPU 0";
  want.driver = "555.85";
  want.loadPercent = 20;
  want.memUsedBytes = 5'000;
  want.memTotalBytes = 8'000;
  want.temperatureC = 61;
  want.powerWatts = 123.5;
  want.powerLimitWatts = 250;
  want.fanPercent = 42;
  EXPECT_EQ(c.reader->Read(), std::vector<report::GPU>{want});
}

// Each failing call leaves only its own figures out (a failed name is "NVIDIA GPU"), and
// never counts as NVML lost, even with the codes that do for the count.
TEST_F(NVMLReader, DeviceCallsFailOneByOne) {
  struct Case {
    const char* fn;
    void (*absent)(report::GPU&);
  };
  const Case cases[] = {
      {"name", [](report::GPU& g) { g.name = "NVIDIA GPU"; }},
      {"utilization", [](report::GPU& g) { g.loadPercent.reset(); }},
      {"memory",
       [](report::GPU& g) {
         g.memUsedBytes.reset();
         g.memTotalBytes.reset();
       }},
      {"temperature", [](report::GPU& g) { g.temperatureC.reset(); }},
      {"power", [](report::GPU& g) { g.powerWatts.reset(); }},
      {"limit", [](report::GPU& g) { g.powerLimitWatts.reset(); }},
      {"fan", [](report::GPU& g) { g.fanPercent.reset(); }},
  };
  // The full record from a run without failures. Each case clears its own figures from a copy, so
  // the comparison also proves that the others survive.
  const report::GPU all = start().reader->Read().at(0);
  for (const Case& c : cases) {
    // As an answer to the count, the first of these codes means NVML is lost and 3 does not; from
    // a device call neither may.
    for (int rc : {nvmlErrorGPUIsLost, 3}) {
      SCOPED_TRACE(testing::Message() << c.fn << " answers " << rc);
      l = Library{};
      l.deviceRC[c.fn] = rc;
      auto r = start();
      report::GPU want = all;
      c.absent(want);
      EXPECT_EQ(r.reader->Read(), std::vector<report::GPU>{want});
      // A restart would only happen at the next Read, so a second one is needed before init's
      // count means anything.
      r.reader->Read();
      EXPECT_EQ(l.calls["init"], 1);
    }
  }
}

TEST_F(NVMLReader, NamesFillingTheBufferKeepAllBytes) {
  l.fullName = true;
  EXPECT_EQ(start().reader->Read().at(0).name, std::string(96, 'N'));
}

// The cap holds for the lookups as well as the result: of ten devices listed, only eight handles
// are asked for.
TEST_F(NVMLReader, AtMostEightDevices) {
  l.count = 10;
  auto c = start();
  EXPECT_EQ(indices(c.reader->Read()), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(l.calls["handle"], 8);
}

// Losing one GPU doesn't cut the list short: index 3 after the gap is still read, and devices keep
// their own index.
TEST_F(NVMLReader, LostGPUIsSkippedAndNVMLStartedAgainAtOnce) {
  l.count = 4;
  l.handleRC[2] = nvmlErrorGPUIsLost;
  auto c = start();
  EXPECT_EQ(indices(c.reader->Read()), (std::vector<std::int64_t>{0, 1, 3}));
  EXPECT_EQ(l.calls["init"], 1);
  l.handleRC.clear();
  // No time has passed: the loss clears the last try, so the restart is not held back.
  EXPECT_EQ(indices(c.reader->Read()), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(l.calls["init"], 2);
  EXPECT_EQ(l.calls["shutdown"], 0);  // a restart is never preceded by a shutdown
}

TEST_F(NVMLReader, CountCodesThatMeanLost) {
  struct Case {
    int rc;
    int initsAfter;  // starts after the next Read
  };
  const Case cases[] = {{nvmlErrorUninitialized, 2}, {nvmlErrorGPUIsLost, 2}, {3, 1}, {999, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    l = Library{};
    l.countRC = c.rc;
    auto r = start();
    EXPECT_TRUE(r.reader->Read().empty());
    // With the count working again, the second Read lists the device in every case; only init's
    // count tells a restart from simply asking again.
    l.countRC = 0;
    EXPECT_EQ(r.reader->Read().size(), 1u);
    EXPECT_EQ(l.calls["init"], c.initsAfter);
  }
}

// The wait runs from the failed restart and ends at exactly 60 seconds: nothing is tried at 59,
// and one second later init is called for the third time.
TEST_F(NVMLReader, FailedRestartWaitsAMinute) {
  l.countRC = nvmlErrorUninitialized;
  auto c = start();
  EXPECT_TRUE(c.reader->Read().empty());  // lost
  l.init = 9;
  l.countRC = 0;
  EXPECT_TRUE(c.reader->Read().empty());  // restart at once, which fails
  EXPECT_EQ(l.calls["init"], 2);
  l.init = 0;
  now += std::chrono::seconds(59);
  EXPECT_TRUE(c.reader->Read().empty());
  EXPECT_EQ(l.calls["init"], 2);
  EXPECT_EQ(l.calls["count"], 1);  // NVML not called at all meanwhile
  now += std::chrono::seconds(1);
  EXPECT_EQ(c.reader->Read().size(), 1u);
  EXPECT_EQ(l.calls["init"], 3);
}

TEST_F(NVMLReader, StartError) {
  l.init = 9;
  auto c = start();
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->text(), "NVML didn't start (error 9)");
  EXPECT_EQ(l.calls["driver"], 0);
  c.reader->Close();
  EXPECT_EQ(l.calls["shutdown"], 0);  // never started, so never shut down
  // Within the minute after the failed start, Read asks nothing.
  EXPECT_TRUE(c.reader->Read().empty());
  EXPECT_EQ(l.calls["init"], 1);
}

// Three starts: the first can't read the version, the second reads 555.85, and the third fails to
// read it again and must leave 555.85 in place. Each restart is brought about by a lost count,
// which takes one Read to notice and another to start again.
TEST_F(NVMLReader, DriverVersionKeptWhenALaterStartCannotReadIt) {
  l.driverRC = 3;
  auto c = start();
  EXPECT_EQ(c.reader->Read().at(0).driver, std::nullopt);
  l.driverRC = 0;
  l.countRC = nvmlErrorGPUIsLost;
  c.reader->Read();
  l.countRC = 0;
  EXPECT_EQ(c.reader->Read().at(0).driver, "555.85");
  l.driverRC = 3;
  l.driver = "999.99";
  l.countRC = nvmlErrorGPUIsLost;
  c.reader->Read();
  l.countRC = 0;
  EXPECT_EQ(c.reader->Read().at(0).driver, "555.85");
  EXPECT_EQ(l.calls["init"], 3);
}

TEST_F(NVMLReader, CloseShutsDownOnceAndOnlyWhenStarted) {
  {
    auto c = start();
    c.reader->Close();
    c.reader->Close();
    EXPECT_EQ(l.calls["shutdown"], 1);
  }
  EXPECT_EQ(l.calls["shutdown"], 1);  // destroying a closed reader shuts nothing down
  {
    auto c = start();
    l.countRC = nvmlErrorUninitialized;
    c.reader->Read();
    c.reader->Close();  // not ready after the loss
  }
  EXPECT_EQ(l.calls["shutdown"], 1);
  { auto c = start(); }  // not closed: shut down before the library goes
  EXPECT_EQ(l.calls["shutdown"], 2);
}

}  // namespace
}  // namespace vintrel::collect
