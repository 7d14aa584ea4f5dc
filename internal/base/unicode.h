// Unicode rules for texts that people type or paste: which characters are white space,
// and the upper case of a text, so that what a user copied from a web page compares
// equal to what the page meant.
#pragma once

#include <string>
#include <string_view>

namespace vintrel::base {

// Whether `r` has Unicode's White_Space property: ASCII tab, line feed, vertical tab,
// form feed, carriage return and space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. (Zero-width characters are not white
// space.)
bool isSpace(char32_t r);

// `s` without any white space character, wherever it stands.
std::string removeSpace(std::string_view s);

// The upper case of `r` under Unicode's full default case mapping, written to `out`
// (one to three characters: U+00DF gives "SS", U+FB03 "FFI"). Characters without an
// upper case are written as they are.
void appendUpper(std::string& out, char32_t r);

// `s` in upper case, character by character, by appendUpper. Bytes that are not valid
// UTF-8 are kept as they are.
std::string toUpper(std::string_view s);

}  // namespace vintrel::base
