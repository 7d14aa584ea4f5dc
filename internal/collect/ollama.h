// The reader of a local Ollama server: whether it answers, its version, the models it
// holds loaded and how many it has installed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/stop.h"
#include "internal/net/http.h"
#include "internal/report/report.h"

namespace vintrel::collect {

// The answer of "/api/version".
struct ollamaVersion {
  std::string Version;
  static void jsonFields(auto& self, auto&& field) { field("version", self.Version); }
};

// One loaded model of "/api/ps"; the server sends more (digest, details), unread.
struct ollamaModel {
  std::string Name;
  std::string Model;
  std::optional<std::uint64_t> Size;
  std::optional<std::uint64_t> SizeVRAM;
  std::optional<std::string> ExpiresAt;
  std::optional<std::int64_t> ContextLength;  // only newer servers send it
  static void jsonFields(auto& self, auto&& field) {
    field("name", self.Name);
    field("model", self.Model);
    field("size", self.Size);
    field("size_vram", self.SizeVRAM);
    field("expires_at", self.ExpiresAt);
    field("context_length", self.ContextLength);
  }
};

// The answer of "/api/ps".
struct ollamaPS {
  std::vector<ollamaModel> Models;
  static void jsonFields(auto& self, auto&& field) { field("models", self.Models); }
};

// An installed model of "/api/tags": only counted, so nothing of it is kept.
struct ollamaTag {
  static void jsonFields(auto&, auto&&) {}
};
struct ollamaTags {
  std::vector<ollamaTag> Models;
  static void jsonFields(auto& self, auto&& field) { field("models", self.Models); }
};

class Ollama {
 public:
  std::string Base;                           // the server's address as configured
  std::shared_ptr<const net::Client> Client;  // from NewAppClient, shared

  // The server's section of a report, read within 2 s under `ctx`. Never fails: a server
  // that does not answer gives a section that is not reachable, with Describe's words.
  // Keeps no state, so it may run on several threads at once.
  report::Ollama Read(const base::StopSignal& ctx) const;
};

}  // namespace vintrel::collect
