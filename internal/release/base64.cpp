/*
 * Converts between bytes and base64 text, three bytes to four characters, through a 24-bit number
 * per group. Encoding indexes kAlphabet with six bits at a time; decoding uses kValues, the
 * inverse table built from it at compile time, and gives up at the first character or leftover bit
 * that breaks the canonical form.
 */
#include "internal/release/base64.h"

#include <array>
#include <cstdint>

namespace vintrel::release {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> v{};
  // -1 marks a byte outside the alphabet, "=" included.
  v.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return v;
}();

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    // A lone "f" (0x66) sits in the top byte: its six high bits give 25, "Z", the next six give
    // 32, "g", and padding makes it "Zg==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Counts at most two "=" at the end. One anywhere else is looked up as a digit and refused, as
  // in "Z===".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t digits = last ? 4 - pad : 4;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::int8_t v = 0;
      if (j < digits) {
        v = kValues[static_cast<unsigned char>(text[i + j])];
        if (v < 0) return std::nullopt;
      }
      // Padding shifts in zeros, so the bytes stand in the same place in a short group. "Zh=="
      // gives 0x661000, whose low 16 bits aren't zero, and is refused below.
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(n >> 16);
    if (digits >= 3) out += static_cast<char>((n >> 8) & 0xff);
    if (digits == 4) out += static_cast<char>(n & 0xff);
    // The bits a short last group leaves over must be zero.
    if ((digits == 2 && (n & 0xffff) != 0) || (digits == 3 && (n & 0xff) != 0)) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace vintrel::release
