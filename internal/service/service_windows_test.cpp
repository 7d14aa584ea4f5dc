#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/win32.h"
#include "internal/service/eventlog.h"
#include "internal/service/service.h"

namespace vintrel::service {
namespace {

// Started from a console, not by the service control manager: the dispatcher refuses,
// and the handler never runs.
TEST(ServiceRun, FromAConsoleTheDispatcherRefuses) {
  bool ran = false;
  handler h([&](const base::StopSignal&, agent::Events&) { ran = true; });
  auto r = service::Run(kServiceName, h);
  ASSERT_FALSE(r);
  const auto* code = r.error().template as<base::Win32Code>();
  ASSERT_NE(code, nullptr) << r.error().text();
  EXPECT_EQ(code->code, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ(r.error().text().rfind("couldn't reach the service control manager: ", 0), 0u)
      << r.error().text();
  EXPECT_FALSE(ran);
}

// The source opens whether or not it was registered, and writing never fails towards
// the caller.
TEST(ServiceEventLog, OpensAndWrites) {
  auto log = OpenEventLog();
  ASSERT_TRUE(log) << log.error().text();
  log->Info("Event log test: information.");
  log->Warning("Event log test: warning.");
  log->Error("");
}

}  // namespace
}  // namespace vintrel::service
