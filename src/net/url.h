// Addresses as a browser reads them. Feed documents name their files by addresses relative to the
// feed, and those must resolve exactly as the WHATWG URL standard says (the feed's publishers
// check them in a browser). For http, https, ws, wss and ftp this module follows the standard's
// parsing steps: tabs and newlines removed, surrounding spaces trimmed, backslashes read as
// slashes, dot segments (also as %2e) resolved, scheme and host lowercased, default ports dropped,
// path, query and fragment percent-encoded with the standard's sets. Non-ASCII host names go
// through libidn2 (UTS 46 mapping); IPv4 and IPv6 hosts are normalised here. (curl's URL API was
// the first choice, but it differs from the standard in too many places to patch up afterwards,
// and its punycode output fails in the curl of this platform.)
//
// Other schemes are kept as written apart from a lowercased scheme; nothing in the installer
// fetches them. Known differences from the standard are listed in tests/unit/feed/url_test.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/redact.h"  // redact_userinfo, find_userinfo: every logged address goes through them

namespace kestrel {

class Url {
 public:
  // Parses an absolute address. Fails (with a reason) where a browser's URL parser would.
  static Result<Url> parse(std::string_view text);

  // Resolves `reference` against this address as a browser resolves a link on a page here.
  Result<Url> join(std::string_view reference) const;

  const std::string& href() const { return href_; }
  std::string_view scheme() const;    // lowercase, without ":"
  std::string_view host() const;      // serialized host, "" when there is none
  std::optional<int> port() const;    // absent when default or not given
  std::string_view path() const;      // percent-encoded, starts with "/" for http(s)
  std::string_view query() const;     // without "?", empty when absent
  std::string_view fragment() const;  // without "#", empty when absent

  bool has_userinfo() const { return !userinfo_.empty(); }

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend struct UrlBuilder;
  std::string href_;
  std::string scheme_;
  std::string userinfo_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool special_ = false;
};

// The address of a file named in a feed. An address that parses as an absolute http or https
// address (any letter case) is returned as written, or serialised when its scheme is not in lower
// case; anything else ("httpApp.dmg" too) has one leading "/" removed (so "/app.zip" stays next to
// the feed) and the rest is resolved against `base`. Fails when the reference cannot be resolved
// (for example "//bad host/x").
Result<std::string> convert_to_absolute_url(const Url& base, std::string_view url);

// The last name in the path of an absolute address, still percent-encoded; a trailing "/" is
// ignored and the query and fragment play no part. Absent when `url` is not an absolute address
// or its path names nothing ("https://h/"): an answer, not a failure, as each caller decides what
// a nameless address means to it.
std::optional<std::string> get_filename_from_url(std::string_view url);

// The address as it goes on the wire: the serialised form of `url` (spaces and other characters
// outside the standard's sets percent-encoded), or `url` unchanged when it does not parse, so the
// request fails with the transport's own reason.
std::string wire_address(std::string_view url);

// `value` percent-encoded for the query of a special address (as the query state encodes it),
// with "#" and "&" encoded too so that the value stays one query parameter.
std::string encode_query_value(std::string_view value);

// Whether `address` is written with `scheme` (given in lowercase, without ":") in any letter case.
// Reads the text only, so an address that does not parse still takes its scheme's proxy rule.
bool scheme_is(std::string_view address, std::string_view scheme);

// The server of an address as the user knows it ("dl.example.com", "127.0.0.1:8443"), never its
// userinfo; nothing when the address does not parse or names no host. An optional: errors carry
// it as context, so building one must not fail in turn.
std::optional<std::string> host_of(std::string_view address);

}  // namespace kestrel
