// The Linux readers: the host from /proc and /etc/os-release, and AMD GPUs from the
// amdgpu driver's files in sysfs. Every path is taken under a root folder, "/" for the
// machine itself, so tests read small recorded trees. The text rules stand apart so they
// are tested with tables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/collect/host.h"
#include "internal/collect/readers.h"

namespace vintrel::collect {

// The distribution's name from the text of os-release: PRETTY_NAME, else NAME; its
// quotes and backslash escapes removed. Absent when neither is there or both are empty.
std::optional<std::string> osReleaseName(std::string_view osRelease);

// The first "model name" of /proc/cpuinfo, its white space made single blanks (as the
// Windows processor name). Absent when there is none (some ARM kernels list none).
std::optional<std::string> cpuInfoModel(std::string_view cpuinfo);

// The first line of /proc/stat as the three sums the load rule takes: idle (idle and
// iowait), kernel (system, irq, softirq, steal, and idle, which the rule counts inside
// kernel time) and user (user and nice; guest time is inside user already).
std::optional<systemTimes> procStatTimes(std::string_view stat);

// MemTotal and MemAvailable of /proc/meminfo, in bytes. Absent when MemTotal is missing;
// `available` is absent on kernels without MemAvailable (before 3.14).
struct procMemory {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> available;
};
std::optional<procMemory> procMemInfo(std::string_view meminfo);

// The whole seconds of /proc/uptime's first figure.
std::optional<std::uint64_t> procUptime(std::string_view uptime);

// At most `limit` bytes of the file `root` + `path`; absent when it can't be opened or
// read. /proc files have no size, so this reads to their end.
std::optional<std::string> readSmall(const std::string& root, std::string_view path,
                                     std::size_t limit = 65536);

// The host reader over the tree at `root`: the name from /proc/sys/kernel/hostname, the
// distribution and processor read once, load, memory and uptime on every Read.
std::unique_ptr<Host> newLinuxHost(std::string root);

// The name of PCI device `device` of vendor `vendor` in the text of a pci.ids file;
// absent when it isn't listed.
std::optional<std::string> pciDeviceName(std::string_view pciIDs, std::uint16_t vendor,
                                         std::uint16_t device);

// The AMD reader over the tree at `root`: every /sys/class/drm/cardN whose device the
// amdgpu driver runs, in card order. An error says why there is none.
[[nodiscard]] base::Result<std::unique_ptr<GPUs>> openAMD(const std::string& root);

// OpenGPUs' Linux choice, with AMD's files under `root`: NVML (by its library name),
// else AMD, else noGPUs with "NVIDIA: <why>; AMD: <why>".
[[nodiscard]] GPUChoice linuxGPUs(const std::string& root);

}  // namespace vintrel::collect
