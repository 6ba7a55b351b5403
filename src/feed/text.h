// Turning the bytes of a response or file into UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

// The body as text: a byte-order mark selects UTF-8, UTF-16LE or UTF-16BE; else the charset of
// `content_type`; else UTF-8. Malformed sequences become U+FFFD. Unknown labels read as UTF-8.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace kestrel
