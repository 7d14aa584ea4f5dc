#include "internal/tray/icon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vintrel::tray {

void PrintTo(const RGBA& c, std::ostream* os) {
  *os << "(" << int(c.R) << ", " << int(c.G) << ", " << int(c.B) << ", " << int(c.A) << ")";
}

namespace {

struct LookCase {
  bool running;
  bool update;
  RGBA fill;
};
const LookCase kLooks[] = {
    {false, false, kStoppedFill},
    {false, true, kStoppedFill},
    {true, false, kRunningFill},
    {true, true, kRunningFill},
};

std::string name(const LookCase& l) {
  return std::string(l.running ? "running" : "stopped") + (l.update ? ", update" : "");
}

TEST(RoundedSquare, BoundsAreIncludedAndCornersCut) {
  struct Case {
    double u, v, m, r;
    bool want;
  };
  const Case cases[] = {
      {0.5, 0.5, 0.04, 0.22, true},
      {0.04, 0.5, 0.04, 0.22, true},    // on the left edge
      {0.96, 0.5, 0.04, 0.22, true},    // on the right edge
      {0.5, 0.04, 0.04, 0.22, true},    // on the top edge
      {0.039, 0.5, 0.04, 0.22, false},  // just outside
      {0.5, 0.961, 0.04, 0.22, false},
      {0.04, 0.04, 0.04, 0.22, false},  // the square's corner is cut away
      {0.96, 0.96, 0.04, 0.22, false},
      // The arc of the top-left corner passes (0.26 - 0.22 / sqrt 2) = 0.10444 on the diagonal.
      {0.106, 0.106, 0.04, 0.22, true},
      {0.103, 0.103, 0.04, 0.22, false},
      {0.04, 0.27, 0.04, 0.22, true},  // the straight edge below the arc
      {0.04, 0.25, 0.04, 0.22, false},
      {0.0, 0.0, 0.0, 0.0, true},  // no margin, no rounding: the whole square
      {1.0, 1.0, 0.0, 0.0, true},
      {1.0, 1.0, 0.0, 0.5, false},  // a circle
      {0.5, 0.0, 0.0, 0.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.u << ", " << c.v << " m " << c.m << " r " << c.r);
    EXPECT_EQ(inRoundedSquare(c.u, c.v, c.m, c.r), c.want);
  }
}

TEST(At, ShapesInTheirOrder) {
  struct Case {
    const char* name;
    double u, v;
    bool running, update;
    RGBA want;
  };
  const Case cases[] = {
      {"fill, running", 0.3, 0.3, true, false, kRunningFill},
      {"fill, stopped", 0.3, 0.3, false, false, kStoppedFill},
      {"outside", 0.02, 0.5, true, false, kTransparent},
      {"bar 1", 0.22, 0.5, false, false, kBar},
      {"bar 1's far corner", 0.36, 0.78, false, false, kBar},
      {"below bar 1", 0.3, 0.7801, false, false, kStoppedFill},
      {"bar 2's top", 0.5, 0.28, true, false, kBar},
      {"above bar 2", 0.5, 0.2799, true, false, kRunningFill},
      {"bar 3", 0.7, 0.6, true, true, kBar},
      {"between the bars", 0.4, 0.6, true, false, kRunningFill},
      {"the dot's centre", 0.8, 0.2, true, true, kDot},
      {"no dot without an update", 0.8, 0.2, true, false, kRunningFill},
      {"near the dot's edge", 0.8, 0.0501, false, true, kDot},
      {"the ring", 0.8, 0.39, true, true, kTransparent},
      {"the ring's edge", 0.8, 0.42, true, true, kTransparent},
      {"past the ring", 0.8, 0.4201, true, true, kRunningFill},
      {"the ring cuts into bar 3", 0.75, 0.41, true, true, kTransparent},
      {"the same point without an update", 0.75, 0.41, true, false, kBar},
      {"the dot reaches past the rounded corner", 0.9, 0.1, false, true, kDot},
      {"that point without an update", 0.9, 0.1, false, false, kTransparent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(at(c.u, c.v, c.running, c.update), c.want);
  }
}

TEST(Draw, KnownPixels) {
  struct Case {
    const char* name;
    int side, x, y;
    // Expected in the running look and in the stopped look, with and without an update.
    RGBA running, stopped;
  };
  const Case cases[] = {
      // All 16 samples, u and v from 0.5078125 to 0.5546875, lie in bar 2.
      {"pure white in the middle of 16", 16, 8, 8, kBar, kBar},
      // One sample column of four (u = 0.0546875) lies past the margin of 0.04: alpha
      // 4 * 255 / 16 = 63.75, and the colour is the fill's exactly.
      {"the left outline of 16", 16, 0, 8, {31, 158, 137, 64}, {128, 134, 143, 64}},
      {"the top outline of 16", 16, 8, 0, {31, 158, 137, 64}, {128, 134, 143, 64}},
      {"the right outline of 16", 16, 15, 8, {31, 158, 137, 64}, {128, 134, 143, 64}},
      // Three columns of four (u from 0.0352 by 0.0078): 12 * 255 / 16 = 191.25.
      {"the left outline of 32", 32, 1, 16, {31, 158, 137, 191}, {128, 134, 143, 191}},
      {"outside the outline of 32", 32, 0, 16, kTransparent, kTransparent},
      // Bar 1 starts at u = 0.22, between the second and third sample columns of x = 3:
      // half white, half fill, at full alpha; (255 + 158) / 2 = 206.5 rounds up.
      {"bar 1's left edge in 16", 16, 3, 10, {143, 207, 196, 255}, {192, 195, 199, 255}},
      {"the corner of 16", 16, 0, 0, kTransparent, kTransparent},
      {"the corner of 64", 64, 63, 63, kTransparent, kTransparent},
      {"the lower left corner of 20", 20, 0, 19, kTransparent, kTransparent},
  };
  for (const auto& c : cases) {
    for (const auto& l : kLooks) {
      SCOPED_TRACE(std::string(c.name) + ", " + name(l));
      const Image img = Draw(c.side, l.running, l.update);
      ASSERT_EQ(img.Side, c.side);
      ASSERT_EQ(img.Pixels.size(), std::size_t(c.side) * c.side * 4);
      EXPECT_EQ(img.pixel(c.x, c.y), l.running ? c.running : c.stopped);
    }
  }
}

TEST(Draw, TheDotAndItsGapRing) {
  for (int side : {16, 20, 32, 64}) {
    for (const auto& l : kLooks) {
      SCOPED_TRACE(std::to_string(side) + ", " + name(l));
      const Image img = Draw(side, l.running, l.update);
      // The pixel holding the dot's centre.
      const int cx = int(0.8 * side), cy = int(0.2 * side);
      EXPECT_EQ(img.pixel(cx, cy), l.update ? kDot : l.fill);
      // Every pixel whose samples all lie in the ring, or all in the dot: the sample
      // points of a pixel are at most (0.375 * sqrt 2) / side from its centre. Without
      // an update only the part towards the middle is looked at, since the dot's area
      // reaches past the rounded corner; there the area is inside the square.
      const double reach = 0.375 * std::sqrt(2.0) / side;
      int ring = 0, dot = 0;
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          const double u = (x + 0.5) / side, v = (y + 0.5) / side;
          const double d = std::hypot(u - 0.8, v - 0.2);
          const bool inward = u < 0.8 && v > 0.2;
          const RGBA p = img.pixel(x, y);
          if (d - reach > 0.15 + 1e-9 && d + reach < 0.22 - 1e-9) {
            ++ring;
            if (l.update) {
              EXPECT_EQ(p, kTransparent) << x << ", " << y;
            } else if (inward) {
              // The fill, white or a mix where bar 3's top crosses it: opaque.
              EXPECT_EQ(p.A, 255) << x << ", " << y;
            }
          } else if (d + reach < 0.15 - 1e-9) {
            ++dot;
            if (l.update) {
              EXPECT_EQ(p, kDot) << x << ", " << y;
            } else if (inward) {
              EXPECT_EQ(p, l.fill) << x << ", " << y;
            }
          }
        }
      }
      // The ring is 0.07 wide: whole pixels in it from 32 pixels up.
      if (side >= 32) {
        EXPECT_GT(ring, 0);
      }
      EXPECT_GT(dot, 0);
    }
  }
}

