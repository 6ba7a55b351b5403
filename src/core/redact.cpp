#include "core/redact.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace kestrel {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws",
                                                               "wss",  "ftp",   "file"};
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kSpecial.begin(), kSpecial.end(), lower) != kSpecial.end();
}

// After the "@": a host with an optional numeric port, as a userinfo must be followed by.
bool looks_like_host(std::string_view rest) {
  rest = rest.substr(0, std::min(rest.find_first_of("/?#\\"), rest.size()));
  if (rest.empty())
    return false;
  const auto close = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close))
    return true;
  const std::string_view port = rest.substr(colon + 1);
  return std::all_of(port.begin(), port.end(), is_digit);
}

// Hiding too much rather than too little: a "/", "?" or "#" inside the candidate is taken as part
// of a password when a ":" comes before it.
std::optional<UserinfoSpan> loose_userinfo(std::string_view address, std::size_t first) {
  for (auto at = address.rfind('@'); at != std::string_view::npos && at >= first;
       at = at == 0 ? std::string_view::npos : address.rfind('@', at - 1)) {
    const std::string_view candidate = address.substr(first, at - first);
    const auto cut = candidate.find_first_of("/?#");
    const bool plausible = cut == std::string_view::npos ||
                           candidate.substr(0, cut).find(':') != std::string_view::npos;
    if (plausible && looks_like_host(address.substr(at + 1)))
      return UserinfoSpan{first, at};
    if (at == first)
      break;
  }
  return std::nullopt;
}

// The simple reading: whatever lies between "://" and the last "@" of the authority, which ends
// at "/?#\\", whitespace or a quote.
std::string cut_authority_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) {
      break;
    }
    const std::size_t start = scheme_end + 3;
    std::size_t end = start;
    while (end < text.size() &&
           std::string_view("/?#\\ \t\r\n\"'<>").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    pos = at == std::string_view::npos ? start : start + at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::optional<UserinfoSpan> find_userinfo(std::string_view address) {
  const auto scheme_end = address.find("://");
  const std::size_t first = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  if (address.find('@', first) == std::string_view::npos)
    return std::nullopt;
  if (scheme_end == std::string_view::npos || !is_special_scheme(address.substr(0, scheme_end)))
    return loose_userinfo(address, first);
  // What a request would use: the authority ends at the first of "/?#\" and its userinfo at the
  // last "@" before that.
  const auto end = std::min(address.find_first_of("/?#\\", first), address.size());
  const auto at = address.substr(0, end).rfind('@');
  if (at != std::string_view::npos && at >= first)
    return UserinfoSpan{first, at};
  // A plain host and port: the "@" lies in the path, query or fragment.
  if (looks_like_host(address.substr(first, end - first)))
    return std::nullopt;
  return loose_userinfo(address, first);
}

std::string redact_userinfo(std::string_view address) {
  auto span = find_userinfo(address);
  if (!span)
    return std::string(address);
  return std::string(address.substr(0, span->first)) + std::string(address.substr(span->at + 1));
}

std::string redact_userinfo_in_text(std::string_view text) {
  if (text.find("://") == std::string_view::npos) {
    return std::string(text);
  }
  // Each word that holds an address first goes through the address reading, which also finds a
  // password holding "/", "?" or "#" (a proxy value typed by hand); the simple reading then
  // catches what that one leaves, such as an empty userinfo.
  constexpr std::string_view kWordEnds = " \t\r\n\"'<>";
  std::string words;
  words.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find_first_of(kWordEnds, pos), text.size());
    std::string_view word = text.substr(pos, end - pos);
    if (word.find("://") == std::string_view::npos) {
      words += word;
    } else {
      // The punctuation of the sentence an address ends is not part of its host.
      const std::size_t kept = word.find_last_not_of(".,;:!)");
      const std::string_view tail = word.substr(kept == std::string_view::npos ? 0 : kept + 1);
      word.remove_suffix(tail.size());
      words += redact_userinfo(word);
      words += tail;
    }
    if (end < text.size()) {
      words.push_back(text[end]);
    }
    pos = end + 1;
  }
  return cut_authority_userinfo(words);
}

