// The service control manager's handles and an open service as the waits of state.h
// take it, for the Windows files of this package (the installer's too).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/win32.h"
#include "internal/service/state.h"

namespace vintrel::service {

struct ServiceHandleTraits {
  using type = SC_HANDLE;
  static type invalid() { return nullptr; }
  static void close(type h) { ::CloseServiceHandle(h); }
};
// A handle of the service control manager or of one service.
using UniqueService = base::Unique<ServiceHandleTraits>;

// A service handle that someone else keeps open, seen through serviceHandle.
class win32Service final : public serviceHandle {
 public:
  explicit win32Service(SC_HANDLE h) : h_(h) {}
  base::Result<std::uint32_t> state() override;
  base::Result<void> stop() override;
  base::Result<void> start() override;

 private:
  SC_HANDLE h_;
};

// The command line an open service is configured with (QueryServiceConfigW; the handle
// needs SERVICE_QUERY_CONFIG).
[[nodiscard]] base::Result<std::string> configuredCommandLine(SC_HANDLE service);

// stopAndWait and waitFor of state.h on a handle the caller has open.
[[nodiscard]] base::Result<void> stopAndWait(SC_HANDLE service, std::chrono::milliseconds limit);
[[nodiscard]] base::Result<void> waitFor(SC_HANDLE service, DWORD want,
                                         std::chrono::milliseconds limit);

// Query and Restart for the service `name`; Query() and Restart() are these for
// VintrelAgent.
Queried queryService(std::wstring_view name);
[[nodiscard]] Restarted restartService(std::wstring_view name);

}  // namespace vintrel::service
