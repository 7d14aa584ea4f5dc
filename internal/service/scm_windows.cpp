#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/service/control_windows.h"
#include "internal/service/scm.h"

// 1 in test builds (the presets' builds, which run under Wine), 0 in release builds.
#ifndef VINTREL_WINE_CONCESSIONS
#define VINTREL_WINE_CONCESSIONS 0
#endif

namespace vintrel::service {

using base::Result;

Result<std::string> configuredCommandLine(SC_HANDLE h) {
  DWORD size = 0;
  ::QueryServiceConfigW(h, nullptr, 0, &size);
  if (size == 0) return base::fail(base::lastError());
  std::vector<unsigned char> buf(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(h, config, size, &size)) return base::fail(base::lastError());
  return config->lpBinaryPathName == nullptr ? std::string()
                                             : base::narrow(config->lpBinaryPathName);
}

namespace {

constexpr bool kWineConcessions = VINTREL_WINE_CONCESSIONS != 0;

// A concession to Wine: Wine 8 answers ERROR_INVALID_LEVEL to ChangeServiceConfig2 for
// the service SID type and for the delayed automatic start, which Windows has had since
// Vista. Test builds, which run under Wine, count exactly that answer to exactly those
// two levels as done, so that install runs end to end there; release builds never do.
bool wineLacksLevel(DWORD level, DWORD code) {
  return kWineConcessions && code == ERROR_INVALID_LEVEL &&
         (level == SERVICE_CONFIG_SERVICE_SID_INFO ||
          level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
}

Result<void> config2(SC_HANDLE h, DWORD level, void* info) {
  if (::ChangeServiceConfig2W(h, level, info)) return {};
  // Read straight after the failed call, since a later Windows call may overwrite the thread's
  // last error.
  const DWORD code = ::GetLastError();
  if (wineLacksLevel(level, code)) return {};
  return base::fail(base::win32Error(code));
}

class win32ScmService final : public scmService {
 public:
  explicit win32ScmService(UniqueService h) : h_(std::move(h)), s_(h_.get()) {}

  Result<std::uint32_t> state() override { return s_.state(); }
  Result<void> stop() override { return s_.stop(); }
  Result<void> start() override { return s_.start(); }

  Result<void> changeConfig(const changeArgs& a) override {
    const std::wstring command = base::widen(a.commandLine);
    const std::wstring account = base::widen(a.account);
    const std::wstring display = base::widen(a.displayName);
    if (!::ChangeServiceConfigW(h_.get(), a.type, a.start, a.errorControl, command.c_str(), nullptr,
                                nullptr, nullptr, account.c_str(), nullptr, display.c_str())) {
      return base::fail(base::lastError());
    }
    return {};
  }
  Result<void> setSidType(std::uint32_t type) override {
    SERVICE_SID_INFO info{type};
    return config2(h_.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &info);
  }
  Result<void> setDelayedAutoStart(bool delayed) override {
    SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
    return config2(h_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
  }
  Result<void> setDescription(std::string_view text) override {
    std::wstring wide = base::widen(text);
    SERVICE_DESCRIPTIONW info{wide.data()};
    return config2(h_.get(), SERVICE_CONFIG_DESCRIPTION, &info);
  }
  Result<void> setFailureActions(std::uint32_t resetSeconds,
                                 std::span<const failureAction> actions) override {
    std::vector<SC_ACTION> list;
    for (const failureAction& a : actions) {
      list.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.type), a.delayMs});
    }
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = resetSeconds;
    info.lpRebootMsg = nullptr;
    info.lpCommand = nullptr;
    info.cActions = static_cast<DWORD>(list.size());
    info.lpsaActions = list.data();
    return config2(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info);
  }
  Result<void> setDACL(std::string_view sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::widen(sddl).c_str(),
                                                                SDDL_REVISION_1, &sd, nullptr)) {
      return base::fail(base::lastError());
    }
    base::UniqueLocal owner(sd);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
      return base::fail(base::lastError());
    }
    if (!present || dacl == nullptr) return base::fail("the service's access list has no DACL");
    DWORD st = ::SetSecurityInfo(h_.get(), SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr);
    if (st != ERROR_SUCCESS) return base::fail(base::win32Error(st));
    return {};
  }
  Result<void> remove() override {
    if (!::DeleteService(h_.get())) return base::fail(base::lastError());
    return {};
  }
  Result<std::string> commandLine() override { return configuredCommandLine(h_.get()); }

 private:
  // Declared before s_, because members are initialised in this order and s_ takes its raw handle
  // from h_; swapping the two would read h_ before it is built.
  UniqueService h_;
  win32Service s_;
};

class win32ScmManager final : public scmManager {
 public:
  Result<void> connect() override {
    // Has to succeed before open or create, which both use this handle. The nulls select the local
    // machine and its default service database.
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager_) return base::fail(base::lastError());
    return {};
  }
  std::unique_ptr<scmService> open(std::string_view name) override {
    UniqueService s(::OpenServiceW(manager_.get(), base::widen(name).c_str(), SERVICE_ALL_ACCESS));
    if (!s) return nullptr;
    return std::make_unique<win32ScmService>(std::move(s));
  }
  Result<std::unique_ptr<scmService>> create(const createArgs& a) override {
    UniqueService s(::CreateServiceW(manager_.get(), base::widen(a.name).c_str(),
                                     base::widen(a.displayName).c_str(), a.access, a.type, a.start,
                                     a.errorControl, base::widen(a.commandLine).c_str(), nullptr,
                                     nullptr, nullptr, base::widen(a.account).c_str(), nullptr));
    if (!s) return base::fail(base::lastError());
    return std::make_unique<win32ScmService>(std::move(s));
  }

 private:
  // Holds a manager rather than a service: both are SC_HANDLEs closed with CloseServiceHandle, so
  // one owner type fits.
  UniqueService manager_;
};

}  // namespace

std::unique_ptr<scmManager> systemManager() { return std::make_unique<win32ScmManager>(); }

}  // namespace vintrel::service
