// The NVML reader against the test nvml.dll (fake_nvml.cpp), in a Wine prefix of its own.
// The test library lies beside this program, where the reader must never take it from;
// each test copies it to where the reader looks: the NVIDIA folder under a ProgramFiles
// set inside the process (Wine replaces a value from the Unix environment with its own),
// or the system folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/collect/gpu_windows.h"
#include "internal/collect/readers.h"
#include "tests/support/env.h"

namespace vintrel::collect {
namespace {

namespace fs = std::filesystem;

// The null module stands for the running program. The call returns the length without the closing
// zero, so resize cuts the buffer down to the path itself.
fs::path programDir() {
  std::wstring p(MAX_PATH, L'\0');
  p.resize(::GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size())));
  return fs::path(p).parent_path();
}

fs::path systemDir() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n));
}

// The file the loaded nvml.dll came from; empty when none is loaded.
std::wstring loadedNVML() {
  // This lookup doesn't add a reference, so asking never keeps the library loaded.
  HMODULE m = ::GetModuleHandleW(L"nvml.dll");
  if (m == nullptr) return {};
  std::wstring p(MAX_PATH, L'\0');
  p.resize(::GetModuleFileNameW(m, p.data(), static_cast<DWORD>(p.size())));
  return p;
}

// Ignores case, as Windows does for file names, since the loader may spell the path differently
// from the test.
bool samePath(const std::wstring& a, const fs::path& b) {
  return ::lstrcmpiW(a.c_str(), b.wstring().c_str()) == 0;
}

// How often the loaded test library's function `fn` was called.
long calls(const char* fn) {
  HMODULE m = ::GetModuleHandleW(L"nvml.dll");
  if (m == nullptr) return -1;
  // The step through void* keeps compilers from warning about a cast between unlike function
  // types.
  auto count = reinterpret_cast<long (*)(const char*)>(
      reinterpret_cast<void*>(::GetProcAddress(m, "fakeNvmlCalls")));
  return count != nullptr ? count(fn) : -1;
}

// The Windows half of the reason expected from OpenGPUs, in an environment whose libraries lack
// this function. The system's own message is fetched at run time, so its wording isn't fixed here.
std::string enumAdapters2Missing() {
  return "Windows lists no GPU (couldn't find D3DKMTEnumAdapters2: " +
         base::systemMessage(ERROR_PROC_NOT_FOUND) + ")";
}

// Each test starts with an empty Program Files folder of its own, no nvml.dll in the system folder
// and none loaded. It places a copy and sets the script before opening a reader.
class NVMLUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    // A library left loaded by an earlier test would bring its call counts along and hide where
    // this test's copy came from.
    ASSERT_EQ(::GetModuleHandleW(L"nvml.dll"), nullptr);
    ASSERT_TRUE(fs::exists(programDir() / L"nvml.dll")) << "the test library beside the program";
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    // The process id keeps test programs running at the same time out of each other's folders.
    root = fs::path(tmp) / (L"vintrel-nvml-" + std::to_wstring(::GetCurrentProcessId()));
    fs::create_directories(root / L"Program Files");
    programFiles.emplace("ProgramFiles", base::narrow((root / L"Program Files").wstring()));
    std::error_code ec;
    // A copy left by a run that broke off would be found before the NVIDIA folder's. The error
    // code is ignored because the file is usually absent.
    fs::remove(systemCopy(), ec);
  }
  void TearDown() override {
    // The test's readers are locals and already destroyed here, so a library still loaded means
    // one of them kept it. Windows also won't delete a loaded library's file, so this has to hold
    // for the cleanup below.
    EXPECT_EQ(loadedNVML(), L"") << "the reader let its library go";
    std::error_code ec;
    fs::remove(systemCopy(), ec);
    fs::remove_all(root, ec);
  }

  fs::path nvidiaCopy() const {
    return root / L"Program Files" / L"NVIDIA Corporation" / L"NVSMI" / L"nvml.dll";
  }
  fs::path systemCopy() const { return systemDir() / L"nvml.dll"; }
  // The source name is taken relative to the program's folder, which lets MissingFunction pick the
  // copy in the partial subfolder.
  void place(const fs::path& to, const wchar_t* which = L"nvml.dll") {
    fs::create_directories(to.parent_path());
    fs::copy_file(programDir() / which, to, fs::copy_options::overwrite_existing);
  }
  // Must come before the reader is opened, because the library reads the variable when it starts;
  // a later change shows only after a restart.
  void script(const std::string& s) { script_.emplace("VINTREL_FAKE_NVML", s); }

  fs::path root;
  std::optional<test::ScopedEnv> programFiles;
  std::optional<test::ScopedEnv> script_;
};

