/*
 * Draws a square tray icon and encodes it as PNG. Shapes are given in fractions of the side, with
 * (0, 0) at the top left, so one geometry fits all sizes. PNG calls Draw, which asks at() for the
 * colour of 16 points in each pixel and blends them.
 */
#include "internal/tray/icon.h"

#include <algorithm>
#include <cmath>

#include "internal/tray/png.h"

namespace vintrel::tray {

namespace {

constexpr double kMargin = 0.04;
constexpr double kCorner = 0.22;
constexpr double kDotU = 0.8, kDotV = 0.2;
constexpr double kDotRadius = 0.15;
// Between 0.15 and 0.22 from its centre the dot has a transparent ring that sets it apart from the
// square.
constexpr double kGapRadius = 0.22;

struct Box {
  double u0, u1, v0, v1;
  bool holds(double u, double v) const { return u >= u0 && u <= u1 && v >= v0 && v <= v1; }
};
constexpr Box kBars[] = {
    {0.22, 0.36, 0.5, 0.78},
    {0.43, 0.57, 0.28, 0.78},
    {0.64, 0.78, 0.4, 0.78},
};

double distance(double du, double dv) { return std::sqrt(du * du + dv * dv); }

std::uint8_t rounded(double x) {
  return static_cast<std::uint8_t>(std::clamp(std::round(x), 0.0, 255.0));
}

}  // namespace

RGBA Image::pixel(int x, int y) const {
  const std::size_t i = (static_cast<std::size_t>(y) * Side + x) * 4;
  return RGBA{Pixels[i], Pixels[i + 1], Pixels[i + 2], Pixels[i + 3]};
}

bool inRoundedSquare(double u, double v, double m, double r) {
  if (u < m || u > 1 - m || v < m || v > 1 - m) return false;
  const double lo = m + r, hi = 1 - m - r;
  // The nearest point of an inner square, 0.26 to 0.74 for margin 0.04 and radius 0.22. Along a
  // straight side only one axis differs; in a corner both do, which rounds it.
  const double cu = std::clamp(u, lo, hi), cv = std::clamp(v, lo, hi);
  return distance(u - cu, v - cv) <= r;
}

RGBA at(double u, double v, bool running, bool update, bool trouble) {
  // The order is the layering: the dot and its ring cover the bars and the fill.
  if (update) {
    const double d = distance(u - kDotU, v - kDotV);
    if (d <= kDotRadius) return kDot;
    if (d <= kGapRadius) return kTransparent;
  }
  if (!inRoundedSquare(u, v, kMargin, kCorner)) return kTransparent;
  for (const Box& b : kBars) {
    if (b.holds(u, v)) return kBar;
  }
  // Trouble hides whether the agent is running.
  if (trouble) return kTroubleFill;
  return running ? kRunningFill : kStoppedFill;
}

Image Draw(int side, bool running, bool update, bool trouble) {
  Image img;
  if (side <= 0) return img;
  img.Side = side;
  img.Pixels.assign(static_cast<std::size_t>(side) * side * 4, 0);
  const double n = side;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      double r = 0, g = 0, b = 0, w = 0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          const RGBA c =
              at((x + (i + 0.5) * 0.25) / n, (y + (j + 0.5) * 0.25) / n, running, update, trouble);
          const double cw = c.A / 255.0;
          // Weighting by alpha keeps transparent samples from tinting the edges.
          r += c.R * cw;
          g += c.G * cw;
          b += c.B * cw;
          w += cw;
        }
      }
      if (w == 0) continue;  // every sample transparent: stays (0, 0, 0, 0)
      const std::size_t p = (static_cast<std::size_t>(y) * side + x) * 4;
      img.Pixels[p] = rounded(r / w);
      img.Pixels[p + 1] = rounded(g / w);
      img.Pixels[p + 2] = rounded(b / w);
      // Eight opaque samples of 16 give 127.5, rounded to 128.
      img.Pixels[p + 3] = rounded(w * 255 / 16);
    }
  }
  return img;
}

std::vector<std::uint8_t> PNG(int side, bool running, bool update, bool trouble) {
  const Image img = Draw(side, running, update, trouble);
  auto png = encodePNG(static_cast<std::uint32_t>(img.Side), static_cast<std::uint32_t>(img.Side),
                       img.Pixels);
  // A failed encoding gives an empty result.
  if (!png) return {};
  return std::move(*png);
}

}  // namespace vintrel::tray
