#include "internal/release/peversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vintrel::release {
namespace {

// Small images built by hand, laid out as windres and the linker lay them out.
struct Writer {
  std::string b;
  void u16(std::uint16_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xffff));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void wide(std::u16string_view s) {
    for (char16_t c : s) u16(c);
    u16(0);
  }
  void pad4() {
    while (b.size() % 4 != 0) b += '\0';
  }
  void put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
};

// A version block: header, key, padding, value bytes, padding, children.
std::string versionBlock(std::u16string_view key, std::uint16_t type, std::string_view value,
                         std::uint16_t valueLength, const std::vector<std::string>& children) {
  Writer w;
  w.u16(0);
  w.u16(valueLength);
  w.u16(type);
  w.wide(key);
  w.pad4();
  w.b += value;
  for (const std::string& c : children) {
    w.pad4();
    w.b += c;
  }
  w.b[0] = static_cast<char>(w.b.size() & 0xff);
  w.b[1] = static_cast<char>(w.b.size() >> 8);
  return w.b;
}

std::string stringEntry(std::u16string_view key, std::u16string_view text) {
  Writer v;
  v.wide(text);
  return versionBlock(key, 1, v.b, static_cast<std::uint16_t>(text.size() + 1), {});
}

std::string versionResource(const std::vector<std::string>& strings) {
  std::string fixed(52, '\0');
  fixed[0] = '\xbd', fixed[1] = '\x04', fixed[2] = '\xef', fixed[3] = '\xfe';  // signature
  std::string table = versionBlock(u"040904b0", 1, "", 0, strings);
  std::string info = versionBlock(u"StringFileInfo", 1, "", 0, {table});
  std::string vars = versionBlock(u"VarFileInfo", 1, "", 0, {});
  return versionBlock(u"VS_VERSION_INFO", 0, fixed, 52, {vars, info});
}

// A PE32+ image with one section at address 0x1000 holding a resource tree of one
// RT_VERSION resource.
std::string image(const std::string& version, std::uint16_t magic = 0x20b) {
  const std::uint32_t sectionVA = 0x1000;
  Writer r;
  // Three levels, one entry each: type 16, name 1, language 1033, then the data entry.
  auto dir = [&](std::uint32_t id, std::uint32_t offset) {
    r.u32(0), r.u32(0), r.u16(0), r.u16(0), r.u16(0), r.u16(1);
    r.u32(id), r.u32(offset);
  };
  dir(16, 0x80000000u | 24);
  dir(1, 0x80000000u | 48);
  dir(1033, 72);
  r.u32(sectionVA + 88), r.u32(static_cast<std::uint32_t>(version.size())), r.u32(0), r.u32(0);
  r.b.resize(88, '\0');
  r.b += version;

  Writer f;
  f.b = "MZ";
  f.b.resize(0x3c, '\0');
  f.u32(0x80);
  f.b.resize(0x80, '\0');
  f.b += std::string("PE\0\0", 4);
  const std::uint16_t optSize = magic == 0x20b ? 240 : 224;
  f.u16(0x8664), f.u16(1), f.u32(0), f.u32(0), f.u32(0), f.u16(optSize), f.u16(0x22);
  const std::size_t opt = f.b.size();
  f.u16(magic);
  f.b.resize(opt + optSize, '\0');
  const std::size_t dirs = opt + (magic == 0x20b ? 112 : 96);
  f.put32(dirs - 4, 16);
  f.put32(dirs + 16, sectionVA);
  f.put32(dirs + 20, static_cast<std::uint32_t>(r.b.size()));
  const std::uint32_t raw = 0x200;
  f.b += std::string(".rsrc\0\0\0", 8);
  f.u32(static_cast<std::uint32_t>(r.b.size())), f.u32(sectionVA);
  f.u32(static_cast<std::uint32_t>(r.b.size())), f.u32(raw);
  f.b.resize(raw, '\0');
  f.b += r.b;
  return f.b;
}

TEST(ProductVersion, ReadsTheStringTable) {
  struct Case {
    const char* what;
    std::string image;
    std::optional<std::string> want;
  };
  const std::string plain = versionResource(
      {stringEntry(u"FileVersion", u"9.9.9"), stringEntry(u"ProductVersion", u"0.4.0-rc.1")});
  const Case cases[] = {
      {"PE32+", image(plain), "0.4.0-rc.1"},
      {"PE32", image(plain, 0x10b), "0.4.0-rc.1"},
      {"only ProductVersion", image(versionResource({stringEntry(u"ProductVersion", u"0.3.0")})),
       "0.3.0"},
      {"not Latin", image(versionResource({stringEntry(u"ProductVersion", u"1.0.0-\u00e9\u4e2d")})),
       "1.0.0-\u00e9\u4e2d"},
      {"no ProductVersion", image(versionResource({stringEntry(u"FileVersion", u"0.4.0")})),
       std::nullopt},
      {"no string table", image(versionResource({})), std::nullopt},
      {"another magic", image(plain, 0x107), std::nullopt},
      {"not a version resource", image(stringEntry(u"ProductVersion", u"0.4.0")), std::nullopt},
      {"no MZ", "ZM" + image(plain).substr(2), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProductVersion(c.image), c.want);
  }
}

// Every cut of a good image, and every word of it made hostile, is read without leaving
// the bytes (the sanitizers watch) and never invents a version.
TEST(ProductVersion, CutAndHostileImages) {
  const std::string good = image(versionResource({stringEntry(u"ProductVersion", u"0.4.0")}));
  ASSERT_EQ(ProductVersion(good), "0.4.0");
  for (std::size_t n = 0; n < good.size(); ++n) {
    // A copy of exactly n bytes, so reading past it is a fault the sanitizer sees.
    std::vector<char> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    auto v = ProductVersion(std::string_view(cut.data(), cut.size()));
    // The text ends the resource, so a cut in it may shorten it but no other value
    // appears.
    if (v) {
      EXPECT_EQ(std::string("0.4.0").rfind(*v, 0), 0u) << n;
    }
  }
  const std::uint32_t hostile[] = {0xffffffffu, 0x7fffffffu, 0x80000000u, 0xfffffff0u, 0};
  for (std::size_t at = 0; at + 4 <= good.size(); at += 2) {
    for (std::uint32_t h : hostile) {
      Writer w{good};
      w.put32(at, h);
      std::vector<char> bytes(w.b.begin(), w.b.end());
      auto v = ProductVersion(std::string_view(bytes.data(), bytes.size()));
      if (v && *v != "0.4.0") {
        // Only a change inside the text itself changes the text.
        EXPECT_GE(at + 4, good.size() - 16) << at;
      }
    }
  }
}

}  // namespace
}  // namespace vintrel::release
