/*
 * Walks bytes one sequence at a time to check or repair UTF-8. Both public functions loop over
 * sequence_at, which judges the bytes at an index and reports how many to step over. That step is
 * at least 1 even for bad input, so the loops end.
 */
#include "core/utf8.h"

#include <cstddef>

namespace kestrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at bytes[i], or 0 when it is ill-formed; `consumed`
// gets the length of the maximal ill-formed subpart to replace in that case.
std::size_t sequence_at(std::string_view bytes, std::size_t i, std::size_t& consumed) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c < 0x80) {
    consumed = 1;
    return 1;
  }
  std::size_t len = 0;
  // These bounds hold for the second byte only, where the lead bytes E0, ED, F0 and F4 narrow them
  // to shut out overlongs, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) {
      lo = 0xA0;
    } else if (c == 0xED) {
      hi = 0x9F;
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) {
      lo = 0x90;
    } else if (c == 0xF4) {
      hi = 0x8F;
    }
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t k = 1;
  while (k < len && i + k < bytes.size()) {
    const auto cc = static_cast<unsigned char>(bytes[i + k]);
    if (cc < lo || cc > hi) {
      break;
    }
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  // For E2 82 41, k stops at 2: the two bytes become one replacement and 41 is read afresh as "A".
  // A sequence cut off by the end of input ends the same way.
  consumed = k;
  return k == len ? len : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    if (sequence_at(bytes, i, consumed) == 0) {
      return false;
    }
    i += consumed;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    if (sequence_at(bytes, i, consumed) == 0) {
      out.append(kReplacement);
    } else {
      out.append(bytes.substr(i, consumed));
    }
    i += consumed;
  }
  return out;
}

}  // namespace kestrel
