/*
 * Runs get_file_name over a table of URLs and checks the name it derives, or that it refuses. A
 * row pairs a URL with the expected name, or with nothing where the call must return an error. One
 * loop runs the rows and puts the URL in the failure trace.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "download/file_download.h"

namespace kestrel {
namespace {

struct NameCase {
  const char* url;
  std::optional<std::string> name;  // nothing: the download must fail
};

TEST(GetFileName, LastSegmentLowerCasedWithEncodingKept) {
  // Query and fragment must not take part in the search for the last slash: "b.zip?x=/y/z" gives
  // "b.zip", not "z".
  const std::vector<NameCase> cases = {
      {"https://h/Files/App-1.2.ZIP?t=1.2", "app-1.2.zip"},
      {"https://h/x/Part.7z?t=1.2", "part.7z"},
      {"https://h/a/b/App%20X.zip?t=1", "app%20x.zip"},
      {"https://h/a/%C3%84pfel.7Z", "%c3%84pfel.7z"},
      {"https://h/a/\xC3\x84pfel.7z", "%c3%84pfel.7z"},  // raw UTF-8 is encoded, then lowered
      {"https://h/a/b.zip#frag", "b.zip"},
      {"https://h/a/b.zip?x=/y/z", "b.zip"},
      {"HTTPS://H:8443/A/B.ZIP", "b.zip"},
      {"http://127.0.0.1:8080/dl.x/part.7z", "part.7z"},
      {"https://h/a\\B.zip", "b.zip"},  // a backslash counts as a slash in http(s) paths
      {"  https://h/a/c.zip\n", "c.zip"},
      {"https://h/a/./c.zip", "c.zip"},
      {"https://h/a/", std::nullopt},
      {"https://h/", std::nullopt},
      {"https://h", std::nullopt},
      {"https://h/a/b/..", std::nullopt},
      {"https://h/a/?t=1", std::nullopt},
      {"/Volumes/x/engine-1.0.7z", std::nullopt},
      {"ftp://h/a.zip", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto name = get_file_name(c.url);
    if (c.name) {
      ASSERT_TRUE(name.has_value()) << name.error().text();
      EXPECT_EQ(*name, *c.name);
    } else {
      // The streamed *name is evaluated only when the check fails, which is exactly when a value
      // exists.
      EXPECT_FALSE(name.has_value()) << *name;
    }
  }
}

}  // namespace
}  // namespace kestrel
