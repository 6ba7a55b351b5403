// The page files go through tools/embed at build time (fixture/ here) and must come back from
// the executable byte for byte, under their paths, with the type the webview needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/embedded.h"

namespace kestrel::embedded {
namespace {

// Binary mode keeps line endings as they are on platforms that would translate them. A file that
// cannot be opened reads as an empty string.
std::string read_fixture(const std::string& rel) {
  std::ifstream in(std::filesystem::path(KESTREL_SHELL_FIXTURE) / rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedFiles, EveryFixtureFileComesBackUnchanged) {
  struct Case {
    const char* path;
    const char* file;
  };
  // The rows cover binary content, an empty file, and a nested path with spaces. Embedded paths
  // start with a slash, fixture paths do not.
  for (const Case& c :
       {Case{"/all_bytes.bin", "all_bytes.bin"}, Case{"/empty.txt", "empty.txt"},
        Case{"/index.html", "index.html"},
        Case{"/nested/deeper/Name With Space.ttf", "nested/deeper/Name With Space.ttf"}}) {
    SCOPED_TRACE(c.path);
    auto data = read(c.path);
    ASSERT_TRUE(data.has_value()) << data.error().text();
    EXPECT_EQ(*data, read_fixture(c.file));
  }
}

TEST(EmbeddedFiles, TableIsSortedAndCompressed) {
  auto all = files();
  // A file added to or removed from the fixture directory changes this number, and an added one
  // also needs a row in the test above.
  ASSERT_EQ(all.size(), 4u);
  // Strictly less, so a path listed twice fails as well as one out of order.
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_LT(all[i - 1].path, all[i].path);
  }
  const File* big = find("/all_bytes.bin");
  ASSERT_NE(big, nullptr);
  // `size` is the length after unpacking, 40 * 256 = 10240, while `compressed` holds the bytes
  // stored in the executable.
  EXPECT_EQ(big->size, 10240u);
  // 40 repeats of the same 256 bytes: Brotli must have made this much smaller.
  EXPECT_LT(big->compressed.size(), 1024u);
}

// Lookup is by exact path: no index page for "/", no change of case, no percent-decoding, no
// resolving of "..", and no match for a directory.
TEST(EmbeddedFiles, UnknownPathsAreNotFound) {
  for (const char* path :
       {"", "/", "index.html", "/INDEX.HTML", "/nested", "/nested/",
        "/nested/deeper/Name%20With%20Space.ttf", "/../index.html", "/index.html/", "/index.htm"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find(path), nullptr);
    auto data = read(path);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().text(), "no page file " + std::string(path));
  }
}

// The type comes from the path alone, and these files need not be embedded. Case is ignored, as
// ".MJS" shows, and only a dot in the last path segment counts: "/dir.js/file" has no extension.
// Unknown or empty extensions fall back to a plain byte stream.
TEST(EmbeddedFiles, MimeTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {
           Case{"/index.html", "text/html"},
           Case{"/assets/index-BbsvBR8A.js", "text/javascript"},
           Case{"/assets/mod.MJS", "text/javascript"},
           Case{"/assets/index-BinHDNwu.css", "text/css"},
           Case{"/glissa/slide00.png", "image/png"},
           Case{"/font/Nunito Sans-Bold600.ttf", "font/ttf"},
           Case{"/font/x.woff2", "font/woff2"},
           Case{"/font/OFL.txt", "text/plain"},
           Case{"/logo.svg", "image/svg+xml"},
           Case{"/data.json", "application/json"},
           Case{"/noextension", "application/octet-stream"},
           Case{"/dir.js/file", "application/octet-stream"},
           Case{"/trailingdot.", "application/octet-stream"},
           Case{"/archive.7z", "application/octet-stream"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type(c.path), c.type);
  }
}

}  // namespace
}  // namespace kestrel::embedded
