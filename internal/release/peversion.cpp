#include "internal/release/peversion.h"

#include <cstdint>

#include "internal/base/utf.h"

namespace vintrel::release {

namespace {

constexpr std::uint32_t kVersionType = 16;  // RT_VERSION
constexpr std::size_t kMaxSections = 96;    // what the loader accepts

// Little-endian reads that fail instead of running past the end.
struct Bytes {
  std::string_view b;

  bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
  std::optional<std::uint16_t> u16(std::size_t at) const {
    if (!has(at, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
  }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    auto lo = u16(at);
    auto hi = u16(at + 2);
    if (!lo || !hi) return std::nullopt;
    return static_cast<std::uint32_t>(*lo) | static_cast<std::uint32_t>(*hi) << 16;
  }
};

struct Section {
  std::uint32_t va, rawSize, rawOffset;
};

// The file offset of `size` bytes at the address `rva`, when one section holds them all.
std::optional<std::size_t> fileOffset(const Bytes& f, const std::string_view sections,
                                      std::size_t count, std::uint32_t rva, std::uint32_t size) {
  Bytes s{sections};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * 40;
    auto va = s.u32(at + 12), rawSize = s.u32(at + 16), rawOffset = s.u32(at + 20);
    if (!va || !rawSize || !rawOffset) return std::nullopt;
    if (rva < *va) continue;
    const std::uint64_t in = rva - *va;
    if (in + size > *rawSize) continue;
    const std::uint64_t off = *rawOffset + in;
    if (off + size > f.b.size()) return std::nullopt;
    return static_cast<std::size_t>(off);
  }
  return std::nullopt;
}

// The first entry of the resource directory at `dir` (an offset into `res`) whose id is
// `id`, or simply the first entry when `id` is absent; the entry's offset word.
std::optional<std::uint32_t> entry(const Bytes& res, std::size_t dir,
                                   std::optional<std::uint32_t> id) {
  auto named = res.u16(dir + 12), ids = res.u16(dir + 14);
  if (!named || !ids) return std::nullopt;
  const std::size_t n = std::size_t{*named} + *ids;
  for (std::size_t i = 0; i < n; ++i) {
    auto name = res.u32(dir + 16 + i * 8), data = res.u32(dir + 20 + i * 8);
    if (!name || !data) return std::nullopt;
    if (!id || *name == *id) return *data;
  }
  return std::nullopt;
}

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One block of a version resource: its key, where its value starts and where it ends.
struct Block {
  std::u16string key;
  std::size_t value;  // offset of the value (after the key and its padding)
  std::size_t valueLength;
  std::size_t end;
};

// The block at `at`, which must end by `limit`.
std::optional<Block> block(const Bytes& v, std::size_t at, std::size_t limit) {
  auto length = v.u16(at), valueLength = v.u16(at + 2);
  if (!length || !valueLength || *length < 6 || at + *length > limit) return std::nullopt;
  Block b;
  b.end = at + *length;
  std::size_t p = at + 6;
  for (;;) {
    if (p + 2 > b.end) return std::nullopt;
    char16_t c = *v.u16(p);
    p += 2;
    if (c == 0) break;
    b.key += c;
  }
  b.value = align4(p);
  b.valueLength = *valueLength;
  if (b.value > b.end) b.value = b.end;
  return b;
}

// The children of a block: from `from` to the block's end, each aligned on four bytes.
template <class Fn>
std::optional<std::string> eachChild(const Bytes& v, std::size_t from, std::size_t end, Fn fn) {
  for (std::size_t at = align4(from); at + 6 <= end;) {
    auto child = block(v, at, end);
    if (!child) return std::nullopt;
    if (auto found = fn(*child)) return found;
    const std::size_t next = align4(child->end);
    if (next <= at) return std::nullopt;
    at = next;
  }
  return std::nullopt;
}

std::optional<std::string> productVersion(const Bytes& v) {
  auto root = block(v, 0, v.b.size());
  if (!root || root->key != u"VS_VERSION_INFO") return std::nullopt;
  // The fixed part comes first; the string and variable parts follow it.
  const std::size_t children = root->value + root->valueLength;
  if (children > root->end) return std::nullopt;
  return eachChild(v, children, root->end, [&](const Block& info) -> std::optional<std::string> {
    if (info.key != u"StringFileInfo") return std::nullopt;
    return eachChild(v, info.value, info.end, [&](const Block& table) {
      return eachChild(v, table.value, table.end,
                       [&](const Block& s) -> std::optional<std::string> {
                         if (s.key != u"ProductVersion") return std::nullopt;
                         std::u16string text;
                         for (std::size_t p = s.value; p + 2 <= s.end; p += 2) {
                           char16_t c = *v.u16(p);
                           if (c == 0) break;
                           text += c;
                         }
                         return base::utf16To8(text);
                       });
    });
  });
}

}  // namespace

std::optional<std::string> ProductVersion(std::string_view image) {
  const Bytes f{image};
  if (image.substr(0, 2) != "MZ") return std::nullopt;
  auto peAt = f.u32(0x3c);
  if (!peAt || !f.has(*peAt, 24) || image.substr(*peAt, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  const std::size_t coff = *peAt + 4;
  auto sectionCount = f.u16(coff + 2), optionalSize = f.u16(coff + 16);
  const std::size_t opt = coff + 20;
  auto magic = f.u16(opt);
  if (!sectionCount || !optionalSize || !magic || *sectionCount > kMaxSections) {
    return std::nullopt;
  }
  std::size_t dirs = 0;
  if (*magic == 0x10b) {
    dirs = 96;
  } else if (*magic == 0x20b) {
    dirs = 112;
  } else {
    return std::nullopt;
  }
  auto dirCount = f.u32(opt + dirs - 4);
  if (!dirCount || *dirCount < 3 || dirs + 3 * 8 > *optionalSize) return std::nullopt;
  auto resRVA = f.u32(opt + dirs + 16), resSize = f.u32(opt + dirs + 20);
  if (!resRVA || !resSize || *resSize == 0) return std::nullopt;
  const std::size_t sectionsAt = opt + *optionalSize;
  if (!f.has(sectionsAt, std::size_t{*sectionCount} * 40)) return std::nullopt;
  const std::string_view sections = image.substr(sectionsAt, std::size_t{*sectionCount} * 40);

  auto resAt = fileOffset(f, sections, *sectionCount, *resRVA, *resSize);
  if (!resAt) return std::nullopt;
  const Bytes res{image.substr(*resAt, *resSize)};
  // Type, then name, then language; the name and language levels take their first entry.
  constexpr std::uint32_t kSubdirectory = 0x80000000u;
  auto type = entry(res, 0, kVersionType);
  if (!type || (*type & kSubdirectory) == 0) return std::nullopt;
  auto name = entry(res, *type & ~kSubdirectory, std::nullopt);
  if (!name || (*name & kSubdirectory) == 0) return std::nullopt;
  auto language = entry(res, *name & ~kSubdirectory, std::nullopt);
  if (!language || (*language & kSubdirectory) != 0) return std::nullopt;
  auto dataRVA = res.u32(*language), dataSize = res.u32(*language + 4);
  if (!dataRVA || !dataSize) return std::nullopt;
  auto dataAt = fileOffset(f, sections, *sectionCount, *dataRVA, *dataSize);
  if (!dataAt) return std::nullopt;
  return productVersion(Bytes{image.substr(*dataAt, *dataSize)});
}

}  // namespace vintrel::release
