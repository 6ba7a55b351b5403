/*
 * Checks proxy addresses with libcurl's URL parser, masks the passwords in them, and tests text
 * for well-formed UTF-8. The address check passes its input through the masking before quoting it
 * in an error.
 */
#include "download/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kestrel {

std::string redact_proxy(std::string_view value) {
  const auto scheme_end = value.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = value.find_first_of("/?#", start);
  const std::string_view authority =
      value.substr(start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                  : authority_end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos)
    return std::string(value);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos)
    return std::string(value);
  std::string out(value.substr(0, start + colon + 1));
  out += "***";
  out += value.substr(start + at);
  return out;
}

Result<std::string> check_proxy_address(std::string_view value) {
  std::string address(value);
  if (address.find("://") == std::string::npos)
    address = "http://" + address;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url)
    return fail("could not check proxy address");
  // The flag lets the parser accept schemes libcurl does not support, which leaves the decision to
  // the list below and its clearer message.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return fail("invalid proxy address " + redact_proxy(value) + ": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  // The string is copied before curl_free releases libcurl's buffer; a failed lookup leaves the
  // pointer null and gives an empty scheme, which is not in the list.
  std::string s = scheme ? scheme : "";
  curl_free(scheme);
  constexpr std::array<std::string_view, 6> known = {"http",    "https",  "socks4",
                                                     "socks4a", "socks5", "socks5h"};
  if (std::find(known.begin(), known.end(), s) == known.end()) {
    return fail("invalid proxy address " + redact_proxy(value) + ": unsupported scheme " + s);
  }
  char* host = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
  const bool has_host = rc == CURLUE_OK && host && *host;
  curl_free(host);
  if (!has_host)
    return fail("invalid proxy address " + redact_proxy(value) + ": no host");
  return address;
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len;
    unsigned cp;
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so neither is
    // a valid lead byte.
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size())
      return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80)
        return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (E0 80 AF decodes to 0x2F), UTF-16 surrogates and values past
    // U+10FFFF. Two-byte forms need no test, as C2 already starts at 0x80.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace kestrel
