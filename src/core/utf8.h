// UTF-8 checks shared by everything that turns outside bytes (environment values, process
// output, response bodies, file contents) into text.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with each maximal ill-formed subpart replaced by one U+FFFD, as the Unicode
// standard and the WHATWG decoder recommend.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrel
