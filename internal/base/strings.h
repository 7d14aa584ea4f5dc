// Small text helpers the agent keeps needing: trimming, ASCII case, joining, cutting,
// and quoting a value the way error messages show it. Texts are UTF-8; helpers that
// speak of ASCII leave every other byte alone.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/quote.h"

namespace vintrel::base {

// `s` without the white space at both ends: ASCII space, tab, line feed, vertical
// tab, form feed, carriage return, and the Unicode spaces (U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

// `s` without every trailing byte that appears in `chars` (so trimRight(s, "/")
// drops all trailing slashes). `chars` is a set of ASCII bytes.
std::string_view trimRight(std::string_view s, std::string_view chars);

// Only A-Z change; every other byte is kept.
std::string toLowerASCII(std::string_view s);

// Whether `a` and `b` are equal when A-Z and a-z count as the same letter.
bool equalFoldASCII(std::string_view a, std::string_view b);

std::string join(std::span<const std::string> parts, std::string_view sep);

// The first `n` bytes of `s` (all of it when shorter). Counts bytes, so it may split a
// multi-byte character.
std::string_view cutBytes(std::string_view s, std::size_t n);

}  // namespace vintrel::base
