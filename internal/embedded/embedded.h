// The files this program carries inside itself, read back as bytes. The agent carries
// the tray program's executable, which the installer writes out beside the agent; a build
// without the tray program carries nothing, and Tray() is then empty.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vintrel::embedded {

// The name the tray program's executable is carried under.
inline constexpr std::string_view kTrayName = "tray/vintrel-agent-tray.exe";

// The tray program's executable, whole and read-only, valid for the program's lifetime.
// Empty when this build carries no tray program (or an empty one): then nothing of the
// tray is installed.
std::span<const std::byte> Tray();

}  // namespace vintrel::embedded
