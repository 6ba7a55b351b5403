#include "feed/text.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(DecodeBody, ByteOrderMarkThenCharsetThenUtf8) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";
  for (const auto& c : std::vector<Case>{
           {"plain UTF-8", "version: 1", "", "version: 1"},
           {"UTF-8 BOM is dropped", "\xEF\xBB\xBFv: \xC3\xA9", "text/yaml; charset=iso-8859-1",
            "v: \xC3\xA9"},
           {"UTF-16LE BOM", std::string("\xFF\xFEv\0:\0 \0\xAC\x20", 10), "", "v: " + euro},
           {"UTF-16BE BOM beats the header", std::string("\xFE\xFF\0v\0:\0 \x20\xAC", 10),
            "text/plain; charset=utf-8", "v: " + euro},
           {"charset label, any case and quoted", "v: \x80\xE9",
            "text/yaml; Charset=\"Windows-1252\"", "v: " + euro + "\xC3\xA9"},
           {"latin1 reads as windows-1252", "\x80", "application/x-yaml;charset=ISO-8859-1", euro},
           {"utf-16le label without BOM", std::string("a\0b\0", 4), "text/plain; charset=utf-16le",
            "ab"},
           {"other labels through iconv", "\x82\xA0", "text/plain; charset=shift_jis",
            "\xE3\x81\x82"},
           {"unknown label reads as UTF-8", "v: \xC3\xA9", "text/plain; charset=klingon",
            "v: \xC3\xA9"},
           {"label with odd characters is not handed on", "v", "text/plain; charset=utf-8//ignore",
            "v"},
           {"charset missing a value", "v", "text/plain; charset=", "v"},
       }) {
    EXPECT_EQ(decode_body(c.body, c.content_type), c.expected) << c.name;
  }
}

TEST(DecodeBody, MalformedBytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"a\xFF"
            "b",
            "a" + r + "b"},
           {"\xE2\x82"
            "A",
            r + "A"},                            // one maximal subpart, one replacement
           {"\xF0\x80\x80", r + r + r},          // overlong lead: each byte on its own
           {"\xED\xA0\x80", r + r + r},          // a UTF-16 surrogate encoded in UTF-8
           {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
           {"\xC3", r},                          // cut short at the end
           {"ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
       }) {
    EXPECT_EQ(decode_body(c.in, ""), c.out);
  }
  // UTF-16: a lone surrogate and an odd final byte.
  EXPECT_EQ(decode_body(std::string("\xFF\xFE\x00\xD8"
                                    "a\0"
                                    "b",
                                    7),
                        ""),
            r + "a" + r);
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

}  // namespace
}  // namespace kestrel
