#include "internal/service/health.h"

namespace vintrel::service {

// No registry here: nothing is kept, and nothing is there to read.
base::Result<void> MakeHealthKey() { return {}; }
base::Result<void> PublishHealth(const report::Health&) { return {}; }
std::optional<report::Health> ReadHealth() { return std::nullopt; }
std::optional<std::string> ReadHealthText() { return std::nullopt; }

}  // namespace vintrel::service
