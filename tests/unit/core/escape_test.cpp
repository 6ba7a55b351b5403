#include "core/escape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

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

// A script literal must read back as the text (JSON is the reader here; the bridge test runs the
// scripts in a JavaScript engine), and nothing in it may end the literal or the script element
// around it: no raw line or paragraph separator, no "</".
TEST(ScriptLiteralTest, ReadsBackAndNeverEndsTheScript) {
  struct Case {
    const char* name;
    std::string in;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"plain", "https://t.example/a?state=Startup&nocache=1",
       R"("https://t.example/a?state=Startup&nocache=1")"},
      {"empty", "", R"("")"},
      {"quotes of both kinds", R"(x"); alert('1'); (")", R"("x\"); alert('1'); (\"")"},
      {"backslash before a quote", R"(a\"b)", R"("a\\\"b")"},
      {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"NUL, escape and DEL", std::string("a\0\x1b\x7f", 4), R"("a\u0000\u001b\u007f")"},
      {"backspace and form feed", "\b\f", R"("\u0008\u000c")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"closing tag", "</script><script>x()</script>", R"("<\/script><script>x()<\/script>")"},
      {"slash after slash after angle", "<<//", R"("<<\//")"},
      {"angle and slash apart", "a < b / c", R"("a < b / c")"},
      {"separator cut short", "a\xe2\x80", "\"a\xef\xbf\xbd\""},
      {"invalid byte", "a\xff", "\"a\xef\xbf\xbd\""},
      // What only a terminal acts on stays: the script reads it as the same character.
      {"C1 and right-to-left override", "\xc2\x9b\xe2\x80\xae", "\"\xc2\x9b\xe2\x80\xae\""},
      {"other UTF-8", "caf\xc3\xa9 \xe2\x80\xa7", "\"caf\xc3\xa9 \xe2\x80\xa7\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string literal = js_string_literal(c.in);
    EXPECT_EQ(literal, c.literal);
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), utf8_lossy(c.in));
    EXPECT_EQ(literal.find("</"), std::string::npos);
    EXPECT_EQ(literal.find("\u2028"), std::string::npos);
    EXPECT_EQ(literal.find("\u2029"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrel
