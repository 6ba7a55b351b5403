/*
 * Decides from a response's status and Content-Range header whether its body may go into the file.
 * Both public functions share one strict header reader: check_part_response compares the range it
 * yields with the range asked for and turns it into a byte allowance, while complete_length takes
 * only the total. Everything here is a pure function of its arguments, with no shared state and no
 * required order of calls.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "download/part.h"

namespace kestrel {

namespace {

// The whole text must be digits: from_chars takes no sign or leading space for an unsigned number,
// reports overflow through ec, and the pointer test refuses trailing characters. "12x" returns
// false although `out` already holds 12, so use `out` only after true.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) {
    return false;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// "bytes A-B/L" or "bytes A-B/*".
bool parse_content_range(std::string_view value, std::uint64_t& first, std::uint64_t& last) {
  value = trim(value);
  constexpr std::string_view unit = "bytes ";
  if (value.size() < unit.size()) {
    return false;
  }
  for (std::size_t i = 0; i < unit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != unit[i]) {
      return false;
    }
  }
  value = trim(value.substr(unit.size()));
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  std::uint64_t length = 0;
  const std::string_view total = value.substr(slash + 1);
  if (total != "*" && !parse_u64(total, length)) {
    return false;
  }
  return parse_u64(value.substr(0, dash), first) &&
         parse_u64(value.substr(dash + 1, slash - dash - 1), last) && first <= last;
}

}  // namespace

std::optional<std::uint64_t> complete_length(const std::optional<std::string>& content_range) {
  if (!content_range) {
    return std::nullopt;
  }
  std::string_view value = trim(*content_range);
  constexpr std::string_view unit = "bytes ";
  if (value.size() < unit.size() ||
      !std::equal(unit.begin(), unit.end(), value.begin(), [](char u, char v) {
        return u == std::tolower(static_cast<unsigned char>(v));
      })) {
    return std::nullopt;
  }
  value = trim(value.substr(unit.size()));
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  const std::string_view range = value.substr(0, slash);
  // The full header is parsed again so that a total next to a broken range is not believed; "*" is
  // exempt because it names no range.
  if (range != "*" && !parse_content_range(*content_range, first, last)) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  // A last byte at or past the length contradicts it: "bytes 0-99/50" gives nothing, "bytes
  // 0-49/50" gives 50. A "*" total fails parse_u64.
  if (!parse_u64(value.substr(slash + 1), length) || (range != "*" && last >= length)) {
    return std::nullopt;
  }
  return length;
}

Result<std::uint64_t> check_part_response(long status,
                                          const std::optional<std::string>& content_range,
                                          std::uint64_t offset, std::optional<std::uint64_t> end) {
  if (status == 200 && offset == 0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  if (status == 200) {
    return fail(fmt::format("status 200 (the whole file) for a range from {}", offset));
  }
  if (status != 206) {
    return fail(fmt::format("unexpected status {} for a range from {}", status, offset));
  }
  if (!content_range) {
    return fail("status 206 without Content-Range");
  }
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (!parse_content_range(*content_range, first, last)) {
    return fail(fmt::format("unreadable Content-Range \"{}\"", *content_range));
  }
  // A range that ends before `end` is accepted, so success does not mean the response covers
  // everything asked for.
  if (first != offset || (end && last > *end)) {
    const std::string asked = end ? fmt::format("{}-{}", offset, *end) : fmt::format("{}-", offset);
    return fail(fmt::format("Content-Range \"{}\" does not match the range {} asked for",
                            *content_range, asked));
  }
  // Both ends are inclusive: 100-199 allows 100 bytes.
  return last - first + 1;
}

}  // namespace kestrel
