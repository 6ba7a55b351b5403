// A chunked release delivered over real loopback servers into the real archive tool: cold, seeded
// from an older installed copy or another bundle, resumed, and from servers that damage a chunk or
// ignore Range.
#include "stream/deliver.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "core/settings.h"
#include "stream/canonical_tar.h"
#include "stream/pack.h"
#include "stream/pipe_sink.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) {
    c = static_cast<char>(gen() % 64 + 32);  // compressible like real binaries, not by much
  }
  return out;
}

// A bundle of `files` files of 60–300 KB whose content depends on (seed, file number): a later
// release changes a few of them by giving them another seed.
void write_bundle(const fs::path& root, const std::string& app, int files,
                  const std::map<int, unsigned>& changed = {}) {
  for (int i = 0; i < files; ++i) {
    const unsigned seed = changed.count(i) != 0 ? changed.at(i) : static_cast<unsigned>(i + 1);
    test::write_file(root / app / "Contents" / "Frameworks" / fmt::format("lib{}.so", i),
                     random_text(60000 + 2400 * static_cast<std::size_t>(i % 100), seed));
  }
  test::write_file(root / app / "Contents" / "Info.plist", "<plist/>\n");
}

std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).generic_string();
    out[rel] = e.is_regular_file() ? test::read_file(e.path()) : "dir";
  }
  return out;
}

// Collects what reaches the unpacker, for tests that check what got through.
class CollectingSink final : public StreamSink {
 public:
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> bytes_;
};

// The archive tool reading the tar from its standard input, as the installer runs it.
class UnpackSink final : public StreamSink {
 public:
  explicit UnpackSink(const fs::path& dest) {
    EXPECT_TRUE(pipe_.start({"7z", "x", "-y", "-si", "-ttar", "-snld20", "-o" + dest.string()}));
  }
  Result<void> write(std::span<const std::uint8_t> bytes) override { return pipe_.write(bytes); }
  Result<ProcessOutput> finish() { return pipe_.finish(); }

 private:
  PipeSink pipe_;
};

// A sink that ends the run after `limit` bytes, as a kill would.
class FailingSink final : public StreamSink {
 public:
  explicit FailingSink(std::uint64_t limit) : limit_(limit) {}
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    seen_ += bytes.size();
    if (seen_ > limit_) {
      return fail("stopped", ErrorKind::cancelled);
    }
    return {};
  }

 private:
  std::uint64_t limit_;
  std::uint64_t seen_ = 0;
};

class DeliverStream : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.ca_file = test::test_ca().ca_file.string();
    auto made = create_http_client(settings_, 5s);
    ASSERT_TRUE(made);
    client_ = *made;
  }

  // Packs `app` under `tree` as the server's App.kstream.
  PackedStream publish(const fs::path& tree, const fs::path& server_root) {
    fs::create_directories(server_root);
    auto packed = pack_stream(tree, {"App.app"}, server_root / "App.kstream", 3, 4);
    EXPECT_TRUE(packed) << (packed ? "" : packed.error().detail);
    return packed ? *packed : PackedStream{};
  }

  StreamJob job(const PackedStream& release, const std::string& url) {
    StreamJob j;
    j.index = &release.index;
    j.stream_hash = release.stream_hash;
    j.source = StreamSource{url, "", "App.kstream"};
    j.local_dir = cache_ / "App.kstream";
    j.client = client_.get();
    return j;
  }

  // Body bytes nginx sent for the stream file, from its access log.
  static std::uint64_t served_bytes(const test::NginxServer& server) {
    std::uint64_t total = 0;
    for (const std::string& line : server.access_log_lines()) {
      std::istringstream words(line);
      std::string method, uri, status;
      std::uint64_t bytes = 0;
      words >> method >> uri >> status >> bytes;
      total += uri == "/App.kstream" ? bytes : 0;
    }
    return total;
  }

  Settings settings_ = product_settings();
  std::shared_ptr<const HttpClient> client_;
  test::ScopedEnv no_proxy_{"HTTPS_PROXY", std::nullopt};
  test::ScopedEnv no_proxy_lower_{"https_proxy", std::nullopt};
  TempDir dir_{"kestrel-stream-it"};
  fs::path cache_ = [this] {
    fs::create_directories(dir_ / "cache");
    return dir_ / "cache";
  }();
};

