// Proxy values from the environment: checking them and showing them in the log without the
// password they may carry.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrel {

// "http://user:secret@host:3128" -> "http://user:***@host:3128". Works on any text, parsable or
// not, so a malformed value never reaches the log with its password either.
std::string redact_proxy(std::string_view value);

// The value as curl should get it ("host:3128" gains "http://"), or an error naming the
// (redacted) value when it is not a usable proxy address.
Result<std::string> check_proxy_address(std::string_view value);

// Whether a NO_PROXY value exempts `host` (an address's host: a name, an IPv4 address or a
// bracketed IPv6 address) from the proxy, by curl's rules: entries are separated by commas or
// spaces; a name entry matches itself and every name below it, with or without a leading dot;
// an IP entry matches that address, or a range written as CIDR ("10.0.0.0/8", "fd00::/8");
// "*" as the whole value matches every host. Names compare without case and without a final
// dot. An entry with a port ("example.com:8080") matches nothing, as in curl.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace kestrel
