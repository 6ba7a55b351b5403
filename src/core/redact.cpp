#include "core/redact.h"

#include <algorithm>
#include <array>
#include <cctype>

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

}  // namespace kestrel
