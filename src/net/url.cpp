/*
 * Turns address text into a Url, resolves references against one, and answers small questions
 * about addresses. Text is cleaned and its scheme cut off; http, https, ws, wss and ftp then go
 * through authority, host and path steps that can fail, while other schemes take a looser route.
 * Either way href_ is written last from the finished parts, since comparison and callers read that
 * stored text. The steps pass string_views into local strings, so the parts must be copied into
 * the Url before those locals go.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/utf8.h"

namespace kestrel {

// Url befriends this struct, so its functions can fill the private fields that the file-local
// helpers cannot reach. parse_absolute and join are the ways in; they hand over to the other
// functions, and a successful result leaves with href_ set.
struct UrlBuilder {
  static Result<Url> parse_absolute(std::string_view input);
  static Result<Url> parse_special_after_scheme(std::string scheme, std::string_view rest);
  static Url generic(std::string scheme, std::string_view rest);
  static Result<Url> join(const Url& base, std::string_view input);
  static void serialize(Url& url);
  static Url finish_special(Url url, std::optional<std::string_view> query,
                            std::optional<std::string_view> fragment);
};

namespace {

// Changes A to Z only, whatever the locale, so UTF-8 bytes survive and the length stays the same.
// parse_absolute counts on that length when it cuts the scheme off.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that passed is_hex. Whatever is not a digit or a to f is taken as A to F, so
// 'F' gives 5 + 10 = 15.
int hex_value(char c) {
  if (is_digit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string preprocess(std::string_view in) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // be trimmed like a control.
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20)
    in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20)
    in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r')
      out += c;
  }
  return out;
}

// Doubles as the list of special schemes, since is_special only asks whether a port is found.
// Adding a scheme here also changes how its addresses are parsed. The scheme must already be
// lowercase.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value();
}

// The scheme at the start of `s` ("http" for "http://x"), if there is one.
std::optional<std::string> scheme_of(std::string_view s) {
  // A scheme starts with a letter and ends at the first ":". "localhost:8080" thus has the scheme
  // "localhost", while "a/b:c" has none because the slash ends the search.
  if (s.empty() || !is_alpha(s[0]))
    return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':')
      return lower(s.substr(0, i));
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return std::nullopt;
}

// The part of an address being encoded. '%' is in none of the sets, so escapes already in the text
// stay as they are and encoding a part twice changes nothing.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E)
    return true;
  // Neither of these two sets contains the other: only the fragment set has the backquote, only
  // the query set has '#'. Path and Userinfo build on the query set and add the backquote
  // themselves.
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Query:
      return query;
    case EncodeSet::Fragment:
      return fragment;
    case EncodeSet::SpecialQuery:
      return query || c == '\'';
    case EncodeSet::Path:
      return query || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range from '[' to '^' also takes in the backslash and ']'. Encoding '@' and ':' keeps
      // the userinfo from being split elsewhere when the address is parsed again.
      return query || c == '?' || c == '`' || c == '{' || c == '}' || c == '/' || c == ':' ||
             c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

std::string encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, or the shift below could give a negative index for bytes from 0x80 up. The two
    // bytes of "é", C3 A9, become "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is: "%41" gives "A", but "%4" and
    // "%zz" stay. The result is raw bytes and may hold a NUL or broken UTF-8, which parse_host has
    // to check.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) {
  return s == "." || lower(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Every piece between separators, empty ones included: "a..b" is {"a", "", "b"}, "" is {""}.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    // When the separator is the last character, start now equals the size; substr allows that and
    // yields the final empty piece.
    start = at + 1;
  }
  return pieces;
}

// Appends the segments of `path` (which follows a "/" already consumed) to `segments`, resolving
// dot segments as the standard's path state does.
void append_path(std::vector<std::string>& segments, std::string_view path) {
  const auto pieces = split_at(path, '/');
  for (size_t i = 0; i < pieces.size(); ++i) {
    // A dot segment at the end names a directory, so an empty segment is added to give the path
    // its closing slash. "a/b/.." becomes {"a", ""}, joined as "/a/", while "a/b/../c" becomes
    // "/a/c".
    const bool last = i + 1 == pieces.size();
    const std::string_view seg = pieces[i];
    if (is_double_dot(seg)) {
      // Going up from the root stays at the root; surplus ".." segments vanish without an error.
      if (!segments.empty())
        segments.pop_back();
      if (last)
        segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last)
        segments.emplace_back();
    } else {
      segments.push_back(encode(seg, EncodeSet::Path));
    }
  }
}

// The reverse of join_path for a path that starts with "/": "/a/b" gives {"a", "b"} and "/" gives
// {""}. Segments are copied without encoding, since the stored path of a special address already
// has it.
std::vector<std::string> split_path(std::string_view serialized) {
  std::vector<std::string> out;
  if (serialized.empty())
    return out;
  serialized.remove_prefix(1);
  for (std::string_view segment : split_at(serialized, '/'))
    out.emplace_back(segment);
  return out;
}

// A final empty segment shows as a closing slash. No segments at all still give "/", so the path
// is never empty.
std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

// The standard's IPv4 number parser: decimal, 0-prefixed octal or 0x-prefixed hex.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  int radix = 10;
  // The prefix tests need two characters, so a lone "0" is decimal zero. "0x10" gives 16, "010"
  // gives 8, and "08" is refused because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" is empty by now, and it counts as zero.
  if (s.empty())
    return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if ((radix == 10 && is_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // Cannot overflow: the check below keeps the value within about 2^40 before each step, and the
    // largest factor is 16. The exact limit depends on the number of parts, so parse_ipv4 tests
    // it.
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256)
      return std::nullopt;  // far out of range: stop growing
  }
  return value;
}

// Decides from the last part alone whether parse_host must read the name as IPv4; one trailing dot
// is ignored. After a yes there is no way back to a name: "foo.1" is an error, and so is "1.09",
// whose last part is not valid octal.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_at(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
    return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_at(host, '.');
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return fail("invalid IPv4 address " + std::string(host));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n)
      return fail("invalid IPv4 address " + std::string(host));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255)
      return fail("invalid IPv4 address " + std::string(host));
  }
  // The last part fills all the bytes the others leave. "127.1" has two parts, so the limit is
  // 2^24, and 1 + (127 << 24) comes out as 127.0.0.1. With four parts the limit is 256, with one
  // it is 2^32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit)
    return fail("invalid IPv4 address " + std::string(host));
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

Result<std::string> parse_ipv6(std::string_view inside) {
  unsigned char bytes[16];
  // inet_pton needs a terminated string, hence the copy. A '%' is refused separately, so a zone
  // such as "%en0" fails whatever inet_pton makes of it.
  const std::string text(inside);
  if (inside.find('%') != std::string_view::npos || inet_pton(AF_INET6, text.c_str(), bytes) != 1) {
    return fail("invalid IPv6 address [" + text + "]");
  }
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i)
    pieces[i] =
        bytes[2 * static_cast<std::size_t>(i)] << 8 | bytes[2 * static_cast<std::size_t>(i) + 1];
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0)
      ++j;
    if (j - i > best_len)
      best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After another piece one colon is enough, as that piece already wrote its own. For ::1 the
      // run covers pieces 0 to 6: "::" is written, i moves to 6, the loop steps to 7 and adds "1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    unsigned v = pieces[i];
    std::string h;
    // Runs at least once, so a zero piece outside the run is written as "0". Digits come lowest
    // first and go in at the front, which leaves no leading zeros.
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7)
      out += ':';
  }
  out += ']';
  return out;
}

// UTS 46 processing (mapping, then IDNA2008 rules) as libidn2 does it; A-labels are checked too.
Result<std::string> to_ascii_domain(const std::string& domain) {
  char* out = nullptr;
  // Non-transitional processing keeps a letter such as "ß" distinct instead of mapping it to "ss".
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !out) {
    idn2_free(out);
    return fail("invalid host name " + domain + ": " + idn2_strerror(rc));
  }
  // The buffer comes from libidn2, so the name is copied before idn2_free releases it.
  std::string ascii = out;
  idn2_free(out);
  return ascii;
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty())
    return fail("empty host");
  if (input.front() == '[') {
    if (input.back() != ']')
      return fail("invalid IPv6 address " + std::string(input));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the checks, so an escaped character is judged like a plain one: "a%2Fb"
  // becomes "a/b" and is refused. It happens once: "%2541" becomes "%41", whose '%' is forbidden.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain))
    return fail("invalid host name " + std::string(input));
  auto forbidden = [](const std::string& d) {
    return std::any_of(d.begin(), d.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c <= 0x20 || c == 0x7F ||
             std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos;
    });
  };
  // Checked before the IDN step too: it takes a C string, so a NUL would cut the name short.
  if (forbidden(domain))
    return fail("invalid host name " + std::string(input));
  const std::string lowered = lower(domain);
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Other ASCII names skip libidn2. An "xn--" label in any letter case goes through it, so that a
  // malformed one is refused here.
  if (!ascii || lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos) {
    domain = KESTREL_TRY(to_ascii_domain(domain));
  }
  domain = lower(domain);
  // Tested again because the mapping may produce forbidden characters or leave nothing.
  if (domain.empty() || forbidden(domain)) {
    return fail("invalid host name " + std::string(input));
  }
  // Asked after the mapping, which turns full-width digits into plain ones.
  if (ends_in_a_number(domain))
    return parse_ipv4(domain);
  return domain;
}

// The text before the path, in the form Url stores: userinfo encoded and without its '@', host
// serialized, port present only when it differs from the scheme's default.
struct Authority {
  std::string userinfo;
  std::string host;
  std::optional<int> port;
};

Result<Authority> parse_authority(std::string_view scheme, std::string_view text) {
  Authority a;
  std::string_view hostport = text;
  // The last '@' ends the userinfo, and the first ':' inside it starts the password. "a@b:c:d@h"
  // gives the user "a%40b", the password "c%3Ad" and the host "h".
  const auto at = text.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = text.substr(0, at);
    hostport = text.substr(at + 1);
    const auto colon = info.find(':');
    std::string user = encode(info.substr(0, colon), EncodeSet::Userinfo);
    std::string pass =
        colon == std::string_view::npos ? "" : encode(info.substr(colon + 1), EncodeSet::Userinfo);
    // An '@' with nothing before it leaves no userinfo, and "u:@h" loses its colon too.
    if (!user.empty() || !pass.empty()) {
      a.userinfo = pass.empty() ? user : user + ":" + pass;
    }
    if (hostport.empty())
      return fail("address has credentials but no host");
  }
  std::string_view host = hostport;
  std::optional<std::string_view> port_text;
  // An IPv6 host has colons of its own, so the port is looked for only after the closing bracket.
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos)
      return fail("invalid IPv6 address");
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return fail("invalid host " + std::string(hostport));
      port_text = after.substr(1);
    }
  } else {
    const auto colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port_text = hostport.substr(colon + 1);
    }
  }
  if (host.empty())
    return fail("address has no host");
  a.host = KESTREL_TRY(parse_host(host));
  if (port_text && !port_text->empty()) {
    long value = 0;
    for (char c : *port_text) {
      if (!is_digit(c))
        return fail("invalid port " + std::string(*port_text));
      value = value * 10 + (c - '0');
      // Checked at each digit, so the value cannot overflow however long the text is.
      if (value > 65535)
        return fail("invalid port " + std::string(*port_text));
    }
    if (value != default_port(scheme))
      a.port = static_cast<int>(value);
  }
  return a;
}

// Splits "path?query#fragment" in the standard's order: the fragment first.
struct Tail {
  // Views into the text given to split_tail, which must outlive them. The optionals tell a missing
  // part from an empty one: "x?" has an empty query and keeps its "?" when serialized.
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Tail split_tail(std::string_view s) {
  Tail t;
  // A '?' after the '#' belongs to the fragment: "a#b?c" has the fragment "b?c" and no query.
  const auto hash = s.find('#');
  if (hash != std::string_view::npos) {
    t.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  const auto q = s.find('?');
  if (q != std::string_view::npos) {
    t.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  t.path = s;
  return t;
}

// In special addresses a backslash is a slash, up to the query.
std::string slashes_before_query(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '?' || c == '#')
      break;
    if (c == '\\')
      c = '/';
  }
  return out;
}

}  // namespace

// Rebuilds href_ from the parts, so it must run after the last change to them.
void UrlBuilder::serialize(Url& url) {
  std::string h = url.scheme_ + ":";
  if (url.special_ || !url.host_.empty()) {
    h += "//";
    if (!url.userinfo_.empty())
      h += url.userinfo_ + "@";
    h += url.host_;
    if (url.port_)
      h += ":" + std::to_string(*url.port_);
  }
  h += url.path_;
  if (url.query_)
    h += "?" + *url.query_;
  if (url.fragment_)
    h += "#" + *url.fragment_;
  url.href_ = std::move(h);
}

// The query and fragment of a special address, encoded with the sets the standard gives them, and
// the address serialized.
Url UrlBuilder::finish_special(Url url, std::optional<std::string_view> query,
                               std::optional<std::string_view> fragment) {
  // An absent query leaves the one already in url alone. join relies on this to keep the base's
  // query for a reference such as "#c".
  if (query)
    url.query_ = encode(*query, EncodeSet::SpecialQuery);
  if (fragment)
    url.fragment_ = encode(*fragment, EncodeSet::Fragment);
  serialize(url);
  return url;
}

// Takes the schemes that are not special and cannot fail. The host, if there is one, is the text
// up to the next slash, without checks or lowercasing. What rest begins with then decides how much
// is encoded.
Url UrlBuilder::generic(std::string scheme, std::string_view rest) {
  Url url;
  url.scheme_ = std::move(scheme);
  Tail t = split_tail(rest);
  std::string_view path = t.path;
  if (path.starts_with("//")) {
    const auto end = path.find('/', 2);
    url.host_ = std::string(path.substr(2, end == std::string_view::npos ? end : end - 2));
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
    if (url.host_.empty())
      url.host_.clear();
  }
  url.path_ = std::string(path);
  if (t.query)
    url.query_ = std::string(*t.query);
  if (t.fragment)
    url.fragment_ = std::string(*t.fragment);
  if (rest.starts_with("//")) {
    // With an authority ("scheme://host/...") the text is kept as written: nothing here fetches
    // such addresses.
    url.href_ = url.scheme_ + ":" + std::string(rest);
    return url;
  }
  if (rest.starts_with('/')) {
    // "scheme:/a/../b": a path without a host, resolved and encoded as for http.
    std::vector<std::string> segments;
    append_path(segments, std::string_view(url.path_).substr(1));
    url.path_ = join_path(segments);
  } else {
    // An opaque path ("mailto:x", "app:1.0.zip"): only the standard's encoding applies.
    url.path_ = encode(url.path_, EncodeSet::C0);
  }
  if (url.query_)
    url.query_ = encode(*url.query_, EncodeSet::Query);
  if (url.fragment_)
    url.fragment_ = encode(*url.fragment_, EncodeSet::Fragment);
  serialize(url);
  return url;
}

Result<Url> UrlBuilder::parse_special_after_scheme(std::string scheme, std::string_view rest_in) {
  // The views below point into this copy, so it must live until finish_special has copied the
  // query and fragment.
  const std::string rest = slashes_before_query(rest_in);
  std::string_view s = rest;
  while (!s.empty() && s.front() == '/')
    s.remove_prefix(1);
  const auto end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : s.substr(end);

  auto a = KESTREL_TRY(parse_authority(scheme, authority));
  Url url;
  url.special_ = true;
  url.scheme_ = std::move(scheme);
  url.userinfo_ = std::move(a.userinfo);
  url.host_ = std::move(a.host);
  url.port_ = a.port;
  Tail t = split_tail(tail);
  std::vector<std::string> segments;
  std::string_view path = t.path;
  if (!path.empty())
    path.remove_prefix(1);  // the "/" that ended the authority
  append_path(segments, path);
  url.path_ = join_path(segments);
  return finish_special(std::move(url), t.query, t.fragment);
}

Result<Url> UrlBuilder::parse_absolute(std::string_view input) {
  const std::string text = preprocess(input);
  auto scheme = scheme_of(text);
  if (!scheme)
    return fail("not an absolute address: " + std::string(input));
  std::string_view rest = std::string_view(text).substr(scheme->size() + 1);
  if (is_special(*scheme))
    return parse_special_after_scheme(*scheme, rest);
  return generic(*scheme, rest);
}

Result<Url> UrlBuilder::join(const Url& base, std::string_view input) {
  const std::string text = preprocess(input);
  if (!base.special_) {
    // Only special bases are resolved here; anything else must be absolute.
    return parse_absolute(text);
  }
  std::string_view ref = text;
  if (auto scheme = scheme_of(text)) {
    if (*scheme != base.scheme_)
      return parse_absolute(text);
    // The same scheme is dropped and what follows decides. Backslashes are turned first, so a
    // reference that has them after the scheme also counts as naming a host.
    ref.remove_prefix(scheme->size() + 1);
    const std::string rest = slashes_before_query(ref);
    if (rest.starts_with("//"))
      return parse_special_after_scheme(*scheme, rest);
    // "http:foo" against an http base is a relative reference.
  }
  const std::string rel = slashes_before_query(ref);
  if (rel.starts_with("//"))
    return parse_special_after_scheme(base.scheme_, rel);

  Url url = base;
  url.fragment_.reset();
  Tail t = split_tail(rel);
  // Without a path the base keeps its path, and its query unless the reference brings one. Against
  // "/a/b?q", "c" gives "/a/c", "?r" gives "/a/b?r" and an empty reference gives "/a/b?q".
  if (!t.path.empty()) {
    std::vector<std::string> segments;
    std::string_view path = t.path;
    if (path.front() == '/') {
      path.remove_prefix(1);
    } else {
      // The last segment is the document itself, so it makes way. "/feed/v1/app.xml" leaves
      // {"feed", "v1"}, and "../x.zip" turns that into {"feed", "x.zip"}.
      segments = split_path(base.path_);
      if (!segments.empty())
        segments.pop_back();
    }
    append_path(segments, path);
    url.path_ = join_path(segments);
    url.query_.reset();
  }
  return finish_special(std::move(url), t.query, t.fragment);
}

Result<Url> Url::parse(std::string_view text) {
  return UrlBuilder::parse_absolute(text);
}

Result<Url> Url::join(std::string_view reference) const {
  return UrlBuilder::join(*this, reference);
}

// The views returned by the accessors point into this object and must not be used after it is
// destroyed or assigned to.
std::string_view Url::scheme() const {
  return scheme_;
}
std::string_view Url::host() const {
  return host_;
}
std::optional<int> Url::port() const {
  return port_;
}
std::string_view Url::path() const {
  return path_;
}
std::string_view Url::query() const {
  return query_ ? std::string_view(*query_) : "";
}
std::string_view Url::fragment() const {
  return fragment_ ? std::string_view(*fragment_) : "";
}

Result<std::string> convert_to_absolute_url(const Url& base, std::string_view url) {
  // Absolute only when it is an http(s) address ("HTTPS://h/x" too); a file name such as
  // "httpApp.dmg" or "http-client-1.0.dmg" is relative like any other.
  // The form as written is kept (it is what the records and logs show), except that the scheme is
  // lower-cased: the download tells online from offline by it.
  if (auto parsed = Url::parse(url);
      parsed && (parsed->scheme() == "http" || parsed->scheme() == "https"))
    return url.starts_with(parsed->scheme()) ? std::string(url) : parsed->href();
  if (url.starts_with("/"))
    url.remove_prefix(1);
  auto joined = base.join(url);
  if (!joined)
    return fail("cannot resolve address \"" + std::string(url) + "\" against " + base.href() +
                ": " + joined.error().text());
  return joined->href();
}

std::optional<std::string> get_filename_from_url(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed)
    return std::nullopt;
  std::string_view path = parsed->path();
  // Read as a file path: empty and "." components do not count, ".." names nothing.
  std::string_view last;
  // The last piece that counts wins, so "/a/b/" gives "b". A ".." can remain only under a scheme
  // that is not special, as the others have their dot segments resolved.
  for (std::string_view seg : split_at(path, '/')) {
    if (!seg.empty() && seg != ".")
      last = seg;
  }
  if (last.empty() || last == "..")
    return std::nullopt;
  return std::string(last);
}

std::string wire_address(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed ? parsed->href() : std::string(url);
}

std::string encode_query_value(std::string_view value) {
  std::string out = encode(value, EncodeSet::SpecialQuery);
  std::string result;
  result.reserve(out.size());
  // No encode set covers '&', so it gets a pass of its own: "a&b#c" becomes "a%26b%23c". Escapes
  // already in the value are left alone.
  for (char c : out) {
    if (c == '&')
      result += "%26";
    else
      result += c;
  }
  return result;
}

bool scheme_is(std::string_view address, std::string_view scheme) {
  return address.size() > scheme.size() && address[scheme.size()] == ':' &&
         lower(address.substr(0, scheme.size())) == scheme;
}

std::optional<std::string> host_of(std::string_view address) {
  auto parsed = Url::parse(address);
  if (!parsed || parsed->host().empty())
    return std::nullopt;
  std::string host(parsed->host());
  if (auto port = parsed->port())
    host += ":" + std::to_string(*port);
  return host;
}

}  // namespace kestrel
