#include "net/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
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

}  // namespace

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