TEST(Draw, TransparentPixelsHoldNoColour) {
  for (const auto& l : kLooks) {
    SCOPED_TRACE(name(l));
    const Image img = Draw(20, l.running, l.update);
    int transparent = 0;
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 20; ++x) {
        const RGBA p = img.pixel(x, y);
        if (p.A == 0) {
          ++transparent;
          EXPECT_EQ(p, kTransparent) << x << ", " << y;
        }
      }
    }
    EXPECT_GT(transparent, 0);
  }
}

// The trouble look: the running look's shapes, bars and dot in the trouble fill.
TEST(Draw, TheTroubleLook) {
  struct Case {
    const char* name;
    int side, x, y;
    bool update;
    RGBA want;
  } cases[] = {
      {"the fill left of the bars", 16, 2, 8, false, {204, 62, 49, 255}},
      {"the left outline of 16: the fill exactly", 16, 0, 8, false, {204, 62, 49, 64}},
      {"bar 2 stays white", 16, 8, 8, false, {255, 255, 255, 255}},
      {"bar 1's left edge: half white, half fill", 16, 3, 10, false, {230, 159, 152, 255}},
      {"the corner", 16, 0, 0, false, {0, 0, 0, 0}},
      {"the dot with an update", 32, 25, 6, true, {242, 155, 28, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Draw(c.side, true, c.update, true).pixel(c.x, c.y), c.want);
  }
  EXPECT_NE(Draw(16, true, false, true), Draw(16, true, false));
  EXPECT_NE(Draw(16, true, true, true), Draw(16, true, false, true));
  EXPECT_FALSE(PNG(16, true, false, true).empty());
}

TEST(Draw, TheFourLooksDiffer) {
  const Image a = Draw(16, false, false), b = Draw(16, false, true), c = Draw(16, true, false),
              d = Draw(16, true, true);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(c, d);
  EXPECT_NE(b, d);
}

}  // namespace
}  // namespace vintrel::tray
