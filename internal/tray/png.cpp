/*
 * Turns raw RGBA bytes into a complete PNG file in memory. encodePNG checks the sizes before it
 * builds any buffer, copies the rows with a filter byte before each, deflates them in one zlib
 * call, then writes the signature and three chunks. chunk frames each piece and leans on put32,
 * since PNG stores its numbers big-endian.
 */
#include "internal/tray/png.h"

#include <zlib.h>

#include <array>
#include <string>
#include <string_view>

namespace vintrel::tray {

namespace {

// Far below PNG's own bound of 2^31 - 1 per chunk, and within zlib's uLong everywhere
// (32 bits on Windows); an icon needs 16 KiB.
constexpr std::uint64_t kMaxRaw = std::uint64_t{1} << 30;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Length, type, data and the CRC of type and data.
void chunk(std::vector<std::uint8_t>& out, std::string_view type,
           std::span<const std::uint8_t> data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  // Kept as an index, since the inserts below may move the buffer. It lies past the length, which
  // the CRC leaves out.
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc =
      crc32(crc32(0L, Z_NULL, 0), out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

base::Result<std::vector<std::uint8_t>> encodePNG(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) return base::fail("a PNG image needs a width and a height");
  const std::uint64_t row = std::uint64_t{width} * 4;
  // Exact whenever both sides are at most 2^31 - 1, as the product then stays below 2^64. A larger
  // side could wrap it, but the next check refuses that side by itself.
  const std::uint64_t raw = (row + 1) * height;
  if (width > 0x7fffffff || height > 0x7fffffff || raw > kMaxRaw) {
    return base::fail("the image is too large for this PNG writer");
  }
  // subspan below checks no bounds, so this equality is what keeps each row inside the caller's
  // bytes.
  if (rgba.size() != row * height) {
    return base::fail("the image's bytes don't match its size");
  }

  // Every row behind filter type 0 (none).
  std::vector<std::uint8_t> rows;
  rows.reserve(raw);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    auto r = rgba.subspan(y * row, row);
    rows.insert(rows.end(), r.begin(), r.end());
  }
  // Goes in as the buffer's capacity, zlib's worst case, and comes out as the length written, to
  // which packed is then cut.
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> packed(packedSize);
  const int z = compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()),
                          Z_DEFAULT_COMPRESSION);
  if (z != Z_OK)
    return base::fail("zlib couldn't compress the image (error " + std::to_string(z) + ")");
  packed.resize(packedSize);

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, width);
  put32(header, height);
  // 8 bits per sample, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
  header.insert(header.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace vintrel::tray
