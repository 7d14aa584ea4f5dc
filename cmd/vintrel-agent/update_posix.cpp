/*
 * Sets up the update for Linux: it fetches the release's package instead of the Windows executable
 * and passes it to the systemd runner.
 */
#include <optional>
#include <string>

#include "cmd/vintrel-agent/update.h"
#include "internal/release/key.h"
#include "internal/service/systemd.h"

namespace vintrel::cmd {

base::Result<void> installsReleases() { return {}; }

void platformUpdate(UpdateSystem& s) {
  s.download = [](const base::StopSignal& stop, const release::Release& r) {
    return release::NewChecker().Download(stop, release::PublicKey(), r, release::Target::Linux);
  };
  // The package says its version to dpkg-deb, which the runner asks.
  s.versionOf = nullptr;
  s.install = [](std::string_view package, std::string_view version) {
    // The callback owns a copy of the version, since a string_view would hold only a borrowed
    // pointer to the text.
    return service::updateUnit(service::systemSystemd(), package,
                               [v = std::string(version)](const std::optional<std::string>& c) {
                                 return sameVersion(c, v);
                               });
  };
}

}  // namespace vintrel::cmd
