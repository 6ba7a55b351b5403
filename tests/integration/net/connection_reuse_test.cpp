// Kept-alive connections, seen from the servers' side: nginx's connection log names the TCP
// connection (and, for HTTPS, whether its handshake resumed a session) of every request, and the
// scripted server counts the connections it accepted.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/run.h"
#include "net/http_client.h"
#include "script_server.h"
#include "support/fake_clock.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::NginxConnectionRecord;
using test::NginxServer;

constexpr std::size_t kBig = 4 * 1024 * 1024;

HttpClient make_client(std::chrono::milliseconds timeout = 30s) {
  HttpClient::Options o;
  o.connect_timeout = timeout;
  o.read_timeout = timeout;
  o.ca_file = test::test_ca().ca_file.string();
  return HttpClient(o);
}

// nginx serving /small (100 bytes) and /big (4 MiB) of the pattern, whose records name a
// request by its query.
struct Served {
  test::TempDir root;
  std::unique_ptr<NginxServer> nginx;

  explicit Served(std::string extra_config = {}) {
    root.write("small", test::pattern_bytes(100));
    root.write("big", test::pattern_bytes(kBig));
    nginx = std::make_unique<NginxServer>(
        test::NginxOptions{.root = root.path(), .extra_server_config = std::move(extra_config)});
  }
  std::string url(bool https, const std::string& path) const {
    return https ? nginx->https_url(path) : nginx->http_url(path);
  }
  // The record of the request whose address ended in `uri`, once nginx logged `count` requests.
  NginxConnectionRecord record(const std::string& uri, std::size_t count) const {
    for (const auto& r : nginx->connection_log(count)) {
      if (r.uri == uri)
        return r;
    }
    ADD_FAILURE() << "nginx logged no request for " << uri;
    return {};
  }
  std::set<std::uint64_t> connections(std::size_t count) const {
    std::set<std::uint64_t> ids;
    for (const auto& r : nginx->connection_log(count))
      ids.insert(r.connection);
    return ids;
  }
};

HttpRequest ranged(const std::string& url, const std::string& range) {
  HttpRequest request{.url = url};
  request.headers.emplace_back("Range", "bytes=" + range);
  return request;
}

// The size probe stops at the head of a one-byte range; then come ranged parts, a retry of one
// and a whole-file request, one after the other: all of them ride the probe's connection, and
// over HTTPS that is one handshake for all.
TEST(ConnectionReuse, SequentialRequestsToOneServerShareOneConnection) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    Served served;
    ASSERT_TRUE(served.nginx->ok());
    const HttpClient client = make_client();
    const std::string pattern = test::pattern_bytes(kBig);

    auto probe = client.stream(
        ranged(served.url(https, "/big?probe"), "0-0"), [](const HttpResponse&) { return false; },
        [](std::string_view) { return false; });
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(probe->status, 206);
    EXPECT_EQ(probe->header("Content-Range"), "bytes 0-0/" + std::to_string(kBig));

    struct Part {
      const char* query;
      std::size_t from, to;
    };
    for (const Part& p : {Part{"part1", 0, kBig / 2 - 1}, Part{"part2", kBig / 2, kBig - 1},
                          Part{"retry2", kBig / 2 + 1000, kBig - 1}}) {
      auto got = client.send(ranged(served.url(https, std::string("/big?") + p.query),
                                    std::to_string(p.from) + "-" + std::to_string(p.to)));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, 206);
      EXPECT_TRUE(got->body == pattern.substr(p.from, p.to - p.from + 1)) << p.query;
    }
    auto whole = client.send({.url = served.url(https, "/small?whole")});
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->body, test::pattern_bytes(100));

    const auto log = served.nginx->connection_log(5);
    ASSERT_EQ(log.size(), 5u);
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].connection, log[0].connection) << log[i].uri;
      EXPECT_EQ(log[i].request_on_connection, i + 1) << log[i].uri;
    }
  }
}

