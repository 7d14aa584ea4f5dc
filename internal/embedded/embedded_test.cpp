/*
 * Checks that the program carries the very file the build was given, and that unpack takes intact
 * gzip streams and refuses broken ones. When kExpected names a file, the Embedded tests read it
 * from disk and hold it against Tray() and carried(); otherwise they expect both to be empty. The
 * Unpack test needs no payload: sample makes the data, gzip compresses it through zlib, and cases
 * such as a cut or a changed byte are made from that one good stream.
 */
#include "internal/embedded/embedded.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vintrel::embedded {
namespace {

// The file the build put inside this program, or empty when it carries none.
constexpr const char* kExpected = VINTREL_EXPECTED_PAYLOAD;

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Embedded, TrayIsTheFileTheBuildCarries) {
  std::span<const std::byte> tray = Tray();
  if (std::string(kExpected).empty()) {
    EXPECT_TRUE(tray.empty()) << "a build without a payload carries " << tray.size() << " bytes";
    return;
  }
  std::vector<char> want = readFile(kExpected);
  // An unreadable file comes back from readFile as empty, and Tray() turns a failed unpack into
  // empty too, so without this check the two could match.
  ASSERT_FALSE(want.empty()) << "couldn't read " << kExpected;
  ASSERT_EQ(tray.size(), want.size());
  EXPECT_EQ(std::memcmp(tray.data(), want.data(), want.size()), 0);
  // Read back in place each time, not copied: the same bytes at the same address.
  EXPECT_EQ(Tray().data(), tray.data());
}

std::vector<std::byte> gzip(const std::vector<std::byte>& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Sized from deflateBound, so that the single deflate call with Z_FINISH can reach the end of
  // the stream.
  std::vector<std::byte> out(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Bytes like an executable's: runs of zeros among varied bytes.
std::vector<std::byte> sample(size_t n) {
  std::vector<std::byte> v(n);
  std::uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    // Bytes 0 to 4095 are zero, 4096 to 12287 varied, then zeros again from 12288. The top byte of
    // x is used because the low bits of such a generator repeat quickly.
    v[i] = (i / 4096) % 3 == 0 ? std::byte{0} : std::byte(x >> 24);
  }
  return v;
}

TEST(Unpack, WholeStreamsOnly) {
  const std::vector<std::byte> data = sample(300000);
  const std::vector<std::byte> good = gzip(data);
  struct Case {
    std::string name;
    std::vector<std::byte> in;
    bool ok;
  } cases[] = {
      {"whole", good, true},
      {"empty file", gzip({}), true},
      {"cut short", std::vector<std::byte>(good.begin(), good.end() - 9), false},
      {"cut in the middle", std::vector<std::byte>(good.begin(), good.begin() + good.size() / 2),
       false},
      {"bytes after the end",
       [&] {
         // The four zeros are now read as the trailer's size, so unpack makes room for one byte
         // and inflate can't finish.
         auto v = good;
         v.insert(v.end(), 4, std::byte{0});
         return v;
       }(),
       false},
      {"a size one short",
       [&] {
         auto v = good;
         // 300000 is 0x493E0, so the trailer's lowest byte goes from 0xE0 to 0xDF without a borrow
         // and the size reads 299999. Another sample length could need a borrow.
         v[v.size() - 4] = std::byte(std::to_integer<int>(v[v.size() - 4]) - 1);
         return v;
       }(),
       false},
      {"a size one long",
       [&] {
         auto v = good;
         v[v.size() - 4] = std::byte(std::to_integer<int>(v[v.size() - 4]) + 1);
         return v;
       }(),
       false},
      {"a damaged byte",
       [&] {
         auto v = good;
         // XOR with a value other than zero is certain to change the byte.
         v[v.size() / 2] ^= std::byte{0x55};
         return v;
       }(),
       false},
      {"not gzip", sample(1000), false},
      {"too short for gzip", std::vector<std::byte>(10, std::byte{0x1f}), false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unpack(c.in);
    if (!c.ok) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.name == "whole" ? data : std::vector<std::byte>{});
  }
}

TEST(Embedded, CarriedCompressed) {
  if (std::string(kExpected).empty()) {
    EXPECT_TRUE(carried().empty());
    return;
  }
  std::vector<char> want = readFile(kExpected);
  // Shows that carried() gives the compressed form; it holds only for a payload that gzip makes
  // smaller.
  EXPECT_LT(carried().size(), want.size());
  auto r = unpack(carried());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), want.size());
}

}  // namespace
}  // namespace vintrel::embedded
