// Text made safe for where it is shown or passed on: log lines and terminals, names quoted in
// messages, AppleScript string literals and script string literals. One writer serves every form,
// so a control character cannot slip through one of them alone; each form keeps the escapes its
// reader understands.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kestrel {

// `text` with every control character written out: "\n", "\r", "\t", "\x1b" and so on for the
// C0 range and DEL, "\u009b" for the C1 range, "\u202e" for the marks, overrides and isolates that
// reorder a line and the line and paragraph separators. Every log line goes through it, so a value
// that came from outside (an address, a header, an environment variable) can neither forge a line
// of its own nor send escape sequences to a terminal; use it too before printing such a value.
std::string escape_control(std::string_view text);

// One text in double quotes, as log lines and error details show a name: quotes and backslashes
// get a backslash, line breaks and tabs are "\n", "\r", "\t", other C0 characters and DEL
// "\u{1b}" (lowercase hexadecimal, no padding).
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);

// `items` written as a list in that quoted form: ["x", "-y"].
std::string quoted_list(std::span<const std::string> items);

// `text` as an AppleScript string literal: surrounded by double quotes, with backslash and double
// quote escaped, and line breaks and tabs written as "\n", "\r", "\t" so that the script stays one
// line. AppleScript knows no other escape, so any other byte is kept as it is.
std::string applescript_string_literal(std::string_view text);

// `text` as a string literal for a script a page runs, in double quotes; the same text is valid
// JSON and reads back as `text`. Quote and backslash get a backslash; line breaks and tab are
// "\n", "\r", "\t", every other C0 control and DEL "\u001b" (four lowercase hexadecimal digits);
// invalid UTF-8 becomes U+FFFD. Two more escapes hold wherever the script text ends up:
// - U+2028 and U+2029 are written "\u2028" and "\u2029": JSON allows them raw, but scripts
//   before ES2019 end a line, and with it the literal, at them;
// - "</" is written "<\/": an HTML parser ends a script element at "</script" whatever the
//   script's own grammar says.
// Everything else is kept as it is. The page bridge writes every string of a script with it.
std::string js_string_literal(std::string_view text);

}  // namespace kestrel
