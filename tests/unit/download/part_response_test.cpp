/*
 * Checks how the answer to a ranged request is judged before its body is written.
 * check_part_response takes the status, the Content-Range header and the asked range, and returns
 * how many bytes may be written or an error. complete_length reads the total size from the same
 * header. Both are run over tables that mix exact, open, malformed and contradictory answers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/part.h"

namespace kestrel {
namespace {

// Used in two roles: as the allowance when a 200 answer brings the whole file, and as an asked end
// that must behave like an open range.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct ResponseCase {
  const char* name;
  long status;
  std::optional<std::string> content_range;
  std::uint64_t offset;
  // Inclusive, as in HTTP ranges: offset 0 with end 0 asks for one byte.
  std::optional<std::uint64_t> end;      // none: open range
  // Counts bytes, not a position: "bytes 100-199/1000" allows 199 - 100 + 1 = 100.
  std::optional<std::uint64_t> allowed;  // nothing: refused
};

TEST(PartResponse, OnlyTheAskedRangeIsWritten) {
  const std::vector<ResponseCase> cases = {
      {"exact range", 206, "bytes 100-199/1000", 100, 199, 100},
      {"shorter range from the offset", 206, "bytes 100-149/1000", 100, 199, 50},
      {"unknown total length", 206, "bytes 0-9/*", 0, 9, 10},
      {"1-byte file", 206, "bytes 0-0/1", 0, 0, 1},
      {"1-byte file, more than its byte", 206, "bytes 0-1/2", 0, 0, std::nullopt},
      {"open range", 206, "bytes 0-0/1", 0, std::nullopt, 1},
      {"open range from an offset", 206, "bytes 5-999/1000", 5, std::nullopt, 995},
      {"unknown size, wrapped end", 206, "bytes 5-999/1000", 5, kNoLimit, 995},
      {"unit in another case", 206, "Bytes 100-199/1000", 100, 199, 100},
      {"whole file for the part at 0", 200, std::nullopt, 0, 52'428'799, kNoLimit},
      {"whole file for a later part", 200, std::nullopt, 100, 199, std::nullopt},
      {"range not satisfiable", 416, "bytes */1000", 100, 199, std::nullopt},
      {"server error", 500, std::nullopt, 0, 199, std::nullopt},
      {"not found", 404, std::nullopt, 0, 199, std::nullopt},
      {"206 without Content-Range", 206, std::nullopt, 100, 199, std::nullopt},
      {"206 from another offset", 206, "bytes 0-99/1000", 100, 199, std::nullopt},
      {"206 past the asked end", 206, "bytes 100-299/1000", 100, 199, std::nullopt},
      {"206 garbage", 206, "bytes abc", 100, 199, std::nullopt},
      {"206 reversed", 206, "bytes 199-100/1000", 199, 199, std::nullopt},
      {"206 multipart unit", 206, "items 100-199/1000", 100, 199, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_part_response(c.status, c.content_range, c.offset, c.end);
    // A 200 answer passes only for the part at offset 0, since its body starts at byte 0 and would
    // land in the wrong place for a later part.
    if (c.allowed) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, *c.allowed);
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
}

TEST(PartResponse, RefusalNamesTheStatus) {
  auto result = check_part_response(416, std::nullopt, 100, 199);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("416"), std::string::npos);
}

// The size probe learns the file's size from the complete length of its one-byte answer.
TEST(PartResponse, CompleteLengthOfAContentRange) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> cases = {
      {"bytes 0-0/1234", 1234},
      {"Bytes 0-0/1", 1},
      {" bytes 0-0/5 ", 5},
      {"bytes */0", 0},  // an empty file refuses byte 0 with 416
      {"bytes */77", 77},
      {"bytes 0-0/*", std::nullopt},  // the server does not know
      {"bytes 0-9/5", std::nullopt},  // a range past its own length
      {"bytes 0-0/", std::nullopt},
      {"bytes 0-0/12x", std::nullopt},
      {"bytes 0-0/-1", std::nullopt},
      {"bytes 0-0/99999999999999999999", std::nullopt},
      {"items 0-0/10", std::nullopt},
      {"bytes 0-0", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, length] : cases) {
    SCOPED_TRACE(value.value_or("(none)"));
    EXPECT_EQ(complete_length(value), length);
  }
}

}  // namespace
}  // namespace kestrel
