/*
 * Checks the PNG writer by reading its output back with a small decoder and comparing pixels.
 * decode walks the chunks, gathers the IDAT data, inflates it and undoes the row filters, with
 * be32 and paeth as helpers. The tests feed it icons from PNG, which must match Draw for the same
 * arguments, and made-up images passed straight to encodePNG. The rest cover refused sizes and the
 * decoder's own ability to fail.
 */
#include "internal/tray/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/tray/icon.h"

namespace vintrel::tray {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte is widened before its shift, so a high first byte can't overflow an int. The bytes 0,
// 0, 1, 1 give 257.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Picks the neighbour nearest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 15 the estimate is 15, the distances are 5, 5 and 0, and c is returned.
int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// What a reader of 8-bit RGBA PNG files makes of the bytes: every chunk's CRC checked,
// IHDR first and IEND last, the IDAT data inflated and every row unfiltered (all five
// filter types, so that the test does not depend on the writer's choice of filter).
struct Decoded {
  std::uint32_t width = 0, height = 0;
  Bytes rgba;
  // Types in file order, including ones decode otherwise skips.
  std::vector<std::string> chunks;
};

// Fills `out` as it goes and appends to its chunks, so pass a fresh Decoded and don't use it after
// a failure.
testing::AssertionResult decode(const Bytes& png, Decoded& out) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) {
    return testing::AssertionFailure() << "no PNG signature";
  }
  Bytes idat;
  std::size_t at = 8;
  bool ended = false;
  while (at < png.size()) {
    if (ended) return testing::AssertionFailure() << "bytes after IEND";
    // Length, type and CRC take 12 bytes even when a chunk has no data; with fewer left, the reads
    // below would run past the end.
    if (png.size() - at < 12) return testing::AssertionFailure() << "a cut chunk at " << at;
    const std::uint32_t len = be32(&png[at]);
    // Subtracting, which the check above keeps from wrapping, avoids a sum with a length taken
    // from the file.
    if (png.size() - at - 12 < len) return testing::AssertionFailure() << "a chunk past the end";
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const std::uint8_t* data = &png[at + 8];
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), &png[at + 4], len + 4);
    if (crc != be32(data + len)) return testing::AssertionFailure() << type << ": wrong CRC";
    out.chunks.push_back(type);
    if (out.chunks.size() == 1 && type != "IHDR") {
      return testing::AssertionFailure() << "the first chunk is " << type;
    }
    if (type == "IHDR") {
      if (len != 13) return testing::AssertionFailure() << "IHDR of " << len << " bytes";
      out.width = be32(data);
      out.height = be32(data + 4);
      const Bytes rest(data + 8, data + 13);
      if (rest != Bytes{8, 6, 0, 0, 0}) {
        return testing::AssertionFailure() << "not 8-bit RGBA, deflate, no interlace";
      }
    } else if (type == "IDAT") {
      // PNG may split one zlib stream over several IDAT chunks, so the pieces are joined before
      // inflating.
      idat.insert(idat.end(), data, data + len);
    } else if (type == "IEND") {
      if (len != 0) return testing::AssertionFailure() << "IEND with data";
      ended = true;
    }
    at += 12 + len;
  }
  if (!ended) return testing::AssertionFailure() << "no IEND";

  const std::size_t stride = std::size_t{out.width} * 4;
  Bytes raw((stride + 1) * out.height);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return testing::AssertionFailure() << "inflateInit";
  z.next_in = idat.data();
  z.avail_in = static_cast<uInt>(idat.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  const int r = inflate(&z, Z_FINISH);
  // Read before inflateEnd, which runs on success and failure alike. Both must be zero: output
  // space left means missing rows, input left means bytes after the stream.
  const bool whole = z.avail_out == 0 && z.avail_in == 0;
  inflateEnd(&z);
  if (r != Z_STREAM_END || !whole) {
    return testing::AssertionFailure()
           << "the image data doesn't inflate to its size (" << r << ")";
  }

  out.rgba.assign(stride * out.height, 0);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &out.rgba[y * stride];
    const std::uint8_t* up = y > 0 ? row - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // Left, above and above-left, taken from rows already unfiltered and four bytes back because
      // a pixel has four. Neighbours outside the image count as 0.
      const int a = i >= 4 ? row[i - 4] : 0, b = up ? up[i] : 0, c = (up && i >= 4) ? up[i - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4:
          pred = paeth(a, b, c);
          break;
        default:
          return testing::AssertionFailure() << "filter type " << int(filter);
      }
      // The cast keeps the sum modulo 256, as PNG's filters require: 200 + 100 gives 44.
      row[i] = static_cast<std::uint8_t>(in[i] + pred);
    }
  }
  return testing::AssertionSuccess();
}

