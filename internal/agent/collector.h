// The agent: the collector that turns the readers into one report, for the reporting
// loop and the status command.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agent/worker.h"
#include "internal/base/stop.h"
#include "internal/collect/comfy.h"
#include "internal/collect/ollama.h"
#include "internal/collect/pc.h"
#include "internal/report/report.h"

namespace vintrel::agent {

// One reader of each kind; the readers keep their own state (the processor-load
// baseline, the ComfyUI jobs seen), the collector none.
struct Collector {
  std::string Version;                            // written into the report's agent
  std::shared_ptr<collect::Host> Host;            // always present
  std::shared_ptr<collect::GPUs> GPUs;            // always present (noGPUs finds none)
  std::shared_ptr<const collect::Ollama> Ollama;  // null: Ollama is not watched
  std::shared_ptr<collect::Comfy> Comfy;          // null: ComfyUI is not watched
  std::function<report::TimePoint()> Now;         // absent: the system clock
  // Reads Ollama beside ComfyUI, report after report on the same thread. Copies of a
  // collector share it; a report that finds it busy reads on a thread of its own.
  std::shared_ptr<Worker> Beside = std::make_shared<Worker>();

  // One bounded report for `state`. The host and GPUs are read first; only a running
  // report reads Ollama and ComfyUI, both at the same time under `stop`, each within
  // its own 2 s. sentAt is the time after the readers have finished. Never fails:
  // every reader reports its own trouble inside its part.
  report::Report Collect(const base::StopSignal& stop, report::State state) const;
};

}  // namespace vintrel::agent
