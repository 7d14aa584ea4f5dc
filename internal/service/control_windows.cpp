/*
 * Connects the Windows service control manager to query, restart, stopAndWait and waitFor, which
 * work on interfaces instead of raw handles. Query and Restart build a calls object for a single
 * run, and that object keeps the handles it opens. Within it connect must succeed before open, and
 * open before status, since each uses the handle stored by the one before. A win32Service merely
 * borrows its handle, so whoever made it must keep the handle open.
 */
#include "internal/service/control_windows.h"

#include <memory>
#include <string>

#include "internal/base/utf.h"
#include "internal/service/eventlog.h"

namespace vintrel::service {
namespace {

// Query's handles: the manager is opened first, so it is closed last.
class win32QueryCalls final : public queryCalls {
 public:
  // Copied because OpenServiceW needs a terminating NUL, which a string view does not promise.
  explicit win32QueryCalls(std::wstring_view name) : name_(name) {}
  bool connect() override {
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    return static_cast<bool>(manager_);
  }
  std::uint32_t open(std::uint32_t access) override {
    service_.reset(::OpenServiceW(manager_.get(), name_.c_str(), access));
    return service_ ? 0 : ::GetLastError();
  }
  std::optional<std::uint32_t> status() override {
    SERVICE_STATUS s{};
    if (!::QueryServiceStatus(service_.get(), &s)) return std::nullopt;
    return s.dwCurrentState;
  }

 private:
  std::wstring name_;
  UniqueService manager_;
  UniqueService service_;
};

// A service that Restart opened and owns.
class ownedService final : public serviceHandle {
 public:
  explicit ownedService(UniqueService h) : h_(std::move(h)), s_(h_.get()) {}
  base::Result<std::uint32_t> state() override { return s_.state(); }
  base::Result<void> stop() override { return s_.stop(); }
  base::Result<void> start() override { return s_.start(); }

 private:
  // Must stay declared before s_: members are initialized in this order, and s_ takes its handle
  // from h_.
  UniqueService h_;
  win32Service s_;
};

class win32RestartCalls final : public restartCalls {
 public:
  explicit win32RestartCalls(std::wstring_view name) : name_(name) {}
  base::Result<void> connect() override {
    // Full access is normally granted only to an elevated administrator, so a lack of rights
    // already shows here, before anything is stopped.
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager_) return base::fail(base::lastError());
    return {};
  }
  std::unique_ptr<serviceHandle> open() override {
    UniqueService s(::OpenServiceW(manager_.get(), name_.c_str(), SERVICE_ALL_ACCESS));
    if (!s) return nullptr;
    return std::make_unique<ownedService>(std::move(s));
  }

 private:
  std::wstring name_;
  UniqueService manager_;
};

}  // namespace

base::Result<std::uint32_t> win32Service::state() {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(h_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s,
                              &needed)) {
    return base::fail(base::lastError());
  }
  return s.dwCurrentState;
}

// Success means the request was accepted, not that the service has stopped; waiting is left to
// stopAndWait.
base::Result<void> win32Service::stop() {
  SERVICE_STATUS s{};
  if (!::ControlService(h_, SERVICE_CONTROL_STOP, &s)) return base::fail(base::lastError());
  return {};
}

base::Result<void> win32Service::start() {
  if (!::StartServiceW(h_, 0, nullptr)) return base::fail(base::lastError());
  return {};
}

base::Result<void> stopAndWait(SC_HANDLE service, std::chrono::milliseconds limit) {
  win32Service s(service);
  // Passing the wrapper, not the handle, picks the interface overload; passing the handle would
  // recurse.
  return stopAndWait(s, limit);
}

base::Result<void> waitFor(SC_HANDLE service, DWORD want, std::chrono::milliseconds limit) {
  win32Service s(service);
  return waitFor(s, want, limit);
}

Queried queryService(std::wstring_view name) {
  win32QueryCalls calls(name);
  return query(calls);
}

Restarted restartService(std::wstring_view name) {
  win32RestartCalls calls(name);
  return restart(calls);
}

// The widened temporary lives until the call returns, so the view stays valid throughout.
Queried Query() { return queryService(base::widen(kServiceName)); }

Restarted Restart() { return restartService(base::widen(kServiceName)); }

}  // namespace vintrel::service
