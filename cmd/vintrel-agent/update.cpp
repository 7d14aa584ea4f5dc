/*
 * Finds the latest release and, unless only asked to check, downloads it, compares its version and
 * installs it. update reads the flags and settles how the outcome is shown, while runUpdate does
 * the work in a fixed order and returns at the first failure, so nothing is installed unless the
 * earlier steps succeeded. Both reach the network, the installer and the process only through
 * UpdateSystem, which updateSystem fills with the real functions.
 */
#include "cmd/vintrel-agent/update.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/vintrel-agent/install.h"
#include "cmd/vintrel-agent/words.h"
#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/release/key.h"
#include "internal/release/peversion.h"
#include "internal/release/version.h"
#include "internal/service/update.h"

namespace vintrel::cmd {

using base::Result;

// The version text a download carries must be the release's, or an older signed build
// could come back under a newer tag.
Result<void> sameVersion(const std::optional<std::string>& carried, std::string_view version) {
  if (!carried) {
    return base::fail("the download doesn't say which version it is, so it wasn't installed");
  }
  auto a = release::parse(*carried);
  auto b = release::parse(version);
  // A text that doesn't parse, on either side, counts as a mismatch. Both results must be tested
  // before they are dereferenced.
  if (!a || !b || *a != *b) {
    return base::fail("the download is version " + *carried + ", not " + std::string(version) +
                      ", so it wasn't installed");
  }
  return {};
}

UpdateSystem updateSystem() {
  UpdateSystem s;
  s.latest = [](const base::StopSignal& stop) { return release::NewChecker().Latest(stop); };
  s.download = [](const base::StopSignal& stop, const release::Release& r) {
    return release::NewChecker().Download(stop, release::PublicKey(), r);
  };
  s.versionOf = [](std::string_view exe) { return release::ProductVersion(exe); };
  s.installs = installsReleases;
  s.install = [](std::string_view exe, std::string_view version) {
    return service::RunUpdate(exe, version);
  };
  s.readLine = readLine;
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.exit = [](int status) { std::exit(status); };
  // Comes last so that the platform can replace the defaults set above.
  platformUpdate(s);
  return s;
}

Result<void> runUpdate(Platform& p, bool checkOnly, const UpdateSystem& s) {
  const base::StopSignal root;
  const base::StopSignal stop = root.withTimeout(s.limit);
  // The deadline's timer goes on every way out.
  struct Cancel {
    // Refers to stop, so it has to be declared after it: locals are destroyed in reverse order,
    // and the cancel then runs while stop still exists.
    const base::StopSignal& s;
    ~Cancel() { s.cancel(); }
  } cancel{stop};

  auto latest = s.latest(stop);
  if (!latest) return base::fail(base::wrap("couldn't check for updates", latest.error()));
  const std::string& version = latest->Version;
  // The running version goes first. An equal or older release ends here as a success, not as an
  // error.
  if (!release::Newer(kVersion, version)) {
    p.out("Up to date: this is " + std::string(kVersion) + ", and the latest release is " +
          version + ".\n");
    return {};
  }
  if (checkOnly) {
    // The page's address is the release server's text.
    p.out(version + " is available (this is " + std::string(kVersion) + "): " +
          base::escapeControls(latest->Page) + "\n" + std::string(words().updateHow) + "\n");
    return {};
  }
  // Asked only after the check-only return, so a mere check needs no administrator, and before the
  // download, so a refusal costs no transfer.
  if (auto admin = needAdmin(p, "Installing an update"); !admin) return admin;
  if (s.installs) {
    if (auto r = s.installs(); !r) return r;
  }
  p.out("Downloading " + version + "\u2026\n");
  auto exe = s.download(stop, *latest);
  if (!exe) return std::unexpected(exe.error());
  if (s.versionOf) {
    if (auto same = sameVersion(s.versionOf(*exe), version); !same) return same;
  }
  p.out("Its signature matches. Installing it\u2026\n");
  if (auto r = s.install(*exe, version); !r) return r;
  p.out("Updated to " + version + ".\n");
  return {};
}

Result<void> update(Platform& p, const std::vector<std::string>& args, const UpdateSystem& s) {
  base::FlagSet flags("update");
  bool checkOnly = false;
  bool fromTray = false;
  flags.addBool("check", "only say whether there's a newer version", checkOnly);
  flags.addBool("from-tray", "started by the tray app's Install update", fromTray);
  if (auto positional = parse(flags, args); !positional) {
    return std::unexpected(positional.error());
  }
  auto r = runUpdate(p, checkOnly, s);
  // Started any other way, the result goes to the caller, which deals with the error.
  if (!fromTray) return r;
  if (!r) {
    p.err("error: " + r.error().text() + "\n");
    p.out("\nPress Enter to close this window.");
    s.readLine();
    s.exit(1);
    return r;  // only when exit returns, as a test's does
  }
  // A success leaves the text on show for a moment without waiting for a key. With --check this
  // applies too.
  s.sleep(s.trayPause);
  return {};
}

}  // namespace vintrel::cmd
