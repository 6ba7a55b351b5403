#include "core/escape.h"

#include "core/utf8.h"

namespace kestrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// How a C0 character or DEL is written when it is not a line break or a tab.
enum class ControlForm {
  hex,     // "\x1b": the log's form
  braced,  // "\u{1b}": the form of a quoted name
  kept,    // as it is: AppleScript has no escape for it
  json,    // "\u001b": the form JSON and scripts read
};

struct EscapeRules {
  bool quotes = false;  // '"' and '\\' get a backslash
  ControlForm controls = ControlForm::hex;
  // The C1 range and the characters that reorder a line are escaped too: only a terminal or a
  // log reader acts on them.
  bool wide = false;
  // U+2028, U+2029 and "</" are escaped: the text goes into a script (js_string_literal says why).
  bool script = false;
};

void append_hex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 15u];
  }
}

void append_control(std::string& out, unsigned char c, ControlForm form) {
  switch (form) {
    case ControlForm::hex:
      out += "\\x";
      append_hex(out, c, 2);
      return;
    case ControlForm::braced:
      out += "\\u{";
      append_hex(out, c, c >= 0x10 ? 2 : 1);
      out += '}';
      return;
    case ControlForm::kept:
      out += static_cast<char>(c);
      return;
    case ControlForm::json:
      out += "\\u00";
      append_hex(out, c, 2);
      return;
  }
}

// Whether E2 b1 b2 encodes a bidirectional mark, override or isolate, or a line or paragraph
// separator.
bool is_reordering(char second, char third) {
  const auto b1 = static_cast<unsigned char>(second);
  const auto b2 = static_cast<unsigned char>(third);
  const bool marks = b1 == 0x80 && (b2 == 0x8e || b2 == 0x8f || (b2 >= 0xa8 && b2 <= 0xae));
  const bool isolates = b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9;
  return marks || isolates;
}

bool is_c1_at(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) != 0xc2 || i + 1 >= text.size()) {
    return false;
  }
  const auto next = static_cast<unsigned char>(text[i + 1]);
  return next >= 0x80 && next <= 0x9f;
}

bool is_line_separator_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xe2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
          static_cast<unsigned char>(text[i + 2]) == 0xa9);
}

// Writes the script escape for text[i] when one applies; returns the bytes it took.
std::size_t append_script(std::string& out, std::string_view text, std::size_t i) {
  if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
    out += "<\\/";
    return 2;
  }
  if (is_line_separator_at(text, i)) {
    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    return 3;
  }
  return 0;
}

bool is_reordering_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xe2 && i + 2 < text.size() &&
         is_reordering(text[i + 1], text[i + 2]);
}

// Writes the wide character at text[i] escaped when it is one; returns the bytes it took.
std::size_t append_wide(std::string& out, std::string_view text, std::size_t i) {
  if (is_c1_at(text, i)) {
    // U+0080..U+009F: terminals read some of them as escape sequences (CSI, OSC).
    out += "\\u00";
    append_hex(out, static_cast<unsigned char>(text[i + 1]), 2);
    return 2;
  }
  if (is_reordering_at(text, i)) {
    // U+200E, U+200F, U+2028..U+202E, U+2066..U+2069: marks, separators and overrides that
    // reorder or break what follows on the line.
    const unsigned code = 0x2000u + ((static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 6) +
                          (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
    out += "\\u";
    append_hex(out, code, 4);
    return 3;
  }
  return 0;
}

std::string escape_with(std::string_view text, const EscapeRules& rules) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (rules.quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      append_control(out, c, rules.controls);
    } else if (const std::size_t taken = rules.wide ? append_wide(out, text, i) : 0; taken > 0) {
      i += taken - 1;
    } else if (const std::size_t used = rules.script ? append_script(out, text, i) : 0; used > 0) {
      i += used - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string in_quotes(std::string_view text, const EscapeRules& rules) {
  return '"' + escape_with(text, rules) + '"';
}

}  // namespace

std::string escape_control(std::string_view text) {
  return escape_with(text, {.quotes = false, .controls = ControlForm::hex, .wide = true});
}

std::string quoted(std::string_view text) {
  return in_quotes(text, {.quotes = true, .controls = ControlForm::braced, .wide = false});
}

std::string quoted(const std::filesystem::path& path) {
  return quoted(std::string_view(path.native()));
}

std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += quoted(std::string_view(items[i]));
  }
  out += ']';
  return out;
}

std::string applescript_string_literal(std::string_view text) {
  return in_quotes(text, {.quotes = true, .controls = ControlForm::kept, .wide = false});
}

std::string js_string_literal(std::string_view text) {
  const EscapeRules rules{
      .quotes = true, .controls = ControlForm::json, .wide = false, .script = true};
  if (!is_valid_utf8(text)) {
    return in_quotes(utf8_lossy(text), rules);
  }
  return in_quotes(text, rules);
}

}  // namespace kestrel
