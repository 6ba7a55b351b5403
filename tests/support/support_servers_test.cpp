// The support servers themselves, driven with the curl command-line tool so that a fault in our
// own HTTP client cannot hide a fault in the servers.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_servers.h"
#include "system/process.h"

namespace kestrel::test {
namespace {

using nlohmann::json;

// What one curl run left behind. The defaults, exit code -1 and status 0, remain when curl could
// not be run. Status is also 0 when no response arrived, since curl then prints 000.
struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string headers;
  std::string body;

  // The leading CRLF ties the match to the start of a line, so the status line, which comes first,
  // is not searched. The comparison is case-sensitive and only a prefix test: "ETag: " would match
  // whatever value follows.
  bool has_header(std::string_view line_start) const {
    std::string needle = "\r\n";
    needle.append(line_start);
    return headers.find(needle) != std::string::npos;
  }
};

// Headers and body go to files in a temporary folder and stdout carries only the status code, so
// binary bodies come back unchanged. The files are read before the folder is removed on return.
CurlResult curl(const std::vector<std::string>& args, int max_seconds = 10) {
  TempDir dir("kestrel-curl");
  std::vector<std::string> argv = {"curl",       "-s",
                                   "-D",         (dir / "headers").string(),
                                   "-o",         (dir / "body").string(),
                                   "-w",         "%{http_code}",
                                   "--max-time", std::to_string(max_seconds),
                                   "--noproxy",  "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A proxy given in args wins over --noproxy only when --noproxy is dropped.
  for (const std::string& a : args) {
    if (a == "-x") {
      // Elements 10 and 11 are --noproxy and its "*", so an option added ahead of them in the list
      // above shifts these indexes. The break matters as well: a second erase would take two of
      // the caller's own arguments.
      argv.erase(argv.begin() + 10, argv.begin() + 12);
      break;
    }
  }
  CurlResult r;
  auto ran = run_process(argv);
  if (!ran) {
    ADD_FAILURE() << "curl: " << ran.error().text();
    return r;
  }
  r.exit_code = ran->exit_code;
  r.status = std::atoi(ran->out.c_str());
  // read_file gives an empty string for a missing file, so a run that got no headers or body needs
  // no special case.
  r.headers = read_file(dir / "headers");
  r.body = read_file(dir / "body");
  return r;
}

TEST(TestCaTest, ServerCertificateVerifiesForLoopbackNames) {
  const TestCa& ca = test_ca();
  // No host name is given to openssl, so this checks the chain and the validity dates. The names
  // in the certificate are put to the test by curl below.
  auto ran = run_process(std::vector<std::string>{"openssl", "verify", "-CAfile",
                                                  ca.ca_file.string(), ca.cert_file.string()});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->success()) << ran->out << ran->err;
}

TEST(NginxServerTest, ServesRangedFileOverHttpsWithTheThrowawayCa) {
  TempDir root;
  const std::string content = pattern_bytes(100'000);
  root.write("files/data.bin", content);
  NginxServer nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok());

  CurlResult r =
      curl({"--cacert", nginx.ca_file(), "-r", "1000-1999", nginx.https_url("/files/data.bin")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, content.substr(1000, 1000));
  EXPECT_NE(r.headers.find("bytes 1000-1999/100000"), std::string::npos) << r.headers;

  // The certificate names localhost too, and plain HTTP serves the same tree.
  CurlResult by_name =
      curl({"--cacert", nginx.ca_file(),
            "https://localhost:" + std::to_string(nginx.https_port()) + "/files/data.bin"});
  EXPECT_EQ(by_name.status, 200);
  EXPECT_EQ(by_name.body, content);
  EXPECT_EQ(curl({nginx.http_url("/files/data.bin")}).body, content);

  // Without the CA the peer is refused: nothing was added to the system store.
  EXPECT_EQ(curl({nginx.https_url("/files/data.bin")}).exit_code, 60);

  // nginx may write its log line after curl has already returned, so the call waits for three
  // lines: the ranged request and the two full ones. The refused handshake never became a request.
  const auto lines = nginx.access_log_lines(3);
  ASSERT_FALSE(lines.empty());
  // The fields follow the log_format set by NginxServer: method, URI, status, body bytes sent and
  // the Range header.
  EXPECT_EQ(lines.front(), "GET /files/data.bin 206 1000 bytes=1000-1999");
}

TEST(NginxServerTest, RealBinaryTrustsTheCaOnlyInsideItsMountNamespace) {
  TempDir root;
  root.write("f.txt", "trusted");
  NginxServer nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok());
  // No --cacert here: curl can accept the certificate only through the bundle mounted over the
  // system one.
  auto ran = run_process(with_test_ca_trusted(
      {"curl", "-s", "--noproxy", "*", "--max-time", "10", nginx.https_url("/f.txt")}));
  ASSERT_TRUE(ran) << ran.error().text();
  // Making a mount namespace needs privileges that a container or a plain user may lack. That is a
  // limit of the machine, so the test is skipped and not failed.
  if (ran->exit_code != 0 && (ran->err.find("unshare") != std::string::npos ||
                              ran->err.find("mount") != std::string::npos)) {
    GTEST_SKIP() << "no mount namespace here: " << ran->err;
  }
  EXPECT_EQ(ran->out, "trusted") << ran->err;
  // Outside it the system store is untouched.
  EXPECT_EQ(curl({nginx.https_url("/f.txt")}).exit_code, 60);
}

TEST(NginxServerTest, LimitRateSlowsEachConnection) {
  TempDir root;
  root.write("big.bin", pattern_bytes(400'000));
  NginxServer nginx({.root = root.path(), .limit_rate = "20k"});
  ASSERT_TRUE(nginx.ok());
  // 400 kB at 20 kB/s takes 20 s; one second gets only a part.
  CurlResult r = curl({nginx.http_url("/big.bin")}, 1);
  // 28 is curl's exit code for reaching its time limit.
  EXPECT_EQ(r.exit_code, 28);
  EXPECT_GT(r.body.size(), 0u);
  EXPECT_LT(r.body.size(), 400'000u);
  // pattern_bytes(n) is the start of every longer pattern, so a partial body can be checked at
  // whatever length it reached.
  EXPECT_EQ(r.body, pattern_bytes(r.body.size()));
}

TEST(NginxServerTest, StopEndsTheProcess) {
  NginxServer nginx({});
  ASSERT_TRUE(nginx.ok());
  // Taken before stop(), which forgets the child's pid. That child is the timeout wrapper around
  // nginx, so the curl call at the end separately checks that nginx no longer listens.
  const pid_t pid = nginx.pid();
  nginx.stop();
  // Signal 0 delivers nothing and only tests whether the pid exists. It still succeeds for an
  // unreaped child, so a failure shows that stop() has reaped it too.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_NE(curl({nginx.http_url("/")}, 2).exit_code, 0);
}

// Starts each test with a fresh server, no routes and an empty record. The tests then install
// routes into the running server with set_routes.
class FaultServerTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 5000;
  FaultServer server{{.routes = json::object()}};

  // A fatal failure here keeps the test body from running against a server that has no port.
  void SetUp() override { ASSERT_TRUE(server.ok()); }
};

TEST_F(FaultServerTest, RangesAreHonouredByDefault) {
  server.set_routes({{"/f", {{"body_size", kSize}}}});
  const std::string all = pattern_bytes(kSize);

  CurlResult whole = curl({server.url("/f")});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, all);

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // For 5000 bytes the last valid offset is 4999. An open end and an end past the file both stop
  // there, "-10" means the last ten bytes, and a start of 5000 is already outside, which gives 416
  // with only the size in Content-Range.
  const Case cases[] = {
      {"100-199", 206, "bytes 100-199/5000", all.substr(100, 100)},
      {"4990-", 206, "bytes 4990-4999/5000", all.substr(4990)},
      {"4990-9999", 206, "bytes 4990-4999/5000", all.substr(4990)},
      {"-10", 206, "bytes 4990-4999/5000", all.substr(4990)},
      {"5000-", 416, "bytes */5000", ""},
  };
  for (const Case& c : cases) {
    CurlResult r = curl({"-r", c.range, server.url("/f")});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_TRUE(r.has_header("Content-Range: " + c.content_range)) << c.range << r.headers;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
}

TEST_F(FaultServerTest, ServesFilesFromRootAndRefusesEscapes) {
  TempDir root;
  root.write("dir/a.txt", "hello");
  FaultServer files({.root = root.path()});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(curl({files.url("/dir/a.txt")}).body, "hello");
  EXPECT_EQ(curl({files.url("/dir/missing")}).status, 404);
  // curl normally removes the dot segments before sending. --path-as-is puts them on the wire, so
  // it is the server that has to refuse them.
  EXPECT_EQ(curl({"--path-as-is", files.url("/../../etc/passwd")}).status, 404);
}

TEST_F(FaultServerTest, CutAfterClosesMidBody) {
  server.set_routes({{"/f", {{"body_size", kSize}, {"cut_after", 1234}}}});
  CurlResult r = curl({server.url("/f")});
  EXPECT_EQ(r.exit_code, 18);  // partial file
  // The length still promises all 5000 bytes, which is how a client can tell that the body was
  // cut.
  EXPECT_TRUE(r.has_header("Content-Length: 5000"));
  EXPECT_EQ(r.body, pattern_bytes(1234));
}

TEST_F(FaultServerTest, StallsBeforeHeadersAndMidBody) {
  server.set_routes({{"/before", {{"body_size", 10}, {"stall_before_headers", 5}}},
                     {"/mid", {{"body_size", kSize}, {"stall_after", 300}, {"stall_seconds", 5}}}});
  CurlResult before = curl({server.url("/before")}, 1);
  EXPECT_EQ(before.exit_code, 28);  // timed out
  // Not even a status line arrived, unlike the second case, where the headers and 300 bytes came
  // before the stall.
  EXPECT_EQ(before.status, 0);

  CurlResult mid = curl({server.url("/mid")}, 1);
  EXPECT_EQ(mid.exit_code, 28);
  EXPECT_EQ(mid.status, 200);
  EXPECT_EQ(mid.body, pattern_bytes(300));
}

TEST_F(FaultServerTest, ChosenStatusAndTimesLimit) {
  // The route has both a size and a text, and the text is what gets sent.
  server.set_routes({{"/f", {{"body_size", 10}, {"status", 503}, {"body", "busy"}, {"times", 2}}}});
  EXPECT_EQ(curl({server.url("/f")}).status, 503);
  CurlResult second = curl({server.url("/f")});
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "busy");
  // After two uses the path is served normally: a file under no root is missing.
  EXPECT_EQ(curl({server.url("/f")}).status, 404);
}

TEST_F(FaultServerTest, HeaderShapingBehaviours) {
  server.set_routes({
      {"/nolen", {{"body_size", kSize}, {"no_content_length", true}}},
      {"/norange", {{"body_size", kSize}, {"ignore_range", true}}},
      {"/short", {{"body_size", 100}, {"content_length", 200}}},
      {"/badrange", {{"body_size", kSize}, {"content_range", "bytes 0-9/5000"}}},
      {"/extra", {{"body", "x"}, {"headers", {{"ETag", "\"v1\""}}}}},
  });
  CurlResult nolen = curl({server.url("/nolen")});
  // Exit code 0 shows that curl still recognised the end of the body, so a missing length is not
  // mistaken for a cut transfer.
  EXPECT_EQ(nolen.exit_code, 0);
  EXPECT_EQ(nolen.headers.find("Content-Length"), std::string::npos) << nolen.headers;
  EXPECT_EQ(nolen.body, pattern_bytes(kSize));

  CurlResult norange = curl({"-r", "100-199", server.url("/norange")});
  // A 200 with the full body is a permitted answer to a range request, and a client that resumes
  // downloads must cope with it.
  EXPECT_EQ(norange.status, 200);
  EXPECT_EQ(norange.body.size(), kSize);

  CurlResult shortened = curl({server.url("/short")});
  // 200 bytes are announced and 100 are sent, which curl reports as a partial file, code 18.
  EXPECT_EQ(shortened.exit_code, 18);
  EXPECT_EQ(shortened.body.size(), 100u);

  CurlResult badrange = curl({"-r", "100-199", server.url("/badrange")});
  EXPECT_EQ(badrange.status, 206);
  // The route's header replaces the true one: bytes 100-199 were asked for and 0-9 is claimed.
  EXPECT_TRUE(badrange.has_header("Content-Range: bytes 0-9/5000")) << badrange.headers;

  EXPECT_TRUE(curl({server.url("/extra")}).has_header("ETag: \"v1\""));
}

TEST_F(FaultServerTest, DripSendsSlowly) {
  server.set_routes(
      {{"/drip", {{"body_size", 3000}, {"drip", {{"chunk", 100}, {"interval", 0.2}}}}}});
  // 3000 bytes at 100 per 0.2 s take 6 s; a 1 s limit sees only the first few chunks.
  CurlResult r = curl({server.url("/drip")}, 1);
  EXPECT_EQ(r.exit_code, 28);
  EXPECT_GT(r.body.size(), 0u);
  EXPECT_LT(r.body.size(), 3000u);
  EXPECT_EQ(r.body, pattern_bytes(r.body.size()));
}

TEST_F(FaultServerTest, RedirectChainsAreRecordedHopByHop) {
  server.set_routes({{"/start", {{"redirect", "/chain"}, {"redirect_status", 301}}},
                     {"/chain", {{"redirect_chain", 3}, {"body", "done"}}}});
  CurlResult r = curl({"-L", server.url("/start")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");

  const auto reqs = server.requests();
  std::vector<std::string> targets;
  for (const auto& q : reqs) {
    targets.push_back(q.target);
  }
  // A chain of 3 adds three redirects after /chain itself, numbered by the hop parameter, and the
  // last hop answers 200. The targets keep their query string, so every hop can be told apart.
  EXPECT_EQ(targets, (std::vector<std::string>{"/start", "/chain", "/chain?hop=1", "/chain?hop=2",
                                               "/chain?hop=3"}));
}

TEST_F(FaultServerTest, RecordsMethodHeadersAndBody) {
  server.set_routes({{"/post", {{"body", "{}"}}}});
  // The length is given because the literal contains a NUL. These bytes are not valid UTF-8
  // either, so the record has to carry them in a form that gives back the exact bytes.
  const std::string binary("\x1f\x8b\x00\xff", 4);
  TempDir dir;
  const fs::path payload = dir.write("payload", binary);
  curl({"-H", "X-Test: one", "-H", "Content-Type: application/json", "--data-raw", R"({"a":1})",
        server.url("/post?x=1")});
  std::string from_file = "@";
  from_file += payload.string();
  // --data-binary with "@" sends the file as it is, whereas curl's plain --data would strip line
  // breaks and NULs.
  curl({"--data-binary", from_file, server.url("/post")});

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/post");
  EXPECT_EQ(reqs[0].query, "x=1");
  // Sent as X-Test and looked up in lower case: header names compare without regard to case.
  EXPECT_EQ(reqs[0].header("x-test"), "one");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].body, binary);

  CurlResult listed = curl({server.url("/__requests")});
  json all = json::parse(listed.body);
  // Still two: asking for the list does not add to it.
  EXPECT_EQ(all.size(), 2u);
}

TEST_F(FaultServerTest, ControlEndpointsSetRoutesAndClearRecords) {
  // The same JSON shape that set_routes writes to the routes file, sent over HTTP instead.
  CurlResult set = curl({"-X", "POST", "--data-raw", R"({"routes": {"/x": {"status": 418}}})",
                         server.url("/__config")});
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(curl({server.url("/x")}).status, 418);
  // Only /x counts. Neither the configuration call nor the listing itself is recorded.
  EXPECT_EQ(json::parse(curl({server.url("/__requests")}).body).size(), 1u);
  EXPECT_EQ(curl({"-X", "POST", server.url("/__reset")}).status, 200);
  EXPECT_EQ(json::parse(curl({server.url("/__requests")}).body).size(), 0u);
}

TEST_F(FaultServerTest, ForwardProxyRecordsWhatPassesThrough) {
  TempDir root;
  root.write("f.txt", "through the proxy");
  NginxServer nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok());

  CurlResult plain = curl({"-x", server.proxy_url(), nginx.http_url("/f.txt")});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "through the proxy");

