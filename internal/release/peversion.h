// The version text a Windows executable carries in its version resource, read from the
// file's bytes on any platform. Every offset in the file is checked against its size:
// the bytes come from a download, and only the signature vouches for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vintrel::release {

// The ProductVersion text of the first string table of the image's version resource
// (RT_VERSION), in UTF-8; absent when `image` is no PE file, has no such resource, or
// any structure on the way runs outside the bytes.
std::optional<std::string> ProductVersion(std::string_view image);

}  // namespace vintrel::release
