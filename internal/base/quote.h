// Quoting for messages (the %q of the agent's texts): a value in double quotes with
// escapes, so that control characters, invisible characters and broken UTF-8 stay
// visible when a user reads the message.
#pragma once

#include <string>
#include <string_view>

namespace vintrel::base {

// `s` in double quotes: \" and \\; \a \b \f \n \r \t \v; other control and
// non-printing characters as \xNN (below U+0080), \uXXXX or \UXXXXXXXX in lower-case
// hex; each byte of invalid UTF-8 as \xNN; printable characters as they are.
std::string quote(std::string_view s);

// `s` with what a terminal would act on instead of showing (C0 and C1 controls, DEL,
// line and paragraph separators, the marks that reorder text) escaped as quote escapes
// them, and bytes that are no UTF-8 as \xNN; everything else as it is. For outside text
// in a console line: it can't clear the screen, move the cursor or start a line of its
// own.
std::string escapeControls(std::string_view s);

// Whether `r` is shown as itself by quote: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Controls, format characters, spaces other than U+0020,
// line and paragraph separators, surrogates, private use and noncharacters are not.
// Unassigned code points count as printable.
bool printable(char32_t r);

}  // namespace vintrel::base