TEST_F(DeliverStream, AColdInstallUnpacksTheReleaseWhileItArrives) {
  write_bundle(dir_ / "v1", "App.app", 40);
  const auto release = publish(dir_ / "v1", dir_ / "www");
  test::NginxServer server({.root = dir_ / "www"});
  ASSERT_TRUE(server.ok());

  UnpackSink sink(dir_ / "staging");
  std::uint64_t last = 0;
  auto j = job(release, server.https_url("/App.kstream"));
  j.progress = [&](std::uint64_t delivered) { last = delivered; };
  const auto report = deliver_stream(j, sink);
  ASSERT_TRUE(report) << report.error().text() << ": " << report.error().detail;
  const auto unpacked = sink.finish();
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->exit_code, 0) << unpacked->out << unpacked->err;
  EXPECT_EQ(listing(dir_ / "staging"), listing(dir_ / "v1"));
  EXPECT_EQ(last, release.index.stream_size);
  EXPECT_EQ(report->bytes_fetched, release.index.packed_size);
  EXPECT_EQ(served_bytes(server), release.index.packed_size);
}

TEST_F(DeliverStream, AnUpdateFetchesOnlyWhatTheInstalledCopyLacks) {
  write_bundle(dir_ / "v1", "App.app", 60);
  write_bundle(dir_ / "v2", "App.app", 60, {{3, 1003}, {17, 1017}, {41, 1041}});
  const auto release = publish(dir_ / "v2", dir_ / "www");
  test::NginxServer server({.root = dir_ / "www"});
  ASSERT_TRUE(server.ok());

  UnpackSink sink(dir_ / "staging");
  auto j = job(release, server.https_url("/App.kstream"));
  j.seeds = {SeedTree{dir_ / "v1", {"App.app"}}};
  const auto report = deliver_stream(j, sink);
  ASSERT_TRUE(report) << report.error().detail;
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(listing(dir_ / "staging"), listing(dir_ / "v2"));

  // What was fetched: the three changed files' chunks, plus at most the merged gaps.
  std::uint64_t absent = 0;
  std::set<Sha256> seed_ids;
  (void)scan_chunks(dir_ / "v1", {"App.app"}, [&](const Sha256& id, auto) {
    seed_ids.insert(id);
    return Result<void>{};
  });
  for (const auto& c : release.index.chunks) {
    absent += seed_ids.count(c.id) == 0 ? c.packed_size : 0;
  }
  EXPECT_LE(served_bytes(server), absent + absent / 10 + 3 * kMergeGap);
  EXPECT_LT(served_bytes(server), release.index.packed_size / 10);
  EXPECT_GT(report->bytes_seeded, release.index.stream_size * 9 / 10);
}

TEST_F(DeliverStream, AnotherBundleOnDiskSeedsAFirstInstall) {
  // The release: 15 shared frameworks and 30 files of its own. Another product of the maker holds
  // the same frameworks under other names.
  std::uint64_t shared = 0;
  for (int i = 0; i < 15; ++i) {
    const std::string body = random_text(90000, 100 + static_cast<unsigned>(i));
    shared += body.size();
    test::write_file(dir_ / "rel/App.app/Contents/Frameworks" / fmt::format("f{}.so", i), body);
    test::write_file(dir_ / "other/Other.app/Contents/Shared" / fmt::format("x{}", i), body);
  }
  for (int i = 0; i < 30; ++i) {
    test::write_file(dir_ / "rel/App.app/Contents/Resources" / fmt::format("r{}", i),
                     random_text(90000, 200 + static_cast<unsigned>(i)));
  }
  const auto release = publish(dir_ / "rel", dir_ / "www");
  test::NginxServer server({.root = dir_ / "www"});
  ASSERT_TRUE(server.ok());
  UnpackSink sink(dir_ / "staging");
  auto j = job(release, server.https_url("/App.kstream"));
  j.seeds = {SeedTree{dir_ / "installed-nothing", {"App.app"}},
             SeedTree{dir_ / "other", {"Other.app"}}};
  const auto report = deliver_stream(j, sink);
  ASSERT_TRUE(report) << report.error().detail;
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(listing(dir_ / "staging"), listing(dir_ / "rel"));
  EXPECT_GE(report->bytes_seeded, shared);
  // A third of the content was on disk: about two thirds of the stream are served.
  EXPECT_LT(served_bytes(server), release.index.packed_size * 7 / 10);
}

