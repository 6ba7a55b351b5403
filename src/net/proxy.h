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

}  // namespace kestrel
