// Walking JSON text without building it: the elements of a list and the members of an
// object, one at a time, as slices of the text. The ComfyUI reader uses it for what may
// be huge and of any shape (queue entries, history entries and their messages, output
// files), so a hostile answer of millions of elements costs no more memory than its
// text. The walk only finds where each value ends: it is meant for text the JSON reader
// has checked (a document it decoded, or a value it kept raw); on other text it gives
// slices that the JSON reader then refuses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::collect::raw {

// What a value holds, by its first byte (after white space). Missing: no value at all.
enum class Kind { Missing, Null, List, Object, String, Other };
Kind kindOf(std::string_view value);

// The index of the first byte at or after `at` that is not JSON white space.
std::size_t skipSpace(std::string_view text, std::size_t at);
// The end of the value that starts at `at` (the index just past it).
std::size_t skipValue(std::string_view text, std::size_t at);

// Calls fn(element) for each element of a list, in order, while fn returns true.
// Anything but a list has no elements. False when the list is not well formed.
template <class F>
bool forEachElement(std::string_view list, F&& fn) {
  std::size_t at = skipSpace(list, 0);
  if (at >= list.size() || list[at] != '[') return true;
  at = skipSpace(list, at + 1);
  if (at < list.size() && list[at] == ']') return true;
  while (at < list.size()) {
    std::size_t end = skipValue(list, at);
    if (!fn(list.substr(at, end - at))) return true;
    at = skipSpace(list, end);
    if (at < list.size() && list[at] == ']') return true;
    if (at >= list.size() || list[at] != ',') return false;
    at = skipSpace(list, at + 1);
  }
  return false;
}

// Calls fn(key, value) for each member of an object, in order, while fn returns true;
// `key` is the member's name as written, quotes and escapes included. Anything but an
// object has no members. False when the object is not well formed. When the walk gets
// to the end, `end` (if given) is set to the index just past the closing brace.
template <class F>
bool forEachMember(std::string_view object, F&& fn, std::size_t* end = nullptr) {
  std::size_t at = skipSpace(object, 0);
  if (at >= object.size() || object[at] != '{') return true;
  at = skipSpace(object, at + 1);
  if (at < object.size() && object[at] == '}') {
    if (end != nullptr) *end = at + 1;
    return true;
  }
  while (at < object.size() && object[at] == '"') {
    std::size_t keyEnd = skipValue(object, at);
    std::string_view key = object.substr(at, keyEnd - at);
    at = skipSpace(object, keyEnd);
    if (at >= object.size() || object[at] != ':') return false;
    at = skipSpace(object, at + 1);
    if (at >= object.size()) return false;
    std::size_t valueEnd = skipValue(object, at);
    if (!fn(key, object.substr(at, valueEnd - at))) return true;
    at = skipSpace(object, valueEnd);
    if (at < object.size() && object[at] == '}') {
      if (end != nullptr) *end = at + 1;
      return true;
    }
    if (at >= object.size() || object[at] != ',') return false;
    at = skipSpace(object, at + 1);
  }
  return false;
}

// The value of the member of `object` that the JSON reader fills a field `name` from:
// names compared without regard to case, and of several the last that isn't null.
// Empty when there is none (or `object` is no object).
std::string_view member(std::string_view object, std::string_view name);

// The element at `index` of a list; absent when there is none or it is no list.
std::optional<std::string_view> element(std::string_view list, std::size_t index);

// The number of elements of a list; 0 for anything else.
std::size_t count(std::string_view list);

// The text of a JSON string, unescaped; absent when the value is not a string.
std::optional<std::string> text(std::string_view value);

}  // namespace vintrel::collect::raw
