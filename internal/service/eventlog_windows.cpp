#include <windows.h>

#include <string>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/service/eventlog.h"

namespace vintrel::service {

base::Result<EventLog> OpenEventLog() {
  const std::wstring source = base::widen(kServiceName);
  // Never deregistered: the handle is the process's for as long as it runs.
  HANDLE h = ::RegisterEventSourceW(nullptr, source.c_str());
  if (h == nullptr) return base::fail(base::lastError());
  return EventLog([h](EventType type, std::uint32_t id, std::string_view text) {
    const std::wstring wide = base::widen(text);
    const wchar_t* strings[] = {wide.c_str()};
    (void)::ReportEventW(h, static_cast<WORD>(type), 0, id, nullptr, 1, 0, strings, nullptr);
  });
}

}  // namespace vintrel::service
