// The agent's version text, alone in its object. The library holds the build's; the
// update tests' second agent links an object of this file compiled with another text
// (VINTREL_AGENT_VERSION_TEXT) ahead of the library, and the linker then takes that one.
#include <string_view>

#include "cmd/vintrel-agent/app.h"

#ifdef VINTREL_AGENT_VERSION_TEXT
#define VINTREL_AGENT_VERSION VINTREL_AGENT_VERSION_TEXT
#else
#define VINTREL_AGENT_VERSION VINTREL_VERSION
#endif

namespace vintrel::cmd {

const std::string_view kVersion = VINTREL_AGENT_VERSION;

}  // namespace vintrel::cmd