namespace {

// Where an address written in text ends.
constexpr std::string_view kAddressEnds = " \t\r\n\"'<>\\`";

bool is_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Letters, digits, "_" and "-": a name that runs on through one of these is another name.
bool is_word_char(char c) {
  return is_alnum(c) || c == '_' || c == '-';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// `text` with every occurrence of `needle` that `accept(at, end)` takes replaced by `with`.
template <class Accept>
std::string replace_matches(std::string_view text, std::string_view needle, std::string_view with,
                            bool fold_case, Accept accept) {
  if (needle.empty() || text.size() < needle.size())
    return std::string(text);
  const std::string folded_text = fold_case ? ascii_lower(text) : std::string();
  const std::string folded_needle = fold_case ? ascii_lower(needle) : std::string();
  const std::string_view hay = fold_case ? std::string_view(folded_text) : text;
  const std::string_view pin = fold_case ? std::string_view(folded_needle) : needle;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = hay.find(pin); at != std::string_view::npos; at = hay.find(pin, at)) {
    const std::size_t end = at + pin.size();
    if (!accept(at, end)) {
      ++at;
      continue;
    }
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string percent_encoded_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (is_alnum(static_cast<char>(c)) ||
        std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// As a JSON string holds it (the log quotes argument lists and answers as JSON).
std::string json_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

std::string replace_home(std::string_view text, std::string_view home) {
  // "/home/alice2" is somebody else's folder; "/home/alice/x", "/home/alice" and "/home/alice."
  // at the end of a sentence are this one.
  return replace_matches(text, home, "~", false, [text](std::size_t, std::size_t end) {
    return end == text.size() ||
           !(is_word_char(text[end]) ||
             (text[end] == '.' && end + 1 < text.size() && is_word_char(text[end + 1])));
  });
}

// The query and fragment of every address: from the first "?" or "#" after "://" up to where the
// address ends.
std::string strip_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", pos)) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(text.find_first_of(kAddressEnds, start), text.size());
    const std::size_t query = text.substr(start, end - start).find_first_of("?#");
    if (query == std::string_view::npos) {
      out.append(text.substr(pos, end - pos));
    } else {
      // The punctuation of the sentence around the address stays, as for the userinfo.
      std::size_t cut = end;
      while (cut > start + query + 1 &&
             std::string_view(".,;:!)").find(text[cut - 1]) != std::string_view::npos)
        --cut;
      out.append(text.substr(pos, start + query - pos));
      out.append(text.substr(cut, end - cut));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// "user:password@proxy:3128" written without a scheme, as a proxy setting may be: in a token (a
// run of text between blanks, quotes, brackets and separators) the part before an "@" has a ":"
// and no "/", and a host follows it. The last such "@" of the token ends the credentials, so a
// password holding "@" goes whole.
std::optional<std::size_t> credentials_end(std::string_view token) {
  // Only the last few "@" are tried: a token of many cannot make this quadratic.
  int tries = 16;
  for (std::size_t at = token.rfind('@'); at != std::string_view::npos && tries-- > 0;
       at = at == 0 ? std::string_view::npos : token.rfind('@', at - 1)) {
    const std::string_view candidate = token.substr(0, at);
    // "mailto:bob@example.com" is an e-mail address, which has a rule of its own.
    if (candidate.find(':') != std::string_view::npos &&
        candidate.find('/') == std::string_view::npos &&
        !ascii_lower(candidate.substr(0, 7)).starts_with("mailto:") &&
        looks_like_host(token.substr(at + 1)))
      return at;
  }
  return std::nullopt;
}

std::string strip_bare_credentials(std::string_view text) {
  constexpr std::string_view kTokenEnds = " \t\r\n\"'<>(),;=[`";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find_first_of(kTokenEnds, pos), text.size());
    std::string_view token = text.substr(pos, end - pos);
    if (auto at = token.find('@') == std::string_view::npos ? std::nullopt : credentials_end(token))
      token.remove_prefix(*at + 1);
    out.append(token);
    if (end < text.size())
      out.push_back(text[end]);
    pos = end + 1;
  }
  return out;
}

// The value of an Authorization or Proxy-Authorization header, written as a header line, as
// JSON or as "key=value", up to the end of its line or quote.
std::string strip_authorization(std::string_view text) {
  constexpr std::string_view kKey = "authorization";
  const std::string folded = ascii_lower(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = folded.find(kKey); at != std::string::npos;
       at = folded.find(kKey, at + 1)) {
    if (at < from)
      continue;
    std::size_t value = at + kKey.size();
    const std::size_t separators = std::min(text.find_first_not_of(" \t\"':=", value), text.size());
    if (text.substr(value, separators - value).find_first_of(":=") == std::string_view::npos)
      continue;
    value = separators;
    const std::size_t end = std::min(text.find_first_of("\r\n\"'", value), text.size());
    if (end == value)
      continue;
    out.append(text.substr(from, value - from));
    out.append("<redacted>");
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

bool is_local_part_char(char c) {
  return is_alnum(c) || std::string_view("._%+-").find(c) != std::string_view::npos;
}

// The end of a domain of at least two labels whose last one is two or more letters, starting at
// `first`; npos when there is none.
std::size_t domain_end(std::string_view text, std::size_t first) {
  std::size_t labels = 0;
  std::size_t end = std::string_view::npos;
  std::size_t pos = first;
  while (pos < text.size()) {
    std::size_t label_end = pos;
    while (label_end < text.size() && (is_alnum(text[label_end]) || text[label_end] == '-'))
      ++label_end;
    if (label_end == pos)
      break;
    ++labels;
    const std::string_view label = text.substr(pos, label_end - pos);
    if (labels >= 2 && label.size() >= 2 && std::all_of(label.begin(), label.end(), [](char c) {
          return std::isalpha(static_cast<unsigned char>(c)) != 0;
        }))
      end = label_end;
    if (label_end >= text.size() || text[label_end] != '.')
      break;
    pos = label_end + 1;
  }
  return end;
}

// "icon@2x.png" is a picture's name, not an address: a last label that is the extension of a
// file the installer handles ends no e-mail domain.
bool is_file_extension(std::string_view label) {
  static constexpr std::array<std::string_view, 19> kExtensions = {
      "png", "jpg",  "jpeg",  "gif", "svg", "icns", "tiff", "webp", "pdf", "json",
      "yml", "yaml", "plist", "txt", "log", "js",   "css",  "html", "htm"};
  const std::string lower = ascii_lower(label);
  return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

std::string strip_emails(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at < from)
      continue;
    std::size_t start = at;
    while (start > from && is_local_part_char(text[start - 1]))
      --start;
    const std::size_t end = domain_end(text, at + 1);
    if (start == at || end == std::string_view::npos)
      continue;
    const std::size_t last_dot = text.rfind('.', end - 1);
    if (is_file_extension(text.substr(last_dot + 1, end - last_dot - 1)))
      continue;
    out.append(text.substr(from, start - from));
    out.append("<email>");
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string replace_name(std::string_view text, std::string_view name, std::string_view with) {
  const bool short_name = name.size() < 3;
  return replace_matches(text, name, with, true,
                         [text, short_name](std::size_t at, std::size_t end) {
                           if (at > 0 && is_word_char(text[at - 1]))
                             return false;
                           if (end < text.size() && is_word_char(text[end]))
                             return false;
                           return !short_name || (at > 0 && text[at - 1] == '/');
                         });
}

bool names_nobody(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "root" || lower == "localhost" || lower == "localhost.localdomain";
}

bool is_hex_digit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Loopback and unspecified addresses name no machine and stay.
bool ipv6_names_nobody(const std::array<std::uint8_t, 16>& bytes) {
  const bool zero_prefix =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (zero_prefix && bytes[10] == 0xff && bytes[11] == 0xff)
    return bytes[12] == 127;
  const bool zero_head = zero_prefix && bytes[10] == 0 && bytes[11] == 0 && bytes[12] == 0 &&
                         bytes[13] == 0 && bytes[14] == 0;
  return zero_head && bytes[15] <= 1;
}

// The address that starts at `start`, as [start, end) with its zone, or nothing.
std::optional<std::size_t> ipv6_at(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size() && (is_hex_digit(text[end]) || text[end] == ':' || text[end] == '.'))
    ++end;
  std::string_view candidate = text.substr(start, end - start);
  // Sentence punctuation after an address is not part of it.
  while (!candidate.empty() &&
         (candidate.back() == '.' || (candidate.back() == ':' && !candidate.ends_with("::")))) {
    candidate.remove_suffix(1);
  }
  end = start + candidate.size();
  const auto colons = std::count(candidate.begin(), candidate.end(), ':');
  const bool dotted_tail = candidate.find('.') != std::string_view::npos;
  if (colons < 2 ||
      (candidate.find("::") == std::string_view::npos && colons != (dotted_tail ? 6 : 7)))
    return std::nullopt;
  if (end + 1 < text.size() && text[end] == '%' && is_word_char(text[end + 1])) {
    ++end;
    while (end < text.size() && (is_word_char(text[end]) || text[end] == '.'))
      ++end;
  }
  if (end < text.size() && (is_alnum(text[end]) || text[end] == '_'))
    return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(candidate).c_str(), bytes.data()) != 1 ||
      ipv6_names_nobody(bytes))
    return std::nullopt;
  return end;
}

// `text` with every address that `address_at(text, pos)` finds, where `may_start(text, pos)` lets
// one begin, replaced by "<ip>"; scanning goes on after each one replaced.
template <class MayStart, class AddressAt>
std::string replace_addresses(std::string_view text, MayStart may_start, AddressAt address_at) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (may_start(text, pos)) {
      if (auto end = address_at(text, pos)) {
        out.append(text.substr(from, pos - from));
        out.append("<ip>");
        from = pos = *end;
        continue;
      }
    }
    ++pos;
  }
  out.append(text.substr(from));
  return out;
}

// A hex digit or ":" that does not continue a word, a number or another address.
bool may_start_ipv6(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  const bool at_boundary = pos == 0 || !(is_alnum(text[pos - 1]) || text[pos - 1] == '_' ||
                                         text[pos - 1] == ':' || text[pos - 1] == '.');
  return (is_hex_digit(c) || c == ':') && at_boundary;
}

std::string strip_ipv6(std::string_view text) {
  return replace_addresses(text, may_start_ipv6, ipv6_at);
}

// One part of a dotted quad at `pos`: 0 to 255 without a leading zero; its end, or npos.
std::size_t octet_end(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  int value = 0;
  while (end < text.size() && end - pos < 4 &&
         std::isdigit(static_cast<unsigned char>(text[end]))) {
    value = value * 10 + (text[end] - '0');
    ++end;
  }
  const std::size_t digits = end - pos;
  if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[pos] == '0'))
    return std::string_view::npos;
  return end;
}

