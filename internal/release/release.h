// Releases: which agent release is the latest one published on the Gitea server, and a
// download of its executable that is handed back only when its Ed25519 signature
// matches the agent's key. The package keeps no state and writes nothing anywhere; the
// executable is held in memory whole (at most 64 MiB) until its signature is checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stop.h"
#include "internal/net/http.h"
#include "internal/release/ed25519.h"
#include "internal/release/key.h"
#include "internal/release/version.h"

namespace vintrel::release {

inline constexpr std::string_view kExecutableName = "vintrel-agent.exe";
inline constexpr std::string_view kSignatureName = "vintrel-agent.exe.sig";
// The Linux agent's asset: its Debian package, which also carries the program a copied
// installation takes out of it.
inline constexpr std::string_view kPackageName = "vintrel-agent_amd64.deb";
inline constexpr std::string_view kPackageSignatureName = "vintrel-agent_amd64.deb.sig";

// How much of each answer is read.
inline constexpr std::size_t kMaxReleaseAnswer = 1 << 20;  // Gitea's release answer
inline constexpr std::size_t kMaxSignature = 1024;         // the signature asset
inline constexpr std::size_t kMaxExecutable = 64 << 20;    // the executable asset
// A whole exchange of the default client, body included.
inline constexpr std::chrono::seconds kClientLimit{120};
inline constexpr std::string_view kUserAgent = "vintrel-agent";

// The one error of every download whose signature is not exactly 64 bytes or does not
// verify, compared by identity.
extern const base::Error errSignature;
// What the redirect policy refuses with (wrapped by the HTTP client's request error).
extern const base::Error errRedirectAway;

// The latest release as Latest found it.
struct Release {
  std::string Version;        // the tag without its leading "v": "0.4.0"
  std::string Tag;            // as Gitea gives it: "v0.4.0"
  std::string Page;           // the release's web page (Gitea's html_url)
  std::string ExecutableURL;  // the asset "vintrel-agent.exe" on the repository's host, or empty
  std::string SignatureURL;   // the asset "vintrel-agent.exe.sig" likewise, or empty
  std::string PackageURL;     // the asset "vintrel-agent_amd64.deb" likewise, or empty
  std::string PackageSignatureURL;  // the asset "vintrel-agent_amd64.deb.sig" likewise
  bool operator==(const Release&) const = default;
};

// Which of a release's signed assets a download takes.
enum class Target { Windows, Linux };

// The redirect policy of every request for releases: at most three redirects, all on
// the host (with its port) of the first request, and never from https down to http.
// Everything else is refused with errRedirectAway.
net::RedirectPolicy redirectPolicy();
// The settings of the default client: a 120 s limit on a whole exchange, the
// environment's proxy, and the redirect policy above.
net::Settings clientSettings();

// What a caller holds to ask about releases. Safe to use from several threads.
struct Checker {
  // The repository's page address, "https://host/owner/name"; empty means builtinRepo().
  std::string Repo;
  // Absent: a new default client for each request.
  std::shared_ptr<const net::Client> Client;

  // The latest published release. Every request carries `ctx`. A release whose tag is
  // not "v" and a version, or that is a draft or a pre-release, is refused; assets on
  // another host, port or scheme than the repository's are left out (Download then
  // refuses the release).
  [[nodiscard]] base::Result<Release> Latest(const base::StopSignal& ctx) const;
  // The release's executable, once its signature (fetched first, at most 1024 bytes)
  // verifies with `key` over all its bytes (at most 64 MiB). With an error, nothing of
  // the download is kept.
  [[nodiscard]] base::Result<std::string> Download(const base::StopSignal& ctx, const Key& key,
                                                   const Release& release) const;
  // The same for `target`: Windows is the executable, Linux the package.
  [[nodiscard]] base::Result<std::string> Download(const base::StopSignal& ctx, const Key& key,
                                                   const Release& release, Target target) const;

  // The page address in use, and the client in use.
  std::string repo() const;
  std::shared_ptr<const net::Client> client() const;
  // One GET of `address` with the package's User-Agent; the answer or the client's error.
  [[nodiscard]] base::Result<net::Response> get(const base::StopSignal& ctx,
                                                std::string_view address,
                                                net::BodyLimit limit) const;
  // One download into memory: an answer other than 200, or more than `limit` bytes, is
  // an error; exactly `limit` bytes are accepted.
  [[nodiscard]] base::Result<std::string> fetch(const base::StopSignal& ctx,
                                                std::string_view address, std::size_t limit) const;
};

// A checker of the built-in repository with a new default client.
Checker NewChecker();

namespace detail {
// The length of the first JSON value in `text` (white space before it included), or
// the whole length when the text ends inside it. What follows a value is never looked at.
std::size_t firstValueLength(std::string_view text);
}  // namespace detail

}  // namespace vintrel::release