  // For https curl asks the proxy for a tunnel, so the proxy sees only CONNECT with host and port.
  // The GET inside is encrypted from curl to nginx.
  CurlResult tunnelled =
      curl({"-x", server.proxy_url(), "--cacert", nginx.ca_file(), nginx.https_url("/f.txt")});
  EXPECT_EQ(tunnelled.status, 200);
  EXPECT_EQ(tunnelled.body, "through the proxy");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].proxied);
  // A plain http request to a proxy carries the full URL as its target, not just the path.
  EXPECT_EQ(reqs[0].target, nginx.http_url("/f.txt"));
  EXPECT_EQ(reqs[1].method, "CONNECT");
  EXPECT_EQ(reqs[1].target, nginx.https_host());

  // Only loopback destinations are relayed.
  EXPECT_EQ(curl({"-x", server.proxy_url(), "http://example.invalid/"}).status, 403);
}

TEST(FaultServerHttpsTest, ServesHttpsWithTheThrowawayCa) {
  FaultServer server({.routes = {{"/f", {{"body", "secure"}}}}, .https = true});
  ASSERT_TRUE(server.ok());
  CurlResult r = curl({"--cacert", test_ca().ca_file.string(), server.url("/f")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secure");
}

TEST(FaultServerLifetimeTest, EndsByItselfAfterItsLifetime) {
  // With a lifetime of 1 s the server is told to end after 1 s and its timeout wrapper after 6 s.
  // The loop below allows about 10 s, enough for either.
  FaultServer server({.max_lifetime = std::chrono::seconds(1)});
  ASSERT_TRUE(server.ok());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // running() also reaps the child. Without that, an ended process would linger as a zombie.
    gone = !server.running();
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kestrel::test
