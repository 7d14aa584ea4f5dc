#include "internal/service/info.h"

namespace vintrel::service {

// No registry here and no tray program to read one: nothing is kept.
base::Result<void> SaveInfo(std::string_view, std::string_view) { return {}; }

Info ReadInfo() { return {}; }

}  // namespace vintrel::service
