// Walking a value kept raw by the JSON reader (base::json::Raw) without building it:
// the elements of a list, one at a time, as slices of the raw text. A raw value is
// compact JSON that the reader has already checked and written again, so the walk only
// needs to find where each element ends. The ComfyUI reader uses it for the lists whose
// elements may have any shape (queue entries, history messages, output files), so a
// hostile list of millions of elements costs no more memory than its text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::collect::raw {

// What a raw text holds, by its first byte. Missing: the member was not in the answer.
enum class Kind { Missing, Null, List, Object, String, Other };
Kind kindOf(std::string_view raw);

// The end of the value that starts at `at` (the index just past it).
std::size_t skipValue(std::string_view raw, std::size_t at);

// Calls fn(element) for each element of a raw list, in order, while fn returns true.
// Anything but a list has no elements.
template <class F>
void forEachElement(std::string_view list, F&& fn) {
  if (kindOf(list) != Kind::List) return;
  std::size_t at = 1;
  if (at < list.size() && list[at] == ']') return;
  while (at < list.size()) {
    std::size_t end = skipValue(list, at);
    if (!fn(list.substr(at, end - at))) return;
    if (end >= list.size() || list[end] != ',') return;
    at = end + 1;
  }
}

// The element at `index` of a raw list; absent when there is none or it is no list.
std::optional<std::string_view> element(std::string_view list, std::size_t index);

// The number of elements of a raw list; 0 for anything else.
std::size_t count(std::string_view list);

// The text of a raw JSON string, unescaped; absent when the value is not a string.
std::optional<std::string> text(std::string_view raw);

}  // namespace vintrel::collect::raw