// Waits until `parties` requests are all under way (each has its head), so that they are known
// to run at the same time; gives up after a while so that a client that queued them fails the
// test instead of hanging it.
class AllUnderWay {
 public:
  explicit AllUnderWay(int parties) : left_(parties) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ <= 0)
      all_.notify_all();
    return all_.wait_for(lock, 60s, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

// Runs `count` requests for /big at once (all under way together), each checking its bytes.
void run_together(const Served& served, const HttpClient& client, bool https, int count,
                  const std::string& round) {
  AllUnderWay together(count);
  std::vector<std::thread> threads;
  std::vector<int> ok(static_cast<std::size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const std::string url = served.url(https, "/big?" + round + std::to_string(i));
      bool all_there = false;
      std::string body;
      auto got = client.stream(
          {.url = url},
          [&](const HttpResponse&) {
            all_there = together.arrive_and_wait();
            return true;
          },
          [&](std::string_view piece) {
            body.append(piece);
            return true;
          });
      ok[static_cast<std::size_t>(i)] =
          got && all_there && body.size() == kBig && body == test::pattern_bytes(kBig);
    });
  }
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < count; ++i)
    EXPECT_TRUE(ok[static_cast<std::size_t>(i)]) << round << i;
}

// Parts are separate TCP connections, over HTTP/2 too (nginx offers it on HTTPS): four requests
// under way at once are four connections. Four more after them reuse those four, with no new
// handshake.
TEST(ConnectionReuse, ConcurrentRequestsEachHaveTheirOwnConnection) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    Served served;
    ASSERT_TRUE(served.nginx->ok());
    const HttpClient client = make_client();
    run_together(served, client, https, 4, "first");
    EXPECT_EQ(served.connections(4).size(), 4u);
    run_together(served, client, https, 4, "second");
    EXPECT_EQ(served.connections(8).size(), 4u);
  }
}

// A second connection to a server the client has talked to resumes the TLS session instead of
// a full handshake (where the server keeps sessions: curl offers no session tickets).
TEST(ConnectionReuse, ANewConnectionResumesTheTlsSession) {
  Served served("ssl_session_cache shared:kestrel:1m;");
  ASSERT_TRUE(served.nginx->ok());
  const HttpClient client = make_client();
  auto first = client.send({.url = served.url(true, "/small?first")});
  ASSERT_TRUE(first) << first.error().text();
  run_together(served, client, true, 2, "pair");
  const auto log = served.nginx->connection_log(3);
  ASSERT_EQ(log.size(), 3u);
  const std::uint64_t kept = served.record("/small?first", 3).connection;
  EXPECT_FALSE(served.record("/small?first", 3).session_reused);
  int fresh = 0;
  for (const auto& r : log) {
    if (r.connection != kept) {
      ++fresh;
      EXPECT_TRUE(r.session_reused) << r.uri;
    }
  }
  EXPECT_EQ(fresh, 1);
}

