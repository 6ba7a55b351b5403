// kestrel_embed, the build-time tool that compiles the page into the installer, run as the build
// runs it: a broken or half-written source must fail the build, never be compiled in silently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

test::ProgramRun run_embed(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KESTREL_EMBED_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_without_proxies(argv);
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

TEST(EmbedTool, WritesEveryFileSortedAndFailsLoudly) {
  TempDir dir("kestrel-embed");
  write_file(dir / "page/index.html", "<p>\"quoted\"?</p>");
  write_file(dir / "page/assets/z.js", "export {}");
  write_file(dir / "page/assets/a b.css", "");
  write_file(dir / "not-a-folder", "x");
  const fs::path out = dir / "embedded.cpp";

  auto r = run_embed({out.string(), (dir / "page").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string source = read_file(out);
  const auto first = source.find("// /assets/a b.css");
  const auto second = source.find("// /assets/z.js");
  const auto third = source.find("// /index.html");
  ASSERT_NE(third, std::string::npos) << source;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_TRUE(contains(source, "std::span<const File> files() { return {kFiles, 3}; }"));
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));

  // A disk that is full (here: no file may grow, its signal ignored so the write itself fails)
  // fails the run, and the source of the last good run stays as it was.
  const std::vector<std::string> limited{
      "/bin/sh",          "-c",         "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
      KESTREL_EMBED_TOOL, out.string(), (dir / "page").string()};
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"full disk", limited, "cannot write"},
           {"not a folder",
            {KESTREL_EMBED_TOOL, out.string(), (dir / "not-a-folder").string()},
            "is not a folder"},
           {"no arguments", {KESTREL_EMBED_TOOL}, "usage: kestrel_embed"},
       }) {
    SCOPED_TRACE(c.name);
    r = test::run_without_proxies(c.argv);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(read_file(out), source);
  }
}

}  // namespace
}  // namespace kestrel
