#include "internal/collect/host_windows.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "internal/base/utf.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {
namespace {

// Processor time passes between the reader's two samples.
void busyFor(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  volatile std::uint64_t x = 0;
  while (std::chrono::steady_clock::now() < end) x = x + 1;
}

TEST(HostOnWindows, ReadsRealFigures) {
  auto host = NewHost();
  busyFor(std::chrono::milliseconds(300));
  report::Host h = host->Read();
  EXPECT_FALSE(h.hostname.empty());
  ASSERT_TRUE(h.os);
  EXPECT_NE(h.os->find("Windows"), std::string::npos) << *h.os;
  ASSERT_TRUE(h.cpuModel);
  EXPECT_FALSE(h.cpuModel->empty());
  EXPECT_EQ(h.cpuModel->find("  "), std::string::npos) << *h.cpuModel;
  EXPECT_FALSE(h.cpuModel->starts_with(' ') || h.cpuModel->ends_with(' ')) << *h.cpuModel;
  ASSERT_TRUE(h.cpuPercent);
  EXPECT_GE(*h.cpuPercent, 0);
  EXPECT_LE(*h.cpuPercent, 100);
  ASSERT_TRUE(h.memTotalBytes);
  ASSERT_TRUE(h.memUsedBytes);
  EXPECT_GT(*h.memTotalBytes, 64ull << 20);
  EXPECT_LE(*h.memUsedBytes, *h.memTotalBytes);
  EXPECT_GT(*h.memUsedBytes, 0u);
  ASSERT_TRUE(h.uptimeSeconds);
  const std::uint64_t now = ::GetTickCount64() / 1000;
  EXPECT_LE(*h.uptimeSeconds, now);
  EXPECT_GE(*h.uptimeSeconds + 1, now);
}

// A key of this test's own under HKEY_CURRENT_USER, removed afterwards.
class RegistryStrings : public testing::Test {
 protected:
  void SetUp() override {
    subkey = "Software\\VintrelAgentTest-" + std::to_string(::GetCurrentProcessId());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, base::widen(subkey).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    ::RegCloseKey(key);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, base::widen(subkey).c_str());
  }
  void set(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    ASSERT_EQ(::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes),
              ERROR_SUCCESS);
  }
  void setText(const wchar_t* name, DWORD type, std::wstring_view text, bool zero = true) {
    set(name, type, text.data(), static_cast<DWORD>((text.size() + (zero ? 1 : 0)) * 2));
  }

  std::string subkey;
  HKEY key = nullptr;
};

TEST_F(RegistryStrings, OnlyStringValuesAsStored) {
  const std::wstring longText(3000, L'x');
  setText(L"sz", REG_SZ, L"Windows 10 Pro");
  setText(L"expand", REG_EXPAND_SZ, L"%SystemRoot%\\x");
  setText(L"empty", REG_SZ, L"");
  setText(L"unterminated", REG_SZ, L"no zero", false);
  setText(L"inner zero", REG_SZ, std::wstring_view(L"abc\0def", 7));
  setText(L"long", REG_SZ, longText);
  setText(L"unicode", REG_SZ, L"Prozessor \u00fc \U0001F600");
  setText(L"multi", REG_MULTI_SZ, std::wstring_view(L"a\0b\0", 4));
  const DWORD number = 22631;
  set(L"dword", REG_DWORD, &number, sizeof number);
  set(L"binary", REG_BINARY, "ab", 2);
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"sz", "Windows 10 Pro"},
      {"expand", "%SystemRoot%\\x"},
      {"empty", ""},
      {"unterminated", "no zero"},
      {"inner zero", "abc"},
      {"long", std::string(3000, 'x')},
      {"unicode", "Prozessor \u00fc \U0001F600"},
      {"multi", std::nullopt},
      {"dword", std::nullopt},
      {"binary", std::nullopt},
      {"missing", std::nullopt},
  };
  std::vector<std::string_view> names;
  for (const Case& c : cases) names.push_back(c.name);
  auto got = readStrings(HKEY_CURRENT_USER, subkey, names);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ((*got)[i], cases[i].want);
  }
  const std::array<std::string_view, 1> one = {"sz"};
  EXPECT_EQ(readStrings(HKEY_CURRENT_USER, subkey + "\\absent", one), std::nullopt);
}

}  // namespace
}  // namespace vintrel::collect
