/*
 * Carries out with real Windows calls the steps for starting a program as the signed-in user and
 * for starting or stopping the service. The shell steps form a chain, from window through process
 * id, process and token to primary token and new process; they must run in that order, because a
 * step relies on what earlier ones stored or returned. The three functions at the end build such
 * an object on the stack and hand it to the function that decides on the steps.
 */
#include <windows.h>

#include <string>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/service/control_windows.h"
#include "internal/service/eventlog.h"
#include "internal/service/session.h"

namespace vintrel::service {
namespace {

// The agent imports no user32 (nothing else of it needs the window station), and
// CreateProcessWithTokenW is bound by name like every function that is not always there;
// both are loaded from the system folder at the first use and kept.
struct shellAPI {
  decltype(&::GetShellWindow) getShellWindow;
  decltype(&::GetWindowThreadProcessId) getWindowThreadProcessId;
  decltype(&::CreateProcessWithTokenW) createProcessWithToken;
};

// The lambda runs once, so its outcome is final for the process: a failed load or bind is returned
// again on later calls and not retried.
base::Result<const shellAPI*> api() {
  static const base::Result<const shellAPI*> loaded = []() -> base::Result<const shellAPI*> {
    auto user32 = base::loadSystemLibrary(L"user32.dll");
    if (!user32) return base::fail(user32.error());
    auto advapi32 = base::loadSystemLibrary(L"advapi32.dll");
    if (!advapi32) return base::fail(advapi32.error());
    static shellAPI a{};
    auto shell = base::bind<decltype(a.getShellWindow)>(user32->get(), "GetShellWindow");
    if (!shell) return base::fail(shell.error());
    auto owner =
        base::bind<decltype(a.getWindowThreadProcessId)>(user32->get(), "GetWindowThreadProcessId");
    if (!owner) return base::fail(owner.error());
    auto create =
        base::bind<decltype(a.createProcessWithToken)>(advapi32->get(), "CreateProcessWithTokenW");
    if (!create) return base::fail(create.error());
    a = {*shell, *owner, *create};
    // Ownership is given up only after the last bind has succeeded. The function pointers in a
    // would dangle if the libraries were unloaded.
    user32->release();
    advapi32->release();
    return &a;
  }();
  return loaded;
}

// The handles are members in the order they are opened, so they close in reverse.
class win32ShellCalls final : public shellCalls {
 public:
  explicit win32ShellCalls(const shellAPI& a) : a_(a) {}

  bool shellWindow() override {
    window_ = a_.getShellWindow();
    return window_ != nullptr;
  }
  base::Result<std::uint32_t> shellProcess() override {
    // The thread id comes back as 0 when the window no longer exists, which can happen after
    // shellWindow found it. Clearing the last error first keeps a code left by an earlier call
    // from being reported as the reason.
    DWORD pid = 0;
    ::SetLastError(0);
    if (a_.getWindowThreadProcessId(window_, &pid) == 0 || pid == 0) {
      return base::fail(base::lastError());
    }
    return pid;
  }
  base::Result<void> openProcess(std::uint32_t pid) override {
    process_.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process_) return base::fail(base::lastError());
    return {};
  }
  base::Result<void> openToken() override {
    if (!::OpenProcessToken(process_.get(), TOKEN_DUPLICATE, token_.put())) {
      return base::fail(base::lastError());
    }
    return {};
  }
  base::Result<void> duplicateToken() override {
    // CreateProcessWithTokenW needs the assign, duplicate and query rights on its token. The sum
    // is 0x1 + 0x2 + 0x8 + 0x80 + 0x100.
    constexpr DWORD access = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY |
                             TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;  // 0x18B
    if (!::DuplicateTokenEx(token_.get(), access, nullptr, SecurityImpersonation, TokenPrimary,
                            primary_.put())) {
      return base::fail(base::lastError());
    }
    return {};
  }
  base::Result<void> createProcess(std::string_view application, std::string_view commandLine,
                                   std::string_view directory) override {
    std::wstring app = base::widen(application);
    // CreateProcessWithTokenW may write into the command line.
    std::wstring line = base::widen(commandLine);
    std::wstring dir = base::widen(directory);
    // Only the size is set: no desktop name, title, flags or standard handles.
    STARTUPINFOW si{};
    // 104 bytes is the size on 64-bit Windows, so a 32-bit build stops here.
    static_assert(sizeof si == 104);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // On success pi holds two handles that belong to this caller. Closing them leaves the new
    // process running; nothing here waits for it.
    if (!a_.createProcessWithToken(primary_.get(), 0, app.c_str(), line.data(), 0, nullptr,
                                   dir.c_str(), &si, &pi)) {
      return base::fail(base::lastError());
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
  }

 private:
  const shellAPI& a_;
  HWND window_ = nullptr;
  base::UniqueHandle process_;
  base::UniqueHandle token_;
  base::UniqueHandle primary_;
};

// start and stop return the plain Windows code, 0 for success, which win32UserCalls::error can
// turn into an error later.
class win32UserService final : public userService {
 public:
  explicit win32UserService(UniqueService h) : h_(std::move(h)) {}
  base::Result<std::uint32_t> status() override {
    SERVICE_STATUS s{};
    if (!::QueryServiceStatus(h_.get(), &s)) return base::fail(base::lastError());
    return s.dwCurrentState;
  }
  std::uint32_t start() override {
    return ::StartServiceW(h_.get(), 0, nullptr) ? 0 : ::GetLastError();
  }
  std::uint32_t stop() override {
    SERVICE_STATUS s{};
    // Success means that the control was accepted, not that the service has stopped.
    // ControlService must be given a place for the status, which is dropped here.
    return ::ControlService(h_.get(), SERVICE_CONTROL_STOP, &s) ? 0 : ::GetLastError();
  }

 private:
  UniqueService h_;
};

class win32UserCalls final : public userCalls {
 public:
  explicit win32UserCalls(std::wstring_view name) : name_(name) {}
  base::Result<void> connect() override {
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager_) return base::fail(base::lastError());
    return {};
  }
  // code is written only when the result is null; after a success it keeps the caller's value.
  std::unique_ptr<userService> open(std::uint32_t access, std::uint32_t& code) override {
    UniqueService s(::OpenServiceW(manager_.get(), name_.c_str(), access));
    if (!s) {
      code = ::GetLastError();
      return nullptr;
    }
    return std::make_unique<win32UserService>(std::move(s));
  }
  base::Error error(std::uint32_t code) override { return base::win32Error(code); }

 private:
  std::wstring name_;
  UniqueService manager_;
};

}  // namespace

base::Result<void> startAsSignedInUser(std::string_view path) {
  auto a = api();
  if (!a) return base::fail(a.error());
  win32ShellCalls calls(**a);
  return startAsSignedInUser(calls, path);
}

base::Result<void> StartForUser() {
  // The constructor copies the widened name into name_, so the temporary string may end with this
  // statement.
  win32UserCalls calls(base::widen(kServiceName));
  return startForUser(calls);
}

base::Result<void> StopForUser() {
  win32UserCalls calls(base::widen(kServiceName));
  return stopForUser(calls);
}

}  // namespace vintrel::service
