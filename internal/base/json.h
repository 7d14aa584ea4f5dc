// JSON as the agent speaks it. Writing: members in declared order, absent optional
// values as null, <, > and & (and U+2028, U+2029) escaped, invalid UTF-8 as U+FFFD,
// numbers in their shortest round-trip form. Reading is lenient: unknown members are
// ignored, names match without regard to case (an exact match preferred), a missing
// or null member leaves the field as it was, and a value of the wrong type fails the
// whole read.
//
// A record takes part by declaring its members, in order, with a static member
//   static void jsonFields(auto& self, auto&& field) {
//     field("dashboard", self.dashboard);
//     field("token", self.token);
//   }
// which is called with a const record when writing and a mutable one when reading.
// The names are string literals (error texts keep them).
//
// Field types: bool; any integer type (a fraction, an exponent or a value out of the
// type's range fails, and so does a negative value for an unsigned type); double;
// std::string; std::optional<T>; std::vector<T>; std::map<std::string, T>; Raw;
// and records as above.
//
// Reading in detail: when a document names one field several times, each value is
// read in document order, so the last one wins (a later object fills a record
// further; a later list replaces). Null leaves every kind of target as it was, a
// present optional included; only a Raw takes it, as the text "null". A list replaces
// the vector's contents; an object adds to a map and replaces the entries it names;
// an object fills a record (or the optional's record, made when absent) member by
// member. Invalid UTF-8 and unpaired surrogate escapes in strings read as U+FFFD.
// Documents nested more than 512 levels deep are refused. Error texts say what was
// wrong and where: "invalid JSON: syntax error at byte 5", "unexpected end of JSON",
// "\"gpus[1].name\" should be text, not a number".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::base::json {

// A value kept as JSON text, to be read again later (for example with decode). Read
// from a document, it is the value written again compactly (strings escaped anew,
// numbers as the document wrote them); written, it must be JSON (empty stands for
// null) and is checked and re-written in the style of its document.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

enum class Style {
  Compact,   // no white space at all
  Indented,  // two spaces per level, "key": value, one member per line
};

// Appends `s` as a JSON string (quotes included) with the escaping rules above.
void appendString(std::string& out, std::string_view s);
// Appends a number in its shortest round-trip form: no fraction part for whole
// numbers, exponent form only below 1e-6 or from 1e21 in magnitude. NaN and the
// infinities are an error.
[[nodiscard]] Result<void> appendNumber(std::string& out, double v);

template <class T>
[[nodiscard]] Result<std::string> encode(const T& value, Style style = Style::Compact);

// Reads exactly one JSON value (white space around it allowed) into `out`. On an
// error `out` may be partly filled; callers that care start from an empty value.
template <class T>
[[nodiscard]] Result<void> decode(std::string_view text, T& out);

}  // namespace vintrel::base::json

#include "internal/base/json_impl.h"