// The word before `pos`, over blanks, quotes, ":" and "=", says "version".
bool follows_version_word(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end > 0 && std::string_view(" \t\"':=").find(text[end - 1]) != std::string_view::npos)
    --end;
  std::size_t start = end;
  while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1])) != 0)
    --start;
  const std::string word = ascii_lower(text.substr(start, end - start));
  // "verison" and "versionNubmer" are spelled as the log and the report service spell them.
  return word == "version" || word == "versions" || word == "ver" || word == "verison" ||
         word == "versionnubmer" || word == "versionnumber";
}

std::optional<std::size_t> ipv4_at(std::string_view text, std::size_t start) {
  std::size_t pos = start;
  std::array<int, 4> parts{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.')
        return std::nullopt;
      ++pos;
    }
    const std::size_t end = octet_end(text, pos);
    if (end == std::string_view::npos)
      return std::nullopt;
    parts[i] = std::stoi(std::string(text.substr(pos, end - pos)));
    pos = end;
  }
  if (pos < text.size()) {
    const char next = text[pos];
    const bool dotted_on = next == '.' && pos + 1 < text.size() && is_alnum(text[pos + 1]);
    if (is_word_char(next) || dotted_on)
      return std::nullopt;
  }
  const bool nobody =
      parts[0] == 127 || (parts[0] == 0 && parts[1] == 0 && parts[2] == 0 && parts[3] == 0);
  if (nobody || follows_version_word(text, start))
    return std::nullopt;
  return pos;
}

