/*
 * Checks the file digests against fixed values and against the openssl command line, then the rule
 * that picks a digest from the expected checksum. Each test writes its own file into a temporary
 * directory and hashes it from there. Small contents are compared with digests written out in the
 * tables, while the large one needs the openssl program to be installed.
 */
#include "download/checksum.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/test_servers.h"

namespace kestrel {
namespace {

using test::TempDir;
using test::write_file;

// openssl's own command line as the reference for a file that spans many reads.
std::string openssl_dgst(const char* algo, const std::filesystem::path& path) {
  // With -r the line starts with the digest, then a space and the file name, so cutting at the
  // first space leaves the bare hex.
  const std::string cmd = std::string("openssl dgst -") + algo + " -r '" + path.string() + "'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) {
    return {};
  }
  // A SHA-512 digest is 128 hex digits, so it fits even when a long path is cut off.
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, pipe) ? buf : "";
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

struct DigestCase {
  std::string content;
  const char* md5_hex;
  const char* md5_b64;
  const char* sha512_b64;
};

TEST(Checksum, KnownDigestsInBothForms) {
  const std::vector<DigestCase> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "1B2M2Y8AsgTpgAmY7PhCfg==",
       "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cg==",
       "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw=="},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto path = dir.path() / "f";
    write_file(path, c.content);
    EXPECT_EQ(calc_md5(path, false).value(), c.md5_hex);
    EXPECT_EQ(calc_md5(path, true).value(), c.md5_b64);
    EXPECT_EQ(calc_sha512(path, true).value(), c.sha512_b64);
    // SHA-512 gives 64 bytes, two hex digits each; only the length of this form is checked here.
    EXPECT_EQ(calc_sha512(path, false).value().size(), 128u);
  }
}

TEST(Checksum, LargeFileMatchesOpenssl) {
  TempDir dir;
  const auto path = dir.path() / "big";
  std::mt19937_64 rng(7);
  // 3,158,073 bytes, an odd count, so reads of any even size end with a partial one. The fixed
  // seed gives the same bytes every run.
  std::string content(3 * 1024 * 1024 + 12345, '\0');
  for (auto& c : content) {
    c = static_cast<char>(rng());
  }
  write_file(path, content);
  EXPECT_EQ(calc_md5(path, false).value(), openssl_dgst("md5", path));
  EXPECT_EQ(calc_sha512(path, false).value(), openssl_dgst("sha512", path));
}

TEST(Checksum, MissingFileIsAnError) {
  TempDir dir;
  EXPECT_FALSE(calc_md5(dir.path() / "nope", false));
  EXPECT_FALSE(calc_sha512(dir.path() / "nope", true));
  // The expected value has 32 characters, which selects MD5, so the call does have to open the
  // missing file.
  EXPECT_EQ(compute_checksum(dir.path() / "nope", "d41d8cd98f00b204e9800998ecf8427e"), "");
}

TEST(Checksum, RulePicksTheDigestByTheExpectedValue) {
  struct RuleCase {
    std::string expected;
    ChecksumKind kind;
    std::string computed_for_abc;
  };
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha =
      "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
  // Length alone decides: 31 and 33 characters sit either side of the MD5 length and both fall to
  // SHA-512.
  const std::vector<RuleCase> cases = {
      {"", ChecksumKind::None, ""},
      {md5, ChecksumKind::Md5Hex, md5},
      // Uppercase hex is still "32 bytes": hashed as MD5 and, compared byte for byte, never equal.
      {"900150983CD24FB0D6963F7D28E17F72", ChecksumKind::Md5Hex, md5},
      {sha, ChecksumKind::Sha512Base64, sha},
      {"short", ChecksumKind::Sha512Base64, sha},
      {std::string(31, 'a'), ChecksumKind::Sha512Base64, sha},
      {std::string(33, 'a'), ChecksumKind::Sha512Base64, sha},
  };
  TempDir dir;
  const auto path = dir.path() / "abc";
  write_file(path, "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(checksum_kind(c.expected), c.kind);
    EXPECT_EQ(compute_checksum(path, c.expected), c.computed_for_abc);
  }
}

}  // namespace
}  // namespace kestrel
