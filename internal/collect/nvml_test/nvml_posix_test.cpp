// The NVML reader against the test libnvidia-ml.so.1 (fake_nvml.cpp). ctest runs this
// program three ways: with LD_LIBRARY_PATH naming the folder of the complete library
// (NVMLByName), naming the one that lacks a function (NVMLPartial), and with no library
// on the loader's path while a copy lies beside the program and in the current folder
// (NVMLNotBeside), where the reader must not take it from.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/collect/linux.h"
#include "tests/support/env.h"

namespace vintrel::collect {
namespace {

namespace fs = std::filesystem;

// The file the loaded libnvidia-ml.so.1 came from; empty when none is loaded.
std::string loadedNVML() {
  void* h = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return {};
  link_map* map = nullptr;
  std::string path;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  ::dlclose(h);
  return path;
}

// How often the loaded test library's function `fn` was called.
long calls(const char* fn) {
  void* h = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return -1;
  auto count = reinterpret_cast<long (*)(const char*)>(::dlsym(h, "fakeNvmlCalls"));
  long n = count != nullptr ? count(fn) : -1;
  ::dlclose(h);
  return n;
}

// A root folder with no GPU of amdgpu, or with one.
class Root {
 public:
  explicit Root(bool amd = false)
      : path_(testing::TempDir() + "vintrel-nvml-root-" + std::to_string(::getpid())) {
    fs::create_directories(path_);
    if (amd) {
      fs::create_directories(path_ + "/sys/class/drm/card0/device");
      std::ofstream(path_ + "/sys/class/drm/card0/device/uevent") << "DRIVER=amdgpu\n";
      std::ofstream(path_ + "/sys/class/drm/card0/device/gpu_busy_percent") << "5\n";
    }
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const char* const kNoAMD = "AMD: no amdgpu GPU in /sys/class/drm";

class NVMLByName : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(loadedNVML(), ""); }
  void TearDown() override { EXPECT_EQ(loadedNVML(), "") << "the reader let its library go"; }
  void script(const std::string& s) { script_.emplace("VINTREL_FAKE_NVML", s); }
  std::optional<test::ScopedEnv> script_;
};

TEST_F(NVMLByName, FoundThroughTheLoadersPath) {
  script("count=2;driver=550.54");
  Root root;
  GPUChoice c = linuxGPUs(root.path());
  ASSERT_FALSE(c.reason) << c.reason->text();
  const char* dir = std::getenv("LD_LIBRARY_PATH");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(fs::path(loadedNVML()).parent_path(), fs::path(dir));

  std::vector<report::GPU> gpus = c.reader->Read();
  ASSERT_EQ(gpus.size(), 2u);
  report::GPU want;
  want.index = 1;
  want.name = "Fake GPU 1";
  want.driver = "550.54";
  want.loadPercent = 11;
  want.memUsedBytes = 2ull << 30;
  want.memTotalBytes = 9ull << 30;
  want.temperatureC = 41;
  want.powerWatts = 123.5;
  want.powerLimitWatts = 250;
  want.fanPercent = 31;
  EXPECT_EQ(gpus[1], want);
  EXPECT_EQ(calls("nvmlShutdown"), 0);
  c.reader->Close();
  EXPECT_EQ(calls("nvmlShutdown"), 1);
  c.reader->Close();
  EXPECT_EQ(calls("nvmlShutdown"), 1);
  c.reader.reset();
}

TEST_F(NVMLByName, GPULostAtIndexTwoStartsNVMLAgainAtOnce) {
  script("count=4;lost=2");
  Root root;
  GPUChoice c = linuxGPUs(root.path());
  ASSERT_FALSE(c.reason);
  // The choice's own Read lost index 2 already, so this one starts NVML again first.
  const long starts = calls("nvmlInit_v2");
  std::vector<report::GPU> gpus = c.reader->Read();
  EXPECT_EQ(calls("nvmlInit_v2"), starts + 1);
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].index, 0);
  EXPECT_EQ(gpus[1].index, 1);
  EXPECT_EQ(gpus[2].index, 3);
  script("count=4");
  EXPECT_EQ(c.reader->Read().size(), 4u);
  EXPECT_EQ(calls("nvmlInit_v2"), starts + 2);
  c.reader->Close();
  c.reader.reset();
}

TEST_F(NVMLByName, StartErrorThenAMD) {
  script("init=9");
  Root none;
  GPUChoice c = linuxGPUs(none.path());
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->text(), std::string("NVIDIA: NVML didn't start (error 9); ") + kNoAMD);
  EXPECT_TRUE(c.reader->Read().empty());

  // With an AMD card the AMD reader is chosen, and the reason is dropped.
  Root amd(true);
  c = linuxGPUs(amd.path());
  EXPECT_FALSE(c.reason);
  std::vector<report::GPU> gpus = c.reader->Read();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].name, "AMD GPU");
  EXPECT_EQ(gpus[0].loadPercent, 5.0);
}

TEST_F(NVMLByName, NoNVIDIAGPUShutsNVMLDown) {
  script("count=0");
  Root none;
  GPUChoice c = linuxGPUs(none.path());
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->text(), std::string("NVIDIA: NVML found no NVIDIA GPU; ") + kNoAMD);
}

TEST(NVMLPartial, MissingFunction) {
  Root none;
  GPUChoice c = linuxGPUs(none.path());
  ASSERT_TRUE(c.reason);
  const std::string text = c.reason->text();
  EXPECT_TRUE(text.starts_with("NVIDIA: libnvidia-ml.so.1 has no nvmlDeviceGetFanSpeed: ")) << text;
  EXPECT_TRUE(text.ends_with(std::string("; ") + kNoAMD)) << text;
  EXPECT_EQ(loadedNVML(), "");
}

TEST(NVMLNotBeside, NotTakenFromBesideTheProgramOrTheCurrentFolder) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const fs::path beside = fs::path(self).parent_path() / "libnvidia-ml.so.1";
  ASSERT_TRUE(fs::exists(beside)) << "the test library beside the program";
  ASSERT_TRUE(fs::exists("libnvidia-ml.so.1")) << "and in the current folder";
  Root none;
  GPUChoice c = linuxGPUs(none.path());
  if (!loadedNVML().empty() && fs::path(loadedNVML()) != beside) {
    GTEST_SKIP() << "this machine has an NVIDIA driver: " << loadedNVML();
  }
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->text(),
            std::string("NVIDIA: no NVIDIA driver (libnvidia-ml.so.1 not found); ") + kNoAMD);
  EXPECT_EQ(loadedNVML(), "");
}

}  // namespace
}  // namespace vintrel::collect
