// Turning the bytes of a response or file into UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

// See retrieval.h.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace kestrel
