// Standard output and error as the agent writes them: exactly the UTF-8 bytes given,
// with "\n" line ends and no text-mode translation, so a pipe or a file receives them
// unchanged; a console window gets the same text as UTF-16 so every character shows
// whatever the console's code page.
#pragma once

#include <string_view>

namespace vintrel::base {

// Each call is one write of the whole text; failures are ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

}  // namespace vintrel::base
