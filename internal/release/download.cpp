// The signed download: the half of the release package that checks signatures, kept
// apart so that a program that only asks for the latest release links no libsodium.
#include "internal/release/ed25519.h"
#include "internal/release/release.h"

namespace vintrel::release {

using base::fail;
using base::Result;

Result<std::string> Checker::Download(const base::StopSignal& ctx, const Key& key,
                                      const Release& release) const {
  if (release.ExecutableURL.empty() || release.SignatureURL.empty()) {
    return fail("release " + release.Tag + " has no signed " + std::string(kExecutableName));
  }
  // The small signature first: a release whose signature can't be had costs no large
  // download.
  auto signature = fetch(ctx, release.SignatureURL, kMaxSignature);
  if (!signature) return fail(signature.error());
  auto executable = fetch(ctx, release.ExecutableURL, kMaxExecutable);
  if (!executable) return fail(executable.error());
  if (!verifyEd25519(key, *executable, *signature)) return fail(errSignature);
  return executable;
}

}  // namespace vintrel::release
