#include "net/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "net/url.h"

namespace kestrel {
namespace {

// A proxy value we cannot use is the proxy's failure, not ours: the user fixes HTTPS_PROXY.
std::unexpected<Error> fail_proxy(std::string text) {
  std::string detail = text;
  return fail(std::move(text), ErrorKind::proxy, std::move(detail));
}

// What to tell a user whose proxy password holds a character that ends the userinfo early (the
// usual cause of a proxy value that does not parse); nothing for other values.
std::string encoding_hint(std::string_view value) {
  const auto span = find_userinfo(value);
  if (!span || value.substr(span->first, span->at - span->first).find_first_of("/?#@") ==
                   std::string_view::npos) {
    return "";
  }
  return " (write \"#\", \"/\", \"?\" and \"@\" in a proxy user name or password "
         "percent-encoded: %23, %2F, %3F, %40)";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view without_final_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.')
    name.remove_suffix(1);
  return name;
}

// An IPv4 or IPv6 address in network order; `size` 4 or 16, 0 when `text` is neither.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

IpAddress parse_ip(std::string_view text) {
  IpAddress ip;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64)
    return ip;
  const std::string z(text);
  if (inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
  } else if (inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
  }
  return ip;
}

// `entry` is an address or a CIDR range of the same family as `host`.
bool ip_entry_matches(std::string_view entry, const IpAddress& host) {
  std::string_view network = entry;
  std::size_t bits = host.size * 8;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    network = entry.substr(0, slash);
    const std::string_view digits = entry.substr(slash + 1);
    unsigned parsed = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        parsed > bits) {
      return false;
    }
    bits = parsed;
  }
  const IpAddress net = parse_ip(network);
  if (net.size != host.size)
    return false;
  const std::size_t whole = bits / 8;
  if (std::memcmp(net.bytes.data(), host.bytes.data(), whole) != 0)
    return false;
  if (bits % 8 == 0)
    return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
  return (net.bytes[whole] & mask) == (host.bytes[whole] & mask);
}

bool name_entry_matches(std::string_view entry, std::string_view host) {
  if (entry.starts_with('.'))
    entry.remove_prefix(1);
  entry = without_final_dot(entry);
  if (entry.empty())
    return false;
  if (entry.size() == host.size())
    return iequals(entry, host);
  return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
         iequals(entry, host.substr(host.size() - entry.size()));
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = no_proxy.find_first_not_of(kSpace);
  if (first == std::string_view::npos)
    return false;
  no_proxy = no_proxy.substr(first, no_proxy.find_last_not_of(kSpace) - first + 1);
  if (no_proxy == "*")
    return true;
  host = without_final_dot(host);
  if (host.empty())
    return false;
  const IpAddress ip = parse_ip(host);
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    const auto end = no_proxy.find_first_of(", \t\r\n", at);
    std::string_view entry = no_proxy.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? no_proxy.size() : end + 1;
    if (entry.empty())
      continue;
    if (ip.size != 0 ? ip_entry_matches(entry, ip) : name_entry_matches(entry, host))
      return true;
  }
  return false;
}

std::string redact_proxy(std::string_view value) {
  // The userinfo is found the same way as for any logged address, so a password holding "/", "?",
  // "#" or "@" is hidden whole; the user name stays, it helps tell proxies apart.
  auto span = find_userinfo(value);
  if (!span)
    return std::string(value);
  const std::string_view info = value.substr(span->first, span->at - span->first);
  const auto colon = info.find(':');
  if (colon == std::string_view::npos)
    return std::string(value);
  std::string out(value.substr(0, span->first + colon + 1));
  out += "***";
  out += value.substr(span->at);
  return out;
}

Result<std::string> check_proxy_address(std::string_view value) {
  std::string address(value);
  if (address.find("://") == std::string::npos)
    address = "http://" + address;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url)
    return fail("could not check proxy address");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return fail_proxy("invalid proxy address " + redact_proxy(value) + ": " +
                      curl_url_strerror(rc) + encoding_hint(value));
  }
  char* scheme = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme ? scheme : "";
  curl_free(scheme);
  constexpr std::array<std::string_view, 6> known = {"http",    "https",  "socks4",
                                                     "socks4a", "socks5", "socks5h"};
  if (std::find(known.begin(), known.end(), s) == known.end()) {
    return fail_proxy("invalid proxy address " + redact_proxy(value) + ": unsupported scheme " + s);
  }
  char* host = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
  const bool has_host = rc == CURLUE_OK && host && *host;
  curl_free(host);
  if (!has_host)
    return fail_proxy("invalid proxy address " + redact_proxy(value) + ": no host" +
                      encoding_hint(value));
  return address;
}

}  // namespace kestrel
