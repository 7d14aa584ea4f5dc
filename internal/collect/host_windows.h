// The registry reads of the host reader, for its Windows tests.
#pragma once

#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::collect {

// The string values `names` of `root`\`subkey`, opened with KEY_QUERY_VALUE in the
// native view: each the text of a REG_SZ or REG_EXPAND_SZ value (as stored, up to its
// first zero character), absent for a missing value or any other type. Absent as a whole
// when the key cannot be opened.
std::optional<std::vector<std::optional<std::string>>> readStrings(
    HKEY root, std::string_view subkey, std::span<const std::string_view> names);

}  // namespace vintrel::collect
