/*
 * Each severity's call goes straight to the injected writer, with that severity's type and id and
 * the text unchanged.
 */
#include "internal/service/eventlog.h"

namespace vintrel::service {

void EventLog::Error(std::string_view text) { write_(EventType::Error, kErrorEvent, text); }
void EventLog::Info(std::string_view text) { write_(EventType::Information, kInfoEvent, text); }
void EventLog::Warning(std::string_view text) { write_(EventType::Warning, kWarningEvent, text); }

}  // namespace vintrel::service
