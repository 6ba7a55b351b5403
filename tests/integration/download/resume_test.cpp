// A download killed half-way goes on in the next run of the real tool: the control file beside the
// partial file says where each part stopped, and the server's validator decides whether the bytes
// on disk still belong to its file.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/resume.h"
#include "download_fixture.h"
#include "support/feed_tool.h"
#include "support/throttle_relay.h"

namespace kestrel::download_test {
namespace {

using test::NginxServer;
using test::read_file;

constexpr std::size_t kSize = 4 * 1024 * 1024;

// The offsets reached so far according to the control file, summed over the parts; 0 while the
// file is missing or being replaced.
std::uint64_t control_progress(const std::filesystem::path& control) {
  std::ifstream in(control);
  std::stringstream text;
  text << in.rdbuf();
  auto record = parse_resume_record(text.str());
  if (!record) {
    return 0;
  }
  std::uint64_t done = 0;
  for (const auto& part : record->parts) {
    done += part.offset - part.start;
  }
  return done;
}

class Resume : public DownloadTest {};

TEST_F(Resume, KilledToolGoesOnInTheNextRun) {
  enum class Between { nothing, file_changed, control_corrupted };
  struct Case {
    const char* name;
    Between between;
  };
  const std::vector<Case> cases = {
      {"same file: resumed", Between::nothing},
      {"file changed on the server: If-Range answers 200, downloaded whole", Between::file_changed},
      {"corrupt control file: started from zero", Between::control_corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("kestrel-resume-www");
    std::string content = test::pattern_bytes(kSize);
    test::write_file(root / "app.bin", content);
    // Slow enough that the kill lands early (the control file, not the clock, says when) with
    // seconds to spare before the end, however loaded the machine that watches for it is.
    NginxServer nginx({.root = root.path(), .limit_rate = "512k"});
    ASSERT_TRUE(nginx.ok());
    const auto out = dir_ / c.name;
    std::filesystem::create_directories(out);
    const auto file = out / "app.bin";
    const auto control = control_path(file);
    // --verbose: the resume decision is read from the log lines on standard error.
    const std::vector<std::string> argv = test::feed_tool_argv(
        {"get", "--quiet", "--verbose", nginx.http_url("/app.bin"), out.string()});

    test::ChildProcess first;
    ASSERT_TRUE(first.start(argv, false));
    // The control file is replaced by a rename each time it is written.
    ASSERT_TRUE(test::wait_for_change_in(
        out, [&] { return control_progress(control) >= kSize / 4; }, std::chrono::seconds(60)))
        << "the control file never showed a quarter of the file";
    ::kill(first.pid(), SIGKILL);
    first.stop();
    ASSERT_TRUE(std::filesystem::exists(file));

    if (c.between == Between::file_changed) {
      // Same size, other bytes, a later modification time: another ETag and Last-Modified.
      for (auto& ch : content) {
        ch = static_cast<char>(ch ^ 0x5a);
      }
      test::write_file(root / "app.bin.new", content);
      std::filesystem::rename(root / "app.bin.new", root / "app.bin");
      std::filesystem::last_write_time(
          root / "app.bin", std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    } else if (c.between == Between::control_corrupted) {
      test::write_file(control, "{\"url\": \"half a reco");
    }

    const auto second = test::run_without_proxies(argv);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(read_file(file) == content);
    EXPECT_FALSE(std::filesystem::exists(control));
    // The second run's ranged request is the last line: it asked for the rest only, and got it.
    // Each run sends a probe and a part; a run told that the file changed sends both again.
    const auto lines = nginx.access_log_lines(c.between == Between::file_changed ? 6 : 4);
    ASSERT_FALSE(lines.empty());
    std::istringstream last(lines.back());
    std::string method, uri, status, range;
    std::uint64_t bytes = 0;
    last >> method >> uri >> status >> bytes >> range;
    EXPECT_EQ(status, "206") << lines.back();
    ASSERT_TRUE(range.starts_with("bytes=")) << lines.back();
    const std::uint64_t from = std::stoull(range.substr(6));
    EXPECT_EQ(range, "bytes=" + std::to_string(from) + "-" + std::to_string(kSize - 1));
    EXPECT_EQ(bytes, kSize - from);
    if (c.between == Between::nothing) {
      EXPECT_GE(from, kSize / 4);
      EXPECT_NE(second.err.find("resume download app.bin at " + std::to_string(from)),
                std::string::npos)
          << second.err;
    } else {
      EXPECT_EQ(from, 0u);  // everything again
      EXPECT_EQ(second.err.find("resume download"), std::string::npos) << second.err;
      EXPECT_NE(second.err.find("download app.bin again from zero"), std::string::npos)
          << second.err;
    }
  }
}

// The parts as the control file names them; none while it is missing or being replaced.
std::vector<ResumePart> control_parts(const std::filesystem::path& control) {
  std::ifstream in(control);
  std::stringstream text;
  text << in.rdbuf();
  auto record = parse_resume_record(text.str());
  return record ? record->parts : std::vector<ResumePart>{};
}

// Parts that gather their bodies into large writes, as planned or split while they ran: a kill at
// any moment leaves a control file that claims only bytes on disk, and the next run goes on from
// every part it names, asking for no byte the file already holds.
TEST_F(Resume, KilledMultiPartDownloadGoesOnByteIdentical) {
  struct Case {
    const char* name;
    bool through_relay;  // each connection capped by the relay (parts are added), else by nginx
    std::size_t size;    // four parts as planned either way
    std::size_t parts_before_kill;
  };
  const std::vector<Case> cases = {
      {"four parts as planned", false, 33u << 20, 4},
      // Sixteen seconds on the four planned parts: time enough to see them split however loaded
      // the machine is.
      {"parts split while running", true, 64u << 20, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("kestrel-resume-www");
    const std::string content = test::pattern_bytes(c.size);
    test::write_file(root / "app.bin", content);
    NginxServer nginx(
        {.root = root.path(),
         .limit_rate = c.through_relay ? std::nullopt : std::optional<std::string>("1m")});
    ASSERT_TRUE(nginx.ok());
    // 1 MiB/s a connection: seconds before the end even with every part added.
    std::optional<test::ThrottleRelay> relay;
    if (c.through_relay) {
      relay.emplace(nginx.http_port(), test::ThrottleRelay::Mode::each_connection, 1 << 20);
      ASSERT_TRUE(relay->ok());
    }
    const std::string url = c.through_relay
                                ? "http://127.0.0.1:" + std::to_string(relay->port()) + "/app.bin"
                                : nginx.http_url("/app.bin");
    const auto out = dir_ / (c.through_relay ? "split" : "four");
    std::filesystem::create_directories(out);
    const auto file = out / "app.bin";
    const auto control = control_path(file);
    const std::vector<std::string> argv{KESTREL_FEED_TOOL, "get", "--quiet", url, out.string()};
    test::ChildProcess first;
    ASSERT_TRUE(first.start(argv, false));
    ASSERT_TRUE(test::wait_for_change_in(
        out,
        [&] {
          return control_parts(control).size() >= c.parts_before_kill &&
                 control_progress(control) >= c.size / 4;
        },
        std::chrono::seconds(120)))
        << "the control file never showed a quarter of the file in enough parts";
    ::kill(first.pid(), SIGKILL);
    first.stop();

    auto parts = control_parts(control);
    ASSERT_GE(parts.size(), c.parts_before_kill);
    std::sort(parts.begin(), parts.end(),
              [](const ResumePart& a, const ResumePart& b) { return a.start < b.start; });
    const std::string partial = read_file(file);
    std::vector<std::string> rest;
    for (const auto& part : parts) {
      // What the control file claims is on disk is on disk, byte for byte (a part split off that
      // wrote nothing yet claims nothing, and may start past the file's end).
      if (part.offset > part.start) {
        ASSERT_LE(part.offset, partial.size()) << "part at " << part.start;
        EXPECT_TRUE(partial.substr(part.start, part.offset - part.start) ==
                    content.substr(part.start, part.offset - part.start))
            << "part at " << part.start;
      }
      if (part.offset <= *part.end) {
        rest.push_back("bytes=" + std::to_string(part.offset) + "-" + std::to_string(*part.end));
      }
    }

    const std::size_t before = nginx.access_log_lines(5).size();
    const auto second = test::run_without_proxies(argv);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(read_file(file) == content);
    EXPECT_FALSE(std::filesystem::exists(control));
    // The second run: its probe, then one request per unfinished part for exactly its rest, and
    // any part it split off in turn; none asks for a byte before its part's offset.
    const auto lines = nginx.access_log_lines(before + 1 + rest.size());
    std::vector<std::string> asked;
    for (std::size_t i = before; i < lines.size(); ++i) {
      std::istringstream line(lines[i]);
      std::string method, uri, status, bytes, range;
      line >> method >> uri >> status >> bytes >> range;
      if (range == "bytes=0-0") {
        continue;
      }
      asked.push_back(range);
      ASSERT_TRUE(range.starts_with("bytes=")) << lines[i];
      const std::uint64_t from = std::stoull(range.substr(6));
      const auto holder = std::find_if(parts.begin(), parts.end(), [&](const ResumePart& part) {
        return part.start <= from && from <= *part.end;
      });
      ASSERT_NE(holder, parts.end()) << range;
      EXPECT_GE(from, holder->offset) << range << " asks again for bytes on disk";
    }
    std::sort(asked.begin(), asked.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_TRUE(std::includes(asked.begin(), asked.end(), rest.begin(), rest.end()))
        << ::testing::PrintToString(asked) << " lacks one of " << ::testing::PrintToString(rest);
  }
}

}  // namespace
}  // namespace kestrel::download_test
