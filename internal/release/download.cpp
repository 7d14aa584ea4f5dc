// The signed download: the half of the release package that checks signatures, kept
// apart so that a program that only asks for the latest release links no libsodium.
#include "internal/release/ed25519.h"
#include "internal/release/release.h"

namespace vintrel::release {

using base::fail;
using base::Result;

Result<std::string> Checker::Download(const base::StopSignal& ctx, const Key& key,
                                      const Release& release) const {
  return Download(ctx, key, release, Target::Windows);
}

Result<std::string> Checker::Download(const base::StopSignal& ctx, const Key& key,
                                      const Release& release, Target target) const {
  const bool forLinux = target == Target::Linux;
  const std::string& url = forLinux ? release.PackageURL : release.ExecutableURL;
  const std::string& signatureURL = forLinux ? release.PackageSignatureURL : release.SignatureURL;
  if (url.empty() || signatureURL.empty()) {
    return fail("release " + release.Tag + " has no signed " +
                std::string(forLinux ? kPackageName : kExecutableName));
  }
  // The small signature first: a release whose signature can't be had costs no large
  // download.
  auto signature = fetch(ctx, signatureURL, kMaxSignature);
  if (!signature) return fail(signature.error());
  auto executable = fetch(ctx, url, kMaxExecutable);
  if (!executable) return fail(executable.error());
  if (!verifyEd25519(key, *executable, *signature)) return fail(errSignature);
  return executable;
}

}  // namespace vintrel::release
