#include "core/escape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// One input through every form: the log's escaping, a quoted name and an AppleScript literal
// share one writer, so a case that one form escapes and another keeps shows both rules at once.
TEST(EscapeFormsTest, EachFormKeepsItsOwnRules) {
  struct Case {
    const char* name;
    std::string in;
    std::string log;          // escape_control
    std::string name_form;    // quoted
    std::string applescript;  // applescript_string_literal
  };
  const std::vector<Case> cases = {
      {"plain", "a b.app", "a b.app", R"("a b.app")", R"("a b.app")"},
      {"empty", "", "", R"("")", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"line breaks and tab", "l1\nl2\r\t", R"(l1\nl2\r\t)", R"("l1\nl2\r\t")", R"("l1\nl2\r\t")"},
      {"escape sequence", "\x1b[31m", R"(\x1b[31m)", R"("\u{1b}[31m")", "\"\x1b[31m\""},
      {"low control", std::string("\x01\0", 2), R"(\x01\x00)", R"("\u{1}\u{0}")",
       std::string("\"\x01\0\"", 4)},
      {"delete", "\x7f", R"(\x7f)", R"("\u{7f}")", "\"\x7f\""},
      {"C1 control", "\xc2\x9b", R"(\u009b)", "\"\xc2\x9b\"", "\"\xc2\x9b\""},
      {"right-to-left override", "\xe2\x80\xae", R"(\u202e)", "\"\xe2\x80\xae\"",
       "\"\xe2\x80\xae\""},
      {"cut short after a lead byte", "x\xc2", "x\xc2", "\"x\xc2\"", "\"x\xc2\""},
      {"other UTF-8", "caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94",
       "\"caf\xc3\xa9 \xe2\x80\x94\"", "\"caf\xc3\xa9 \xe2\x80\x94\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_control(c.in), c.log);
    EXPECT_EQ(quoted(std::string_view(c.in)), c.name_form);
    EXPECT_EQ(applescript_string_literal(c.in), c.applescript);
  }
}

TEST(EscapeFormsTest, ListsAndPathsUseTheQuotedForm) {
  EXPECT_EQ(quoted_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quoted_list(std::vector<std::string>{"x", "a\tb"}), R"(["x", "a\tb"])");
  EXPECT_EQ(quoted(std::filesystem::path("/Apps/A \"b\".app")), R"("/Apps/A \"b\".app")");
}

}  // namespace
}  // namespace kestrel
