// What the readers of the local AI servers (Ollama, ComfyUI) share: the HTTP client made
// for them, one JSON request to a local server, the errors it gives, and the few words
// that describe any failure in a report or on the console.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stop.h"
#include "internal/net/http.h"

namespace vintrel::collect {

// How long one reading of a local server may take in all, and each limit of the client.
inline constexpr std::chrono::seconds kLocalLimit{2};

// The largest answer decoded: 16 MiB. An answer of exactly this size is still read.
inline constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;
// How much of an answer other than 200 is read (and dropped).
inline constexpr std::size_t kMaxErrorBody = std::size_t{64} << 10;

// The detail of the error for an answer whose status is not 200; its text is "HTTP 404".
struct statusError {
  int code = 0;
};
base::Error newStatusError(int code);

// A 200 answer that is not the JSON expected; recognised by identity (Error::is).
extern const base::Error errUnexpectedAnswer;

// The client's settings for local servers: 2 s to connect, 2 s for the headers, 2 s in
// all, at most 2 idle connections per host closed after 30 s, no proxy, and redirects
// handed back unfollowed.
net::Settings appSettings();
// A new client with appSettings(), to be shared by the readers (it allows concurrent use).
std::shared_ptr<const net::Client> NewAppClient();

// GETs base + path (every trailing slash of `base` dropped first) with "Accept:
// application/json" and gives the body of a 200 answer: at most kMaxAnswer bytes, else
// "answer too large". Any other status is a statusError; the client's own failures and
// the stop signal's come back as the client words them.
[[nodiscard]] base::Result<std::string> getBody(const base::StopSignal& ctx,
                                                const net::Client& client, std::string_view base,
                                                std::string_view path);

// getBody, then the answer decoded into `out` (which the caller makes empty and reads
// only on success); an answer that does not decode gives errUnexpectedAnswer.
template <class T>
[[nodiscard]] base::Result<void> getJSON(const base::StopSignal& ctx, const net::Client& client,
                                         std::string_view base, std::string_view path, T& out) {
  auto body = getBody(ctx, client, base, path);
  if (!body) return std::unexpected(body.error());
  if (!base::json::decode(*body, out)) return std::unexpected(errUnexpectedAnswer);
  return {};
}

// A few words for any failure of getJSON, for a report's error member and the console:
// "HTTP 404", "unexpected answer: is this the right port?", "no answer in 2 s",
// "connection refused", or the platform's words cut to 120 bytes.
std::string Describe(const base::Error& err);
// The empty text for success.
std::string Describe(const base::Result<void>& r);

// The part of ComfyUI's "/system_stats" that is read.
struct comfyDevice {
  std::string Type;
  std::optional<std::uint64_t> TorchVRAMTotal;
  static void jsonFields(auto& self, auto&& field) {
    field("type", self.Type);
    field("torch_vram_total", self.TorchVRAMTotal);
  }
};
struct comfySystem {
  std::optional<std::string> Version;
  static void jsonFields(auto& self, auto&& field) { field("comfyui_version", self.Version); }
};
struct comfyStats {
  comfySystem System;
  std::vector<comfyDevice> Devices;
  static void jsonFields(auto& self, auto&& field) {
    field("system", self.System);
    field("devices", self.Devices);
  }
};

}  // namespace vintrel::collect