TEST_F(DeliverStream, ADamagedChunkNeverReachesTheUnpacker) {
  write_bundle(dir_ / "v1", "App.app", 30);
  const auto release = publish(dir_ / "v1", dir_ / "www");
  const ChunkRecord& victim = release.index.chunks[release.index.chunks.size() / 2];
  std::string body = test::read_file(dir_ / "www/App.kstream");
  body[victim.packed_offset + victim.packed_size / 2] ^= 0x20;
  test::write_file(dir_ / "bad/App.kstream", body);

  test::NginxServer bad({.root = dir_ / "bad"});
  ASSERT_TRUE(bad.ok());
  CollectingSink sink;
  const auto report = deliver_stream(job(release, bad.https_url("/App.kstream")), sink);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, ErrorKind::checksum);
  EXPECT_NE(report.error().detail.find(fmt::format("offset {}", victim.packed_offset)),
            std::string::npos)
      << report.error().detail;
  // Nothing from the damaged chunk on got through, and what did is the release's own start (the
  // run may stop before the chunks ahead of the damaged one have all arrived).
  EXPECT_LE(sink.bytes_.size(), victim.offset);
  class Whole final : public TarSink {
   public:
    void member() override {}
    void content(std::uint64_t) override {}
    Result<void> write(std::span<const std::uint8_t> b) override {
      bytes.insert(bytes.end(), b.begin(), b.end());
      return {};
    }
    std::vector<std::uint8_t> bytes;
  } whole;
  ASSERT_TRUE(write_canonical_tar(dir_ / "v1", {"App.app"}, whole));
  EXPECT_TRUE(std::equal(sink.bytes_.begin(), sink.bytes_.end(), whole.bytes.begin()));
}

TEST_F(DeliverStream, ADamagedChunkIsFetchedOnceMoreFromTheAlternateHost) {
  write_bundle(dir_ / "v1", "App.app", 30);
  const auto release = publish(dir_ / "v1", dir_ / "www");
  const ChunkRecord& victim = release.index.chunks[3];
  std::string body = test::read_file(dir_ / "www/App.kstream");
  body[victim.packed_offset] ^= 0x01;
  test::write_file(dir_ / "bad/App.kstream", body);
  test::NginxServer bad({.root = dir_ / "bad"});
  test::NginxServer good({.root = dir_ / "www"});
  ASSERT_TRUE(bad.ok() && good.ok());

  UnpackSink sink(dir_ / "staging");
  auto j = job(release, bad.https_url("/App.kstream"));
  j.source.alternate_url = good.https_url("/App.kstream");
  const auto report = deliver_stream(j, sink);
  ASSERT_TRUE(report) << report.error().detail;
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(listing(dir_ / "staging"), listing(dir_ / "v1"));
  EXPECT_EQ(served_bytes(good), victim.packed_size);
}

TEST_F(DeliverStream, AServerThatIgnoresRangeIsReadOnceInOrder) {
  write_bundle(dir_ / "v1", "App.app", 40);
  const auto release = publish(dir_ / "v1", dir_ / "www");
  test::FaultServer server(
      {.root = dir_ / "www", .routes = {{"/App.kstream", {{"ignore_range", true}}}}});
  ASSERT_TRUE(server.ok());
  UnpackSink sink(dir_ / "staging");
  const auto report = deliver_stream(job(release, server.url("/App.kstream")), sink);
  ASSERT_TRUE(report) << report.error().detail;
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(listing(dir_ / "staging"), listing(dir_ / "v1"));
  // Several connections asked for ranges; one full body was read, the others stopped at its head.
  EXPECT_GT(server.requests().size(), 1U);
  EXPECT_EQ(report->bytes_fetched, release.index.packed_size);
}

TEST_F(DeliverStream, ASeedThatChangedOnDiskIsFetchedInstead) {
  write_bundle(dir_ / "v1", "App.app", 40);
  const auto release = publish(dir_ / "v1", dir_ / "www");
  fs::copy(dir_ / "v1", dir_ / "installed", fs::copy_options::recursive);
  const fs::path damaged = dir_ / "installed/App.app/Contents/Frameworks/lib7.so";
  std::string body = test::read_file(damaged);
  body[body.size() / 2] ^= 0x10;
  test::write_file(damaged, body);
  test::NginxServer server({.root = dir_ / "www"});
  ASSERT_TRUE(server.ok());

  UnpackSink sink(dir_ / "staging");
  auto j = job(release, server.https_url("/App.kstream"));
  j.seeds = {SeedTree{dir_ / "installed", {"App.app"}}};
  const auto report = deliver_stream(j, sink);
  ASSERT_TRUE(report) << report.error().detail;
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(listing(dir_ / "staging"), listing(dir_ / "v1"));
  EXPECT_GT(report->bytes_fetched, 0U);
  EXPECT_LT(report->bytes_fetched, 300000U);  // that file's chunks and their merged neighbours
}