// However a request ends early, its connection is not handed to the next request in a broken
// state: the next one, to the same server, gets the whole right body (on another connection,
// since the ended one rode the warm-up's connection and is gone).
TEST(ConnectionReuse, ARequestAfterOneEndedEarlyGetsTheRightBytes) {
  struct Case {
    const char* name;
    // Makes the request for /big end early; `abandon` and `stop` are the request's.
    std::function<Result<HttpResponse>(const HttpClient&, const std::string& url,
                                       std::atomic<bool>& abandon, std::stop_source& stop)>
        end_early;
  };
  auto stop_in_body = [](std::function<bool()> step) {
    return [step](const HttpClient& c, const std::string& url, std::atomic<bool>& abandon,
                  std::stop_source& stop) {
      test::FakeTime time;
      const RunContext run({.stall_budget = 120s, .low_speed_limit = 0}, stop.get_token(),
                           time.now());
      HttpRequest request{.url = url};
      request.run = &run;
      request.abandon = &abandon;
      return c.stream(request, nullptr, [step](std::string_view) { return step(); });
    };
  };
  std::atomic<bool>* abandon_flag = nullptr;
  std::stop_source* stop_source = nullptr;
  const std::vector<Case> cases = {
      {"the receiver stops the body (a size limit)", stop_in_body([] { return false; })},
      {"abandoned mid-body", stop_in_body([&] {
         *abandon_flag = true;
         return true;
       })},
      {"the run cancelled mid-body", stop_in_body([&] {
         stop_source->request_stop();
         return true;
       })},
      {"the head handler refuses a whole file (wrong status)",
       [](const HttpClient& c, const std::string& url, std::atomic<bool>&, std::stop_source&) {
         return c.stream(
             {.url = url}, [](const HttpResponse& h) { return h.status == 206; },
             [](std::string_view) { return true; });
       }},
  };
  for (const bool https : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(https ? "https: " : "http: ") + c.name);
      Served served;
      ASSERT_TRUE(served.nginx->ok());
      const HttpClient client = make_client();
      ASSERT_TRUE(client.send({.url = served.url(https, "/small?warm")}));
      std::atomic<bool> abandon{false};
      std::stop_source stop;
      abandon_flag = &abandon;
      stop_source = &stop;
      auto ended = c.end_early(client, served.url(https, "/big?ended"), abandon, stop);
      EXPECT_TRUE(!ended || ended->status == 200) << "ended early, or stopped at the head";

      auto after = client.send({.url = served.url(https, "/big?after")});
      ASSERT_TRUE(after) << after.error().text();
      EXPECT_EQ(after->status, 200);
      EXPECT_TRUE(after->body == test::pattern_bytes(kBig));
      const auto warm = served.record("/small?warm", 3);
      EXPECT_EQ(served.record("/big?ended", 3).connection, warm.connection);
      EXPECT_NE(served.record("/big?after", 3).connection, warm.connection);
    }
  }
}

// A kept-alive connection whose server goes silent is still watched by the read timeout: the
// request fails as timed out, or, when its head handler wanted only the head, succeeds with it.
// Both rode the first request's connection.
TEST(ConnectionReuse, AKeptAliveConnectionThatGoesSilentIsStillTimed) {
  for (const bool head_only : {false, true}) {
    SCOPED_TRACE(head_only ? "head handler wants the head only" : "whole body wanted");
    std::atomic<int> served_requests{0};
    test::ScriptServer server([&](const test::ScriptRequest&, test::ScriptConnection& conn) {
      if (served_requests.fetch_add(1) == 0)
        return conn.write(test::http_response(200, "first"));
      conn.write("HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\nab");
      conn.pause(20s);
      return false;
    });
    const HttpClient client = make_client(400ms);
    auto first = client.send({.url = server.url("/one")});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->body, "first");
    auto second = client.stream(
        {.url = server.url("/two")}, [&](const HttpResponse&) { return !head_only; },
        [](std::string_view) { return true; });
    if (head_only) {
      ASSERT_TRUE(second) << second.error().text();
      EXPECT_EQ(second->status, 206);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, ErrorKind::timeout) << second.error().text();
    }
    EXPECT_EQ(server.connections(), 1);
    // The silent connection is not kept: the next request opens another.
    served_requests = 0;
    auto third = client.send({.url = server.url("/three")});
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_EQ(third->body, "first");
    EXPECT_EQ(server.connections(), 2);
  }
}