// A digit that does not continue a name or a dotted run.
bool may_start_ipv4(std::string_view text, std::size_t pos) {
  const bool at_boundary = pos == 0 || !(is_word_char(text[pos - 1]) || text[pos - 1] == '.');
  return std::isdigit(static_cast<unsigned char>(text[pos])) != 0 && at_boundary;
}

std::string strip_ipv4(std::string_view text) {
  return replace_addresses(text, may_start_ipv4, ipv4_at);
}

// Longest first, so a name that holds another is replaced whole.
std::vector<std::string> usable(const std::vector<std::string>& names, bool paths) {
  std::vector<std::string> out;
  for (std::string name : names) {
    while (paths && name.size() > 1 && name.back() == '/')
      name.pop_back();
    if (name.empty() || (paths && name == "/") || (!paths && names_nobody(name)))
      continue;
    if (std::find(out.begin(), out.end(), name) == out.end())
      out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

std::string redact_outbound(std::string_view text, const PersonalNames& names) {
  std::string out(text);
  for (const std::string& home : usable(names.homes, true)) {
    out = replace_home(out, home);
    out = replace_home(out, percent_encoded_path(home));
    out = replace_home(out, json_escaped(home));
  }
  out = strip_queries(redact_userinfo_in_text(out));
  out = strip_emails(strip_authorization(strip_bare_credentials(out)));
  for (const std::string& user : usable(names.users, false))
    out = replace_name(out, user, "<user>");
  for (const std::string& host : usable(names.hosts, false))
    out = replace_name(out, host, "<host>");
  return strip_ipv4(strip_ipv6(out));
}

}  // namespace kestrel
