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
#include "internal/collect/raw_json.h"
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

// Whether `body` is one JSON value that an object-shaped answer may be: an object or
// null. The whole text is checked, nothing of it kept.
bool isObjectAnswer(std::string_view body);

// How many elements decodeEach decodes between looks at the stop signal.
inline constexpr std::size_t kDecodeSlice = 1024;

// Decodes the elements of `list` (a value of a checked answer) one at a time, each into
// a fresh T handed to keep(std::move(t)): only what keep keeps stays, so a hostile
// answer's size bounds the work, never the memory. A missing or null list has no
// elements. errUnexpectedAnswer when `list` is no list or an element doesn't decode
// (whether it is kept or not); the stop signal's error when it ends meanwhile.
template <class T, class Keep>
[[nodiscard]] base::Result<void> decodeEach(const base::StopSignal& stop, std::string_view list,
                                            Keep&& keep) {
  raw::Kind k = raw::kindOf(list);
  if (k == raw::Kind::Missing || k == raw::Kind::Null) return {};
  if (k != raw::Kind::List) return std::unexpected(errUnexpectedAnswer);
  std::optional<base::Error> failed;
  std::size_t n = 0;
  bool punctuated = raw::forEachElement(list, [&](std::string_view e) {
    if (++n % kDecodeSlice == 0) {
      if (auto err = stop.err()) {
        failed = *err;
        return false;
      }
    }
    T t{};
    if (!base::json::decode(e, t)) {
      failed = errUnexpectedAnswer;
      return false;
    }
    keep(std::move(t));
    return true;
  });
  if (failed) return std::unexpected(*failed);
  if (!punctuated) return std::unexpected(errUnexpectedAnswer);
  return {};
}

// A few words for any failure of getJSON, for a report's error member and the console:
// "HTTP 404", "unexpected answer: is this the right port?", "no answer in 2 s",
// "connection refused", or the platform's words cut to 120 bytes.
std::string Describe(const base::Error& err);
// The empty text for success.
std::string Describe(const base::Result<void>& r);

// What is kept of ComfyUI's "/system_stats": its version, the video memory of its CUDA
// devices summed as they are read, and whether it named any device.
struct comfyStatsSummary {
  std::optional<std::string> Version;
  std::optional<std::uint64_t> VRAMBytes;
  bool anyDevice = false;
};
// Reads "/system_stats" with getBody, walking its devices instead of keeping them.
[[nodiscard]] base::Result<comfyStatsSummary> getStats(const base::StopSignal& ctx,
                                                       const net::Client& client,
                                                       std::string_view base);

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
