// What the WinHTTP backend is known to do where backends differ, and what only it does.
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#include <winhttp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/net/http.h"
#include "tests/support/env.h"
#include "tests/support/http_server.h"

namespace vintrel::net {
// The client is built on base's errors, stop signal and text helpers throughout.
using namespace base;

// Wine's WinHTTP takes a connection closed inside the head for the end of the head, and
// what follows for a body that ends with the connection: nothing it reports tells the
// two apart.
extern const bool kBackendSeesHeadsCutByAClose;
const bool kBackendSeesHeadsCutByAClose = false;
// Wine's WinHTTP reports a reset before the answer as it reports a close.
extern const bool kBackendTellsResetsFromCloses;
const bool kBackendTellsResetsFromCloses = false;
// Wine's WinHTTP takes an informational answer for the answer (or fails on it), and a
// second WinHttpReceiveResponse for the real one is refused.
extern const bool kBackendSkipsInformationalAnswers;
const bool kBackendSkipsInformationalAnswers = false;

namespace {

using test::Connection;
using test::HTTPServer;
using test::ReceivedRequest;
using ::testing::AnyOf;
using ::testing::HasSubstr;

// The machine's WinHTTP proxy, set as `netsh winhttp set proxy` sets it, for the length
// of a test; the registry value that holds it is put back as it was (or removed).
class MachineProxySetting {
 public:
  MachineProxySetting(const std::wstring& proxy, const std::wstring& bypass) {
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                          nullptr, &key_, nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD size = 0;
    if (::RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      old_.emplace(size);
      ::RegQueryValueExW(key_, kValue, nullptr, nullptr, old_->data(), &size);
      old_->resize(size);
    }
    HMODULE winhttp = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (winhttp == nullptr) return;
    auto setDefault = reinterpret_cast<decltype(&WinHttpSetDefaultProxyConfiguration)>(
        reinterpret_cast<void*>(::GetProcAddress(winhttp, "WinHttpSetDefaultProxyConfiguration")));
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, const_cast<wchar_t*>(proxy.c_str()),
                            const_cast<wchar_t*>(bypass.c_str())};
    set_ = setDefault != nullptr && setDefault(&info);
  }
  ~MachineProxySetting() {
    if (key_ == nullptr) return;
    if (old_) {
      ::RegSetValueExW(key_, kValue, 0, REG_BINARY, old_->data(), static_cast<DWORD>(old_->size()));
    } else {
      ::RegDeleteValueW(key_, kValue);
    }
    ::RegCloseKey(key_);
  }
  MachineProxySetting(const MachineProxySetting&) = delete;
  MachineProxySetting& operator=(const MachineProxySetting&) = delete;
  bool set() const { return set_; }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"WinHttpSettings";
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> old_;
  bool set_ = false;
};

// A service behind a company proxy has it set for the machine, not in its environment:
// that setting serves wherever the environment has no say, and nowhere else.
TEST(WinHTTP, MachineProxyServesWhereTheEnvironmentHasNoSay) {
  auto answer = [](std::string who) {
    return [who](const ReceivedRequest& r, Connection& c) { c.respond(200, who + r.target); };
  };
  HTTPServer machine(answer("via the machine's proxy: "));
  HTTPServer environment(answer("via the environment's proxy: "));
  HTTPServer local(answer("direct: "));
  test::RefusingPort refusing;
  // 0.0.0.0 is not loopback to the proxy rule; a direct connection to it stays here.
  const std::string away = "http://0.0.0.0:" + std::to_string(refusing.port()) + "/x";
  const std::string named = "http://dashboard.invalid/api/x";

  std::vector<std::unique_ptr<test::ScopedEnv>> clear;
  for (const char* n : {"http_proxy", "https_proxy", "no_proxy", "REQUEST_METHOD"}) {
    clear.push_back(std::make_unique<test::ScopedEnv>(n, std::nullopt));
  }
  MachineProxySetting setting(L"127.0.0.1:" + std::to_wstring(machine.port()), L"<local>");
  ASSERT_TRUE(setting.set());

  Settings fromEnvironment;
  fromEnvironment.total = std::chrono::seconds(20);
  Settings none = fromEnvironment;
  none.proxy = Proxy::None;

  {
    SCOPED_TRACE("nothing in the environment");
    Client client(fromEnvironment);
    auto r = client.send(StopSignal(), {"GET", named, {}, {}}, 1000);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_THAT(r->body, AnyOf("via the machine's proxy: " + named,
                               "via the machine's proxy: http://dashboard.invalid:80/api/x"));
    // Loopback stays direct.
    auto l = client.send(StopSignal(), {"GET", local.url("/l"), {}, {}}, 1000);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    EXPECT_EQ(l->body, "direct: /l");
  }
  {
    SCOPED_TRACE("Proxy::None");
    Client client(none);
    auto r = client.send(StopSignal(), {"GET", away, {}, {}}, 1000);
    ASSERT_FALSE(r.has_value()) << r->body;
    EXPECT_THAT(r.error().text(), HasSubstr("refused"));
  }
  {
    SCOPED_TRACE("NO_PROXY names the host");
    test::ScopedEnv noProxy("no_proxy", "0.0.0.0");
    Client client(fromEnvironment);
    auto r = client.send(StopSignal(), {"GET", away, {}, {}}, 1000);
    ASSERT_FALSE(r.has_value()) << r->body;
    EXPECT_THAT(r.error().text(), HasSubstr("refused"));
  }
  {
    SCOPED_TRACE("the environment's proxy wins");
    test::ScopedEnv proxy("http_proxy", environment.url());
    Client client(fromEnvironment);
    auto r = client.send(StopSignal(), {"GET", named, {}, {}}, 1000);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_THAT(r->body, AnyOf("via the environment's proxy: " + named,
                               "via the environment's proxy: http://dashboard.invalid:80/api/x"));
  }
  for (const auto& r : machine.requests()) EXPECT_EQ(r.target.find("0.0.0.0"), std::string::npos);
  EXPECT_EQ(machine.requests().size(), 1u);
}

// The threads of this process, by id.
std::set<DWORD> threadIDs() {
  std::set<DWORD> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Thread32First(snap, &e); more; more = ::Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == ::GetCurrentProcessId()) out.insert(e.th32ThreadID);
  }
  ::CloseHandle(snap);
  return out;
}

// Asynchronous WinHTTP works on the process's thread pool, whose idle threads end
// after a few seconds; an exchange after a pause as long as a report's interval must
// not pay for new ones. (The test server's threads, one per connection, are allowed.)
TEST(WinHTTP, KeepsItsThreadsAcrossAPause) {
  HTTPServer server([](const ReceivedRequest&, Connection& c) { c.respond(200, "ok"); });
  Client client;
  // The first exchange and pause settle what the process keeps.
  auto first = client.send(StopSignal(), {"GET", server.url("/first"), {}, {}}, 100);
  ASSERT_TRUE(first) << first.error().text();
  ::Sleep(9000);
  auto second = client.send(StopSignal(), {"GET", server.url("/second"), {}, {}}, 100);
  ASSERT_TRUE(second) << second.error().text();
  std::set<DWORD> before = threadIDs();
  int connections = server.connections();
  ::Sleep(9000);
  auto r = client.send(StopSignal(), {"GET", server.url("/again"), {}, {}}, 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  int made = 0;
  for (DWORD id : threadIDs()) made += before.count(id) == 0 ? 1 : 0;
  EXPECT_LE(made, server.connections() - connections) << before.size() << " threads before";
}

}  // namespace
}  // namespace vintrel::net
