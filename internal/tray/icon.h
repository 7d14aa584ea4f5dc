// The tray icon's image, drawn at the size Windows asks for: a rounded square with three
// white bars, teal while the service reports and grey otherwise, with an orange dot in
// the top-right corner when an update is known. Anti-aliased by 4 x 4 supersampling.
#pragma once

#include <cstdint>
#include <vector>

namespace vintrel::tray {

// A colour with straight (not premultiplied) alpha.
struct RGBA {
  std::uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const RGBA&) const = default;
};

inline constexpr RGBA kRunningFill{31, 158, 137, 255};
inline constexpr RGBA kStoppedFill{128, 134, 143, 255};
// The service runs, but its reports fail.
inline constexpr RGBA kTroubleFill{204, 62, 49, 255};
inline constexpr RGBA kBar{255, 255, 255, 255};
inline constexpr RGBA kDot{242, 155, 28, 255};
inline constexpr RGBA kTransparent{0, 0, 0, 0};

// A square image, rows from the top, each pixel four bytes R, G, B, A.
struct Image {
  int Side = 0;
  std::vector<std::uint8_t> Pixels;  // Side * Side * 4 bytes
  RGBA pixel(int x, int y) const;
  bool operator==(const Image&) const = default;
};

// Whether (u, v) lies in the square [m, 1 - m]^2 with its corners rounded to radius r.
// Bounds are included.
bool inRoundedSquare(double u, double v, double margin, double radius);

// The colour at one sample point; u across and v down, as fractions of the side.
// `trouble`: the service runs but its reports fail, which takes the fill of its own.
RGBA at(double u, double v, bool running, bool update, bool trouble = false);

// The side x side image (the side is used as given; the tray asks for 16 to 64). Each
// pixel averages 4 x 4 samples: colour weighted by alpha, alpha as the mean.
Image Draw(int side, bool running, bool update, bool trouble = false);

// Draw's image as a PNG file with default compression; empty if encoding fails.
std::vector<std::uint8_t> PNG(int side, bool running, bool update, bool trouble = false);

}  // namespace vintrel::tray
