#include "internal/collect/raw_json.h"

#include <array>
#include <cstring>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace vintrel::collect::raw {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just past the string whose opening quote is at `at`. A quote ends the
// string unless an odd number of backslashes stands right before it.
std::size_t skipString(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (i < text.size()) {
    const void* q = std::memchr(text.data() + i, '"', text.size() - i);
    if (q == nullptr) break;
    std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
  return text.size();
}

// What a byte means to a walk through a list or object.
enum Class : unsigned char { Plain, Quote, Backslash, Open, Close };
constexpr std::array<Class, 256> kClass = [] {
  std::array<Class, 256> t{};
  t['"'] = Quote;
  t['\\'] = Backslash;
  t['['] = t['{'] = Open;
  t[']'] = t['}'] = Close;
  return t;
}();

}  // namespace

Kind kindOf(std::string_view value) {
  std::size_t at = skipSpace(value, 0);
  if (at >= value.size()) return Kind::Missing;
  switch (value[at]) {
    case 'n':
      return Kind::Null;
    case '[':
      return Kind::List;
    case '{':
      return Kind::Object;
    case '"':
      return Kind::String;
    default:
      return Kind::Other;
  }
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  char c = text[at];
  if (c == '"') return skipString(text, at);
  if (c == '[' || c == '{') {
    // Brackets count only outside strings.
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
      switch (kClass[static_cast<unsigned char>(text[i])]) {
        case Quote:
          i = skipString(text, i);
          continue;
        case Open:
          ++depth;
          break;
        case Close:
          if (--depth == 0) return i + 1;
          break;
        default:
          break;
      }
      ++i;
    }
    return text.size();
  }
  // A number, true, false or null: up to the next separator or white space. Always at
  // least one byte, so that a walk moves on.
  std::size_t i = at + 1;
  while (i < text.size() && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
         !isSpace(text[i])) {
    ++i;
  }
  return i;
}

std::string_view member(std::string_view object, std::string_view name) {
  std::string_view found;
  forEachMember(object, [&](std::string_view key, std::string_view value) {
    if (kindOf(value) == Kind::Null) return true;
    if (auto k = text(key); k && base::equalFoldASCII(*k, name)) found = value;
    return true;
  });
  return found;
}

std::optional<std::string_view> element(std::string_view list, std::size_t index) {
  std::optional<std::string_view> found;
  std::size_t i = 0;
  forEachElement(list, [&](std::string_view e) {
    if (i++ == index) {
      found = e;
      return false;
    }
    return true;
  });
  return found;
}

std::size_t count(std::string_view list) {
  std::size_t n = 0;
  forEachElement(list, [&](std::string_view) {
    ++n;
    return true;
  });
  return n;
}

std::optional<std::string> text(std::string_view value) {
  if (kindOf(value) != Kind::String) return std::nullopt;
  std::size_t at = skipSpace(value, 0);
  std::size_t end = skipValue(value, at);
  std::string_view token = value.substr(at, end - at);
  // Most texts (prompt ids, message types) have no escape, nor anything to check.
  if (token.size() >= 2 && token.back() == '"' &&
      token.find_first_of("\\\"", 1) == token.size() - 1) {
    bool plain = true;
    for (char c : token)
      plain =
          plain && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
    if (plain) return std::string(token.substr(1, token.size() - 2));
  }
  std::string out;
  if (!base::json::decode(token, out)) return std::nullopt;
  return out;
}

}  // namespace vintrel::collect::raw
