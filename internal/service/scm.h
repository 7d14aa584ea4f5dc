// The installer's one narrow layer over the service control manager: each call it makes
// to create, re-configure, secure and delete the agent's service, with the arguments
// Windows takes, so that tests can record them and answer with failures.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/service/state.h"

namespace vintrel::service {

// The values the installer passes, as Windows names them.
namespace win {
inline constexpr std::uint32_t kManagerAllAccess = 0xF003F;  // SC_MANAGER_ALL_ACCESS
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;  // SERVICE_ALL_ACCESS
inline constexpr std::uint32_t kOwnProcess = 0x10;           // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t kAutoStart = 2;               // SERVICE_AUTO_START
inline constexpr std::uint32_t kErrorNormal = 1;             // SERVICE_ERROR_NORMAL
inline constexpr std::uint32_t kSidUnrestricted = 1;         // SERVICE_SID_TYPE_UNRESTRICTED
inline constexpr std::uint32_t kActionRestart = 1;           // SC_ACTION_RESTART
inline constexpr std::uint32_t kInvalidLevel = 124;          // ERROR_INVALID_LEVEL
}  // namespace win

// What CreateService is given besides the manager: no load order group, tag,
// dependencies or password.
struct createArgs {
  std::string name;
  std::string displayName;
  std::uint32_t access = 0;
  std::uint32_t type = 0;
  std::uint32_t start = 0;
  std::uint32_t errorControl = 0;
  std::string commandLine;
  std::string account;
  bool operator==(const createArgs&) const = default;
};

// What ChangeServiceConfig is given; load order group, tag, dependencies and password
// are passed as absent, which leaves them as they are.
struct changeArgs {
  std::uint32_t type = 0;
  std::uint32_t start = 0;
  std::uint32_t errorControl = 0;
  std::string commandLine;
  std::string account;
  std::string displayName;
  bool operator==(const changeArgs&) const = default;
};

// One SC_ACTION of the recovery actions.
struct failureAction {
  std::uint32_t type = 0;
  std::uint32_t delayMs = 0;
  bool operator==(const failureAction&) const = default;
};

// An open service, with the calls the installer makes on it besides the waits.
class scmService : public serviceHandle {
 public:
  // ChangeServiceConfigW.
  [[nodiscard]] virtual base::Result<void> changeConfig(const changeArgs& a) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_SERVICE_SID_INFO.
  [[nodiscard]] virtual base::Result<void> setSidType(std::uint32_t type) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_DELAYED_AUTO_START_INFO.
  [[nodiscard]] virtual base::Result<void> setDelayedAutoStart(bool delayed) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION.
  [[nodiscard]] virtual base::Result<void> setDescription(std::string_view text) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS: no reboot message, no
  // command.
  [[nodiscard]] virtual base::Result<void> setFailureActions(
      std::uint32_t resetSeconds, std::span<const failureAction> actions) = 0;
  // The DACL of the SDDL text `sddl` set with SetSecurityInfo (SE_SERVICE,
  // DACL_SECURITY_INFORMATION only); a descriptor without a DACL is an error.
  [[nodiscard]] virtual base::Result<void> setDACL(std::string_view sddl) = 0;
  // DeleteService.
  [[nodiscard]] virtual base::Result<void> remove() = 0;
  // The command line the service is configured with (QueryServiceConfigW).
  [[nodiscard]] virtual base::Result<std::string> commandLine() = 0;
};

// The service control manager of the local machine. Handles close when their owners
// go: a service before the manager that opened it.
class scmManager {
 public:
  virtual ~scmManager() = default;
  // OpenSCManager with SC_MANAGER_ALL_ACCESS.
  [[nodiscard]] virtual base::Result<void> connect() = 0;
  // The service `name` opened with SERVICE_ALL_ACCESS; null when it can't be, whatever
  // the reason.
  virtual std::unique_ptr<scmService> open(std::string_view name) = 0;
  // CreateServiceW.
  [[nodiscard]] virtual base::Result<std::unique_ptr<scmService>> create(const createArgs& a) = 0;
};

// The real manager (natively: one that can't be reached).
std::unique_ptr<scmManager> systemManager();

}  // namespace vintrel::service
