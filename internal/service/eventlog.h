// The Windows event log as the service's logger: the reporting loop's warnings and
// notices, and the one error service mode writes when the agent can't start, go to the
// Application log under the source "VintrelAgent".
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/logx/logx.h"

// <windows.h> names its OpenEventLogW function OpenEventLog too; this package's function
// keeps its own name wherever the header is included.
#ifdef OpenEventLog
#undef OpenEventLog
#endif

namespace vintrel::service {

// The name of the service, of its event source and of its service SID.
inline constexpr std::string_view kServiceName = "VintrelAgent";

// Event types as ReportEvent takes them.
enum class EventType : std::uint16_t {
  Error = 1,        // EVENTLOG_ERROR_TYPE
  Warning = 2,      // EVENTLOG_WARNING_TYPE
  Information = 4,  // EVENTLOG_INFORMATION_TYPE
};

// Event ids: the installer registers a message file whose messages print the one
// insertion string as it is.
inline constexpr std::uint32_t kInfoEvent = 1;
inline constexpr std::uint32_t kWarningEvent = 2;
inline constexpr std::uint32_t kErrorEvent = 3;

class EventLog final : public logx::Logger {
 public:
  // Writes one event of category 0 with no user and no data, whose only insertion
  // string is `text`. Never fails towards its caller; a lost event is lost.
  using Writer = std::function<void(EventType type, std::uint32_t id, std::string_view text)>;

  explicit EventLog(Writer write) : write_(std::move(write)) {}

  void Error(std::string_view text) override;    // an error, event 3
  void Info(std::string_view text) override;     // information, event 1
  void Warning(std::string_view text) override;  // a warning, event 2

 private:
  Writer write_;
};

// The event log under the source "VintrelAgent". The source's handle lives as long as
// the process; events from several tasks at once need no lock. Whether the installer
// registered the source is not checked.
[[nodiscard]] base::Result<EventLog> OpenEventLog();

}  // namespace vintrel::service