TEST_F(NVMLUnderWine, FoundInTheNvidiaFolder) {
  place(nvidiaCopy());
  script("count=2;driver=555.85");
  GPUChoice c = openNVML();
  ASSERT_FALSE(c.reason) << c.reason->text();
  EXPECT_TRUE(samePath(loadedNVML(), nvidiaCopy())) << loadedNVML();
  std::vector<report::GPU> want;
  for (unsigned i = 0; i < 2; ++i) {
    report::GPU g;
    g.index = i;
    g.name = "Fake GPU " + std::to_string(i);
    g.driver = "555.85";
    g.loadPercent = 10 + i;
    // In whole GiB, as the test library reports them: device 1 has 2 used of 9.
    g.memUsedBytes = (i + 1ull) << 30;
    g.memTotalBytes = (8ull + i) << 30;
    g.temperatureC = 40 + i;
    g.powerWatts = 123.5;
    g.powerLimitWatts = 250;
    g.fanPercent = 30 + i;
    want.push_back(g);
  }
  EXPECT_EQ(c.reader->Read(), want);
  c.reader->Close();
  c.reader->Close();
  // Besides the single shutdown, this shows that Close leaves the library loaded, since calls
  // would otherwise give -1. It is let go when the reader is destroyed.
  EXPECT_EQ(calls("nvmlShutdown"), 1);
}

TEST_F(NVMLUnderWine, SystemFolderComesFirst) {
  place(nvidiaCopy());
  place(systemCopy());
  GPUChoice c = openNVML();
  ASSERT_FALSE(c.reason) << c.reason->text();
  // Both copies are the same file, so only the path of the loaded module can tell which was taken.
  EXPECT_TRUE(samePath(loadedNVML(), systemCopy())) << loadedNVML();
  EXPECT_EQ(c.reader->Read().size(), 1u);
}

