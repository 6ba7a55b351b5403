// How many connections the real engine opens behind a relay on loopback that throttles what nginx
// sends: more parts where each connection is capped, at most the one part tried where one cap is
// shared. The engine's own report (its "over N connections" line) is asserted, never a time; the
// rates leave the engine seconds of steady transfer however loaded the machine is.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "download/file_download.h"
#include "download/part_plan.h"
#include "download_fixture.h"
#include "support/test_servers.h"
#include "support/throttle_relay.h"

namespace kestrel::download_test {
namespace {

using test::ThrottleRelay;

// N of the engine's "download {url} ({size} bytes) over N connections" line for `url`.
std::optional<std::size_t> connections_logged(const std::string& log, const std::string& url) {
  const std::regex line("download " +
                        std::regex_replace(url, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)") +
                        R"( \(\d+ bytes\) over (\d+) connections?)");
  std::smatch match;
  if (!std::regex_search(log, match, line)) {
    return std::nullopt;
  }
  return std::stoul(match[1].str());
}

class Connections : public DownloadTest {
 protected:
  // Windows of half a second (a part moves half a MiB in one): the rule sees seconds of steady
  // transfer before the file ends.
  static DownloadLimits limits() {
    DownloadLimits limits;
    limits.connections.window = std::chrono::milliseconds(500);
    limits.connections.window_bytes = 256 * 1024;
    limits.connections.min_split = 256 * 1024;
    return limits;
  }
};

TEST_F(Connections, AddedBehindAPerConnectionCapNotBehindASharedOne) {
  constexpr std::size_t kSize = 24u << 20;
  const std::size_t planned = plan_parts(kSize).parts;  // three
  struct Case {
    const char* name;
    ThrottleRelay::Mode mode;
    double rate;
    std::size_t at_least;
    std::size_t at_most;
  };
  const std::vector<Case> cases = {
      // 1 MiB/s a connection: eight seconds on the planned parts. Two parts added means the first
      // one was judged to have paid.
      {"each connection capped", ThrottleRelay::Mode::each_connection, 1 << 20, planned + 2,
       kMaxPartsPerFile},
      // 4 MiB/s for all: the part tried shows that the total does not rise, and no other follows.
      {"one cap shared", ThrottleRelay::Mode::shared, 4 << 20, planned, planned + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("kestrel-connections-www");
    const std::string content = test::pattern_bytes(kSize);
    test::write_file(root / "app.bin", content);
    test::NginxServer nginx({.root = root.path()});
    ASSERT_TRUE(nginx.ok());
    ThrottleRelay relay(nginx.http_port(), c.mode, c.rate);
    ASSERT_TRUE(relay.ok());
    const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/app.bin";
    const auto out = dir_ / c.name;
    std::filesystem::create_directories(out);

    test::LogCapture log(log::Level::Info);
    auto http = client(std::chrono::seconds(30));
    ASSERT_TRUE(http);
    const auto limits = this->limits();
    auto path = download_file("app", url, out.string(), *http, {}, run_, limits);
    ASSERT_TRUE(path) << path.error().detail;
    EXPECT_TRUE(test::read_file(*path) == content);

    const auto used = connections_logged(log.text(), url);
    ASSERT_TRUE(used) << log.text();
    EXPECT_GE(*used, c.at_least) << log.text();
    EXPECT_LE(*used, c.at_most) << log.text();
    // The probe's connection and one per part at least went through the relay.
    EXPECT_GE(relay.accepted(), *used);
  }
}

}  // namespace
}  // namespace kestrel::download_test
