// The files this program carries inside itself, read back as bytes. The agent carries
// the tray program's executable, which the installer writes out beside the agent; a build
// without the tray program carries nothing, and Tray() is then empty.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::embedded {

// The name the tray program's executable is carried under.
inline constexpr std::string_view kTrayName = "tray/vintrel-agent-tray.exe";

// The tray program's executable, whole and read-only, valid for the program's lifetime.
// Empty when this build carries no tray program (or an empty one): then nothing of the
// tray is installed.
// The file is carried gzip-compressed and unpacked at the first call; a carried file that
// doesn't unpack (a broken build) counts as none.
std::span<const std::byte> Tray();

// The bytes of a gzip stream of one member, which must end where the input ends.
[[nodiscard]] base::Result<std::vector<std::byte>> unpack(std::span<const std::byte> gzip);

// The carried bytes as they are in the executable (compressed); empty when none.
std::span<const std::byte> carried();

}  // namespace vintrel::embedded
