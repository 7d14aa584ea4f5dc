#include "internal/collect/raw_json.h"

#include "internal/base/json.h"

namespace vintrel::collect::raw {

Kind kindOf(std::string_view raw) {
  if (raw.empty()) return Kind::Missing;
  switch (raw.front()) {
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

namespace {

// The index just past the string whose opening quote is at `at`.
std::size_t skipString(std::string_view raw, std::size_t at) {
  for (std::size_t i = at + 1; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      ++i;
    } else if (raw[i] == '"') {
      return i + 1;
    }
  }
  return raw.size();
}

}  // namespace

std::size_t skipValue(std::string_view raw, std::size_t at) {
  if (at >= raw.size()) return raw.size();
  char c = raw[at];
  if (c == '"') return skipString(raw, at);
  if (c == '[' || c == '{') {
    // Raw text holds no white space, and brackets count only outside strings.
    std::size_t depth = 0;
    for (std::size_t i = at; i < raw.size();) {
      char b = raw[i];
      if (b == '"') {
        i = skipString(raw, i);
        continue;
      }
      if (b == '[' || b == '{') {
        ++depth;
      } else if (b == ']' || b == '}') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return raw.size();
  }
  // A number, true, false or null: up to the next separator.
  std::size_t end = raw.find_first_of(",]}", at);
  return end == std::string_view::npos ? raw.size() : end;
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

std::optional<std::string> text(std::string_view raw) {
  if (kindOf(raw) != Kind::String || raw.size() < 2) return std::nullopt;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  // Most texts (prompt ids, message types) have no escape at all.
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  std::string out;
  if (!base::json::decode(raw, out)) return std::nullopt;
  return out;
}

}  // namespace vintrel::collect::raw