// Beside the program (where a download would be planted), and a relative ProgramFiles
// that would be looked up from the current folder, where one waits too.
TEST_F(NVMLUnderWine, NeverFromBesideTheProgramOrTheCurrentFolder) {
  // With root as the current folder, the relative value "rel" would lead exactly here, so the last
  // case fails if such a value is ever used.
  place(root / L"rel" / L"NVIDIA Corporation" / L"NVSMI" / L"nvml.dll");
  wchar_t cwd[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  struct Case {
    const char* what;
    fs::path dir;
    std::optional<std::string> programFiles;  // none: the test's empty folder
  };
  const Case cases[] = {
      {"in the program's folder", programDir(), std::nullopt},
      {"ProgramFiles empty", programDir(), ""},
      {"ProgramFiles relative", root, "rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(::SetCurrentDirectoryW(c.dir.wstring().c_str()));
    std::optional<test::ScopedEnv> pf;
    // Without a value the fixture's ProgramFiles stays in force: an absolute folder that exists
    // but holds no library.
    if (c.programFiles) pf.emplace("ProgramFiles", *c.programFiles);
    GPUChoice got = openNVML();
    ASSERT_TRUE(got.reason);
    EXPECT_EQ(got.reason->text(), "no NVIDIA driver (nvml.dll not found)");
    // Even with nothing found there is a reader to call; the reason alone tells the caller why it
    // lists nothing.
    EXPECT_NE(dynamic_cast<noGPUs*>(got.reader.get()), nullptr);
    EXPECT_EQ(loadedNVML(), L"");
  }
  ::SetCurrentDirectoryW(cwd);
}

// The script keeps index 2 lost after the restart, so the second Read again gives three devices,
// and only the count of starts shows that NVML was started anew.
TEST_F(NVMLUnderWine, GPULostAtIndexTwo) {
  place(nvidiaCopy());
  script("count=4;lost=2");
  GPUChoice c = openNVML();
  ASSERT_FALSE(c.reason) << c.reason->text();
  std::vector<std::int64_t> indices;
  for (const report::GPU& g : c.reader->Read()) indices.push_back(g.index);
  EXPECT_EQ(indices, (std::vector<std::int64_t>{0, 1, 3}));
  EXPECT_EQ(calls("nvmlInit_v2"), 1);
  // Started again at the next Read, without a shutdown first.
  EXPECT_EQ(c.reader->Read().size(), 3u);
  EXPECT_EQ(calls("nvmlInit_v2"), 2);
  EXPECT_EQ(calls("nvmlShutdown"), 0);
}

// The first block destroys its reader before OpenGPUs opens the library afresh. With both ways
// failing, the reason names the NVIDIA error first and the Windows one after it.
TEST_F(NVMLUnderWine, StartErrorThenWDDM) {
  place(nvidiaCopy());
  script("init=9");
  {
    GPUChoice c = openNVML();
    ASSERT_TRUE(c.reason);
    EXPECT_EQ(c.reason->text(), "NVML didn't start (error 9)");
    c.reader->Close();
    EXPECT_EQ(calls("nvmlShutdown"), 0);
  }
  GPUChoice c = OpenGPUs();
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->text(),
            "NVIDIA: NVML didn't start (error 9); Windows: " + enumAdapters2Missing());
  EXPECT_NE(dynamic_cast<noGPUs*>(c.reader.get()), nullptr);
}

TEST_F(NVMLUnderWine, NamesFillingAllBytes) {
  place(nvidiaCopy());
  script("name=full");
  GPUChoice c = openNVML();
  ASSERT_FALSE(c.reason) << c.reason->text();
  std::string want;
  while (want.size() < 96) want += "RTX4090-";
  EXPECT_EQ(c.reader->Read().at(0).name, want);
}

// One absent function is enough to turn the whole library down, though only the fan figure depends
// on it. The library must already be unloaded while c is still alive.
TEST_F(NVMLUnderWine, MissingFunction) {
  place(nvidiaCopy(), L"partial\\nvml.dll");
  GPUChoice c = openNVML();
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->text(),
            "nvml.dll has no nvmlDeviceGetFanSpeed: couldn't find nvmlDeviceGetFanSpeed: " +
                base::systemMessage(ERROR_PROC_NOT_FOUND));
  // The reason carries the Win32 code as well as its text, so callers can test for the code.
  ASSERT_NE(c.reason->as<base::Win32Code>(), nullptr);
  EXPECT_EQ(c.reason->as<base::Win32Code>()->code, ERROR_PROC_NOT_FOUND);
  EXPECT_NE(dynamic_cast<noGPUs*>(c.reader.get()), nullptr);
  EXPECT_EQ(loadedNVML(), L"");
}

TEST_F(NVMLUnderWine, OpenGPUsChoosesNVMLWhenItListsAGPU) {
  place(nvidiaCopy());
  GPUChoice c = OpenGPUs();
  ASSERT_FALSE(c.reason) << c.reason->text();
  EXPECT_EQ(c.reader->Read().size(), 1u);
  c.reader->Close();
}

// Here NVML starts without error but lists no device, which OpenGPUs treats like a failure: it
// goes on to Windows and reports both reasons.
TEST_F(NVMLUnderWine, OpenGPUsWithoutNVIDIAGPU) {
  place(nvidiaCopy());
  script("count=0");
  GPUChoice c = OpenGPUs();
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->text(),
            "NVIDIA: NVML found no NVIDIA GPU; Windows: " + enumAdapters2Missing());
}

}  // namespace
}  // namespace vintrel::collect