TEST_F(DeliverStream, AStoppedRunResumesFromTheChunksThatLanded) {
  write_bundle(dir_ / "v1", "App.app", 50);
  const auto release = publish(dir_ / "v1", dir_ / "www");
  test::NginxServer server({.root = dir_ / "www"});
  ASSERT_TRUE(server.ok());
  FailingSink stopped(release.index.stream_size / 2);
  auto j = job(release, server.https_url("/App.kstream"));
  j.connections = 1;  // so that what landed before the stop is the stream's first half
  ASSERT_FALSE(deliver_stream(j, stopped));

  UnpackSink sink(dir_ / "staging");
  auto again = job(release, server.https_url("/App.kstream"));
  // What was on disk is told before it is counted as delivered, and only it.
  std::uint64_t found = 0;
  std::uint64_t delivered = 0;
  again.found_on_disk = [&](std::uint64_t bytes) {
    EXPECT_GE(found + bytes, delivered) << "told after progress counted it";
    found += bytes;
  };
  again.progress = [&](std::uint64_t now) { delivered = now; };
  const auto report = deliver_stream(again, sink);
  ASSERT_TRUE(report) << report.error().detail;
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(listing(dir_ / "staging"), listing(dir_ / "v1"));
  EXPECT_GT(report->bytes_resumed, 0U);
  EXPECT_LT(report->bytes_fetched, release.index.packed_size);
  EXPECT_GT(found, 0U);
  EXPECT_LT(found, release.index.stream_size);
}

// Chunks from the installed copy need no request, so only the delivery itself can see a cancel:
// it stops at the next chunk instead of feeding the whole release to the unpacker.
TEST_F(DeliverStream, ACancelStopsADeliveryFromSeedsAtTheNextChunk) {
  write_bundle(dir_ / "v1", "App.app", 30);
  const auto release = publish(dir_ / "v1", dir_ / "www");
  ASSERT_GT(release.index.chunks.size(), 2U);
  test::NginxServer server({.root = dir_ / "www"});
  ASSERT_TRUE(server.ok());
  std::stop_source stop;
  RunContext run(run_clock_limits(settings_), stop.get_token());
  // The user presses Cancel while the first chunk goes to the unpacker.
  class CancellingSink final : public StreamSink {
   public:
    explicit CancellingSink(std::stop_source& stop) : stop_(stop) {}
    Result<void> write(std::span<const std::uint8_t>) override {
      ++writes;
      stop_.request_stop();
      return {};
    }
    int writes = 0;

   private:
    std::stop_source& stop_;
  } sink(stop);
  auto j = job(release, server.https_url("/App.kstream"));
  j.seeds = {SeedTree{dir_ / "v1", {"App.app"}}};
  j.run = &run;
  const auto report = deliver_stream(j, sink);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, ErrorKind::cancelled) << report.error().detail;
  EXPECT_EQ(sink.writes, 1);
}

TEST_F(DeliverStream, ALocalCopyOfAnotherReleaseIsNotTrusted) {
  write_bundle(dir_ / "v1", "App.app", 20);
  write_bundle(dir_ / "v2", "App.app", 20, {{0, 500}});
  const auto old_release = publish(dir_ / "v1", dir_ / "old");
  const auto release = publish(dir_ / "v2", dir_ / "www");
  test::NginxServer old_server({.root = dir_ / "old"});
  test::NginxServer server({.root = dir_ / "www"});
  ASSERT_TRUE(old_server.ok() && server.ok());
  CollectingSink first;
  ASSERT_TRUE(deliver_stream(job(old_release, old_server.https_url("/App.kstream")), first));

  UnpackSink sink(dir_ / "staging");
  const auto report = deliver_stream(job(release, server.https_url("/App.kstream")), sink);
  ASSERT_TRUE(report) << report.error().detail;
  ASSERT_TRUE(sink.finish());
  EXPECT_EQ(report->bytes_resumed, 0U);
  EXPECT_EQ(listing(dir_ / "staging"), listing(dir_ / "v2"));
}

}  // namespace
}  // namespace kestrel
