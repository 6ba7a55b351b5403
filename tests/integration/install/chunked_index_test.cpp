// The index of a chunked form as the installer fetches it: only the one the feed vouches for
// (size and hash), never more bytes than the feed says, and never a size no release needs.
#include <gtest/gtest.h>

#include "core/run.h"
#include "core/settings.h"
#include "install/chunked.h"
#include "stream/index.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Builds a small index of four chunks, serves it and altered copies from a local nginx over HTTPS,
// and fetches each through a form that states the expected size, hash and totals. The good copy
// must parse; every other case must fail with its own error kind. All fetches share one client and
// one run, and the server's log is counted at the end.
std::string index_bytes() {
  StreamIndex index;
  for (std::uint32_t i = 0; i < 4; ++i) {
    ChunkRecord r;
    r.size = 20000;
    r.packed_size = 1000 + i;
    r.id.fill(static_cast<std::uint8_t>(i));
    index.chunks.push_back(r);
  }
  index.recount();
  const auto bytes = serialize_index(index);
  return std::string(bytes.begin(), bytes.end());
}

// The size and hash come from bytes while url says what is served, so passing a different file's
// address creates a mismatch. The two totals fit index_bytes alone: 1000 + 1001 + 1002 + 1003 =
// 4006 packed and 4 * 20000 = 80000 unpacked.
ChunkedForm form_for(const std::string& bytes, const std::string& url) {
  ChunkedForm form;
  form.format = kChunkedFormat;
  form.index_url = url;
  form.index_size = bytes.size();
  form.index_sha256 = to_hex(
      sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  form.stream_size = 4006;
  form.content_size = 80000;
  return form;
}

TEST(ChunkedIndex, OnlyTheIndexTheFeedVouchesForIsRead) {
  test::TempDir root;
  const std::string good = index_bytes();
  root.write("good.kindex", good);
  std::string other = good;
  // Flipping one bit keeps the length, so the hash has to catch this copy.
  other[60] ^= 1;
  root.write("other.kindex", other);
  root.write("longer.kindex", good + "more");
  test::NginxServer nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok());
  Settings settings = product_settings();
  // The test server's certificate comes from the test authority, so this must be set before the
  // client is created.
  settings.ca_file = test::test_ca().ca_file.string();
  test::ScopedEnv no_proxy("HTTPS_PROXY", std::nullopt);
  const auto client = create_http_client(settings, 5s).value();
  RunContext run(run_clock_limits(settings));

  const auto fetched =
      fetch_stream_index(*client, form_for(good, nginx.https_url("/good.kindex")), &run);
  ASSERT_TRUE(fetched) << fetched.error().detail;
  EXPECT_EQ(fetched->chunks.size(), 4U);

  struct Case {
    const char* name;
    ChunkedForm form;
    ErrorKind kind;
  };
  ChunkedForm sizes = form_for(good, nginx.https_url("/good.kindex"));
  // The index bytes still match their size and hash; the form now claims 4007 where the chunks add
  // up to 4006.
  sizes.stream_size += 1;
  ChunkedForm huge = form_for(good, nginx.https_url("/good.kindex"));
  huge.index_size = kMaxIndexBytes + 1;
  const std::vector<Case> cases = {
      {"other bytes", form_for(good, nginx.https_url("/other.kindex")), ErrorKind::checksum},
      {"more bytes than the feed says", form_for(good, nginx.https_url("/longer.kindex")),
       ErrorKind::checksum},
      {"sizes that are not the feed's", sizes, ErrorKind::checksum},
      {"missing on the server", form_for(good, nginx.https_url("/absent.kindex")), ErrorKind::http},
      {"larger than any release needs", huge, ErrorKind::archive},
  };
  for (const auto& c : cases) {
    const auto got = fetch_stream_index(*client, c.form, &run);
    // Stops here on an unexpected success, since error() below needs a failed result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().detail;
  }
  // One request for each case but the oversized claim, which was refused before asking.
  EXPECT_EQ(nginx.access_log_lines(5).size(), 5U);
}

}  // namespace
}  // namespace kestrel