TEST(PNG, DecodesToExactlyDrawsImage) {
  for (int side : {16, 20, 24, 32, 48, 64}) {
    for (bool running : {false, true}) {
      for (bool update : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << side << (running ? " running" : " stopped") << (update ? ", update" : ""));
        const Bytes png = PNG(side, running, update);
        Decoded d;
        ASSERT_TRUE(decode(png, d));
        EXPECT_EQ(d.chunks.front(), "IHDR");
        EXPECT_EQ(d.chunks.back(), "IEND");
        EXPECT_EQ(d.width, std::uint32_t(side));
        EXPECT_EQ(d.height, std::uint32_t(side));
        EXPECT_EQ(d.rgba, Draw(side, running, update).Pixels);
      }
    }
  }
}

TEST(PNG, EncodesAnyImageItIsGiven) {
  // Rows that differ, a width that is not square, and bytes of every value, so that a
  // swapped width and height or a row out of place shows.
  struct Case {
    std::uint32_t width, height;
  };
  // A width of 257 needs more than one byte in the header, so a wrong byte order there shows.
  for (auto c : {Case{1, 1}, Case{3, 2}, Case{2, 5}, Case{257, 3}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    Bytes rgba(std::size_t{c.width} * c.height * 4);
    // i * 7 alone repeats every 256 bytes; i / 5 shifts it, so byte 0 is 0 and byte 256 is 51.
    for (std::size_t i = 0; i < rgba.size(); ++i)
      rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    auto png = encodePNG(c.width, c.height, rgba);
    ASSERT_TRUE(png.has_value()) << png.error().text();
    Decoded d;
    ASSERT_TRUE(decode(*png, d));
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.rgba, rgba);
  }
}

TEST(PNG, RefusesSizesThatDontFit) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::size_t bytes;
  };
  // A 2 x 2 image takes 16 bytes, so 15 and 17 miss by one on either side. The last two cases can
  // pass no bytes, since the size limits are checked before the byte count.
  const Case cases[] = {
      {"no width", 0, 4, 0},
      {"no height", 4, 0, 0},
      {"too few bytes", 2, 2, 15},
      {"too many bytes", 2, 2, 17},
      {"past PNG's limit", 0x80000000u, 1, 0},
      {"too large to hold", 1 << 15, 1 << 15, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes rgba(c.bytes);
    auto png = encodePNG(c.width, c.height, rgba);
    ASSERT_FALSE(png.has_value());
    EXPECT_FALSE(png.error().text().empty());
  }
  // PNG gives an empty answer rather than a broken file when the side is no size.
  EXPECT_TRUE(PNG(0, true, false).empty());
}

TEST(PNG, ACorruptedByteIsCaughtByTheReader) {
  // The reader above is what the other tests trust: it must notice a wrong CRC.
  Bytes png = PNG(16, true, true);
  ASSERT_FALSE(png.empty());
  Decoded d;
  // The intact file has to pass first, so that the later failure can only come from the flipped
  // bit.
  ASSERT_TRUE(decode(png, d));
  // Offset 21: 8 bytes of signature, 8 of length and type, then the sixth data byte, which belongs
  // to the height.
  png[8 + 8 + 5] ^= 1;  // inside IHDR's data
  Decoded bad;
  EXPECT_FALSE(decode(png, bad));
}

}  // namespace
}  // namespace vintrel::tray
