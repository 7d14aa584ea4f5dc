// The two ways the agent reports this PC: as the Windows service, logging to the event
// log and stopped by the service control manager, and in a console with `run`, logging
// to standard error and stopped by Ctrl+C. Both build the same loop from the
// configuration file.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "cmd/vintrel-agent/app.h"
#include "internal/agent/agent.h"
#include "internal/agent/collector.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"
#include "internal/service/state.h"

namespace vintrel::cmd {

// The readers of one run, as a collector.
struct Readers {
  agent::Collector collector;
  std::function<void()> closeGPUs;    // releases the GPU reader; safe to call again
  std::optional<base::Error> noGPUs;  // why there are no GPU readings; absent when there are
};

// The collector for a configuration: the host reader, the GPU reader chosen once, and an
// Ollama and a ComfyUI reader for each server the configuration watches (an empty
// address watches none), sharing one client for local servers. Of the configuration
// only the two server addresses are used. Complete even without GPU readings.
Readers collector(const config::Config& c);

// A loop ready to run, and the close of its GPU reader, which the caller calls when
// the loop has ended.
struct Loop {
  std::unique_ptr<agent::Agent> agent;
  std::function<void()> closeGPUs;
};

// Loads the configuration from configPath, builds the loop from it and logs the start
// message to `log` (after "No GPU readings: ..." when there are none). The loop takes
// the token from the file again when the dashboard refuses the one it has.
[[nodiscard]] base::Result<Loop> newAgent(const Platform& p, std::shared_ptr<logx::Logger> log);

// The run command: reports until the first Ctrl+C, then sends the "stopping" report,
// writes "Stopped." and returns no error. Fails only when the loop can't be built (the
// PC isn't paired, the configuration can't be read); nothing is sent then. When the
// service runs too (`serviceState`; absent: the real one), it warns that two reporters
// now send for the PC.
[[nodiscard]] base::Result<void> runConsole(
    Platform& p, const std::function<service::State()>& serviceState = nullptr);

// Service mode: the loop under the service control manager, logging to the event log.
// A loop that can't be built is logged there as "Can't start: ..." and returned; so is a
// failure to open the event log, which nothing can record.
[[nodiscard]] base::Result<void> runService(Platform& p);

}  // namespace vintrel::cmd
