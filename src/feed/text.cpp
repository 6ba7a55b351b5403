/*
 * Turns a response body into UTF-8 text. A byte-order mark decides the encoding first, then the
 * charset in the content type, and without either the body is read as UTF-8. UTF-16 and
 * windows-1252 are decoded here, while other plain labels go to iconv. The decoders in this code
 * put U+FFFD where input cannot be read instead of failing, so damaged input still yields text.
 */
#include "feed/text.h"

#include "core/utf8.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <optional>

namespace kestrel {
namespace {

// Does not check `cp`: surrogates must be sorted out by the caller, as utf16 does. For example
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  // A high surrogate waiting for its partner from the next unit.
  std::optional<char16_t> lead;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    const char16_t unit =
        little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The lead had no partner. Only the lead is replaced; the current unit goes on to the checks
      // below, since it may be a character or a new lead.
      out += kReplacement;
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, unit);
    }
  }
  // The input ended inside a pair or on an odd byte. Even when both happen, one replacement is
  // added.
  if (lead || i < bytes.size())
    out += kReplacement;
  return out;
}

// windows-1252, which the encoding standard also uses for "iso-8859-1", "ascii" and their kin.
std::string windows_1252(std::string_view bytes) {
  static constexpr std::array<char16_t, 32> k80 = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Only 0x80 to 0x9F differ from Unicode: byte 0x80 becomes U+20AC, while 0xE9 stays U+00E9.
    append_utf8(out, c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c);
  }
  return out;
}

// Other labels go through the C library's converters; bytes it cannot convert become U+FFFD.
std::optional<std::string> via_iconv(std::string_view bytes, const std::string& label) {
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is how iconv_open reports a failure.
  if (cd == reinterpret_cast<iconv_t>(-1))
    return std::nullopt;
  std::string out;
  std::string input(bytes);
  char* in = input.data();
  size_t in_left = input.size();
  std::array<char, 4096> buf;
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Taken before the result is examined, because a call that fails may have converted part of
    // the input first.
    out.append(buf.data(), buf.size() - o_left);
    if (r == static_cast<size_t>(-1)) {
      // The output buffer is full, which is no fault of the input. `in` and `in_left` have already
      // moved on, so the next round continues from there.
      if (errno == E2BIG)
        continue;
      out += kReplacement;  // EILSEQ or a truncated sequence at the end
      // Stepping over one byte guarantees progress; without it the same bytes would fail forever.
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

std::string lower_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns the first charset parameter, in lower case and without quotes: `text/xml;
// Charset="UTF-8"` gives utf-8. The labels in decode_body are lower case for that reason.
std::optional<std::string> charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view param = content_type.substr(pos + 1);
    const size_t next = param.find(';');
    std::string_view item = param.substr(0, next);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && lower_trim(item.substr(0, eq)) == "charset") {
      std::string value = lower_trim(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    // `next` counts from the start of `param`, which is pos + 1 in the whole text, so both are
    // added.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

bool is_one_of(const std::string& label, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (label == n)
      return true;
  }
  return false;
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
  // The mark is cut off so that it does not end up as a character in the text, and it outranks
  // whatever the content type claims.
  if (body.starts_with("\xEF\xBB\xBF"))
    return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE"))
    return utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF"))
    return utf16(body.substr(2), false);

  const auto label = charset_of(content_type);
  if (!label)
    return utf8_lossy(body);
  if (is_one_of(*label, {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                         "x-unicode20utf8"})) {
    return utf8_lossy(body);
  }
  // Plain "utf-16" without a byte-order mark is read as little-endian.
  if (is_one_of(*label, {"utf-16le", "utf-16", "ucs-2", "unicode", "csunicode", "iso-10646-ucs-2",
                         "unicodefeff"})) {
    return utf16(body, true);
  }
  if (is_one_of(*label, {"utf-16be", "unicodefffe"}))
    return utf16(body, false);
  if (is_one_of(*label,
                {"windows-1252", "iso-8859-1", "latin1", "l1", "ascii", "us-ascii", "iso_8859-1",
                 "iso8859-1", "iso88591", "iso-ir-100", "cp1252", "cp819", "ibm819", "x-cp1252",
                 "ansi_x3.4-1968", "csisolatin1", "iso_8859-1:1987"})) {
    return windows_1252(body);
  }
  // Labels are outside input: only plain names are handed to iconv.
  const bool plain =
      !label->empty() && label->size() < 40 &&
      label->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.:") == std::string::npos;
  // The slash is not among the allowed characters, so suffixes such as "//IGNORE" cannot reach
  // iconv_open. A label it does not know falls through to UTF-8.
  if (plain) {
    if (auto text = via_iconv(body, *label))
      return *text;
  }
  return utf8_lossy(body);
}

}  // namespace kestrel