// Connections are per server and per way there: requests to nginx's two ports take one
// connection each, and a request through a proxy never rides a direct connection to the same
// server (nor a direct one the proxy's).
TEST(ConnectionReuse, DifferentServersAndProxiesDoNotShareAConnection) {
  Served served;
  ASSERT_TRUE(served.nginx->ok());
  test::FaultServer proxy;
  ASSERT_TRUE(proxy.ok());
  HttpClient::Options o;
  o.ca_file = test::test_ca().ca_file.string();
  o.http_proxy = proxy.proxy_url();
  o.no_proxy = "localhost";  // localhost goes direct, 127.0.0.1 through the proxy
  const HttpClient client(o);
  const std::string direct = "http://localhost:" + std::to_string(served.nginx->http_port());
  const std::vector<std::string> urls = {
      direct + "/small?direct1",
      served.url(true, "/small?tls1"),
      served.nginx->http_url("/small?proxied1"),
      direct + "/small?direct2",
      served.url(true, "/small?tls2"),
      served.nginx->http_url("/small?proxied2"),
  };
  for (const auto& url : urls) {
    auto got = client.send({.url = url});
    ASSERT_TRUE(got) << url << ": " << got.error().text();
    EXPECT_EQ(got->body, test::pattern_bytes(100)) << url;
  }
  const auto r = [&](const char* uri) { return served.record(uri, urls.size()); };
  EXPECT_EQ(r("/small?direct1").connection, r("/small?direct2").connection);
  EXPECT_EQ(r("/small?tls1").connection, r("/small?tls2").connection);
  EXPECT_NE(r("/small?direct1").connection, r("/small?tls1").connection);
  for (const char* proxied : {"/small?proxied1", "/small?proxied2"}) {
    EXPECT_NE(r(proxied).connection, r("/small?direct1").connection) << proxied;
    EXPECT_NE(r(proxied).connection, r("/small?tls1").connection) << proxied;
  }
  const auto seen = proxy.requests();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const test::RecordedRequest& q) { return q.proxied; }),
            2);
}

// An HTTPS request that rides a kept-alive tunnel through a proxy and breaks mid-body is the
// server's failure (retried like any broken transfer), not a proxy that failed to reach it.
TEST(ConnectionReuse, AFailureOnAReusedTunnelIsTheServersNotTheProxys) {
  test::FaultServer origin({.routes = {{"/ok", {{"body_size", 100}}},
                                       {"/cut", {{"body_size", 100000}, {"cut_after", 1000}}}},
                            .https = true});
  test::FaultServer proxy;
  ASSERT_TRUE(origin.ok());
  ASSERT_TRUE(proxy.ok());
  HttpClient::Options o;
  o.ca_file = test::test_ca().ca_file.string();
  o.https_proxy = proxy.proxy_url();
  const HttpClient client(o);
  auto ok = client.send({.url = origin.url("/ok")});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, test::pattern_bytes(100));
  auto cut = client.send({.url = origin.url("/cut")});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::network) << cut.error().text();
  EXPECT_EQ(cut.error().text().find("proxy"), std::string::npos) << cut.error().text();
  const auto seen = proxy.requests();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const test::RecordedRequest& q) { return q.method == "CONNECT"; }),
            1)
      << "both requests rode one tunnel";
}

// The inodes of this process's TCP sockets whose far end is 127.0.0.1:`port`.
std::set<std::string> sockets_to(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  char far_end[16];
  std::snprintf(far_end, sizeof far_end, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (remote == far_end)
      inodes.insert(inode);
  }
  return inodes;
}

// Kept-alive connections stay open while the installer runs other programs (the unpacker):
// they are closed on exec, never inherited.
TEST(ConnectionReuse, KeptAliveConnectionsAreNotInheritedByOtherPrograms) {
  Served served;
  ASSERT_TRUE(served.nginx->ok());
  const HttpClient client = make_client();
  for (const bool https : {false, true})
    ASSERT_TRUE(client.send({.url = served.url(https, "/small")}));
  std::set<std::string> inodes = sockets_to(served.nginx->http_port());
  inodes.merge(sockets_to(served.nginx->https_port()));
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:["))
      continue;
    if (!inodes.contains(target.substr(8, target.size() - 9)))
      continue;
    ++kept;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  EXPECT_EQ(kept, 2) << "one kept-alive connection to each port";
}

}  // namespace
}  // namespace kestrel
