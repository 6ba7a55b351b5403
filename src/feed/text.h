// Turning the bytes of a response or file into UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {
namespace feed_text {

bool is_utf8(std::string_view bytes);

// UTF-8 with every malformed sequence replaced by U+FFFD (one per maximal bad subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace feed_text

// See retrieval.h.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace kestrel
