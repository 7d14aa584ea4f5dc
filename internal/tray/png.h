// A small PNG writer over zlib: one 8-bit RGBA image, unfiltered rows, one IDAT chunk.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::tray {

// The PNG file of a width x height image whose rows (from the top) are `rgba`, four
// bytes per pixel with straight alpha; deflated at zlib's default level. An error when
// the sizes are zero, too large for PNG, or do not match the bytes, or when zlib fails.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> encodePNG(std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::span<const std::uint8_t> rgba);

}  // namespace vintrel::tray
