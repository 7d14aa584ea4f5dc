#include "internal/embedded/embedded.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <string>

namespace vintrel::embedded {

base::Result<std::vector<std::byte>> unpack(std::span<const std::byte> gzip) {
  if (gzip.size() < 18 || gzip.size() > UINT_MAX) return base::fail("not a gzip stream");
  // The trailer's last four bytes are the size modulo 2^32: room enough for a payload.
  const auto* end = reinterpret_cast<const unsigned char*>(gzip.data() + gzip.size() - 4);
  std::uint32_t size = end[0] | end[1] << 8 | end[2] << 16 | std::uint32_t(end[3]) << 24;
  // One byte to spare, so that inflate always has room to reach the end of the stream
  // (an empty file too) and a stream longer than its trailer says is caught.
  if (size > (1u << 30)) return base::fail("the carried file says it is larger than 1 GiB");
  std::vector<std::byte> out(std::size_t{size} + 1);

  z_stream z{};
  // 16 + 15: a gzip header and trailer, the largest window.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::fail("couldn't start zlib");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(gzip.data()));
  z.avail_in = static_cast<uInt>(gzip.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_FINISH);
  const bool whole = r == Z_STREAM_END && z.avail_in == 0 && z.total_out == size;
  std::string why = z.msg != nullptr ? z.msg : "the stream is cut short or longer than it says";
  inflateEnd(&z);
  if (!whole) return base::fail("the carried file doesn't unpack: " + why);
  out.resize(size);
  return out;
}

std::span<const std::byte> Tray() {
  static const std::vector<std::byte> tray = [] {
    std::span<const std::byte> c = carried();
    if (c.empty()) return std::vector<std::byte>{};
    return unpack(c).value_or(std::vector<std::byte>{});
  }();
  return tray;
}

}  // namespace vintrel::embedded
