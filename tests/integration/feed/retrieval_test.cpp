/*
 * Reads feeds over HTTP and HTTPS from servers on loopback and checks the parsed result, the
 * error, the log lines and the requests the servers saw. A test writes its documents to a
 * temporary folder, serves them through NginxServer or, for scripted faults, FaultServer, and
 * usually calls the fixture's fetch, which runs parse_yml. The client is made from the settings
 * and environment as they stand at that moment, so certificates, timeouts, keys and proxies have
 * to be set before the call. Finished feeds land in a cache that outlives a single test, so the
 * fixture empties it on both sides.
 */
#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/task.h"
#include "feed/retrieval.h"
#include "feed/signature.h"
#include "net/http_client.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::FaultServer;
using test::LogCapture;
using test::NginxServer;
using test::ScopedEnv;
using test::TempDir;

// A valid unsigned feed with relative addresses, one application file and one component that has
// only an MD5. The 86 characters plus "==" have the shape of a Base64 SHA-512. The named archives
// need not exist, because these tests read only the feed.
const std::string kFeed =
    "version: 4.5.6\n"
    "files:\n"
    "  - url: Clipway-4.5.6.zip\n"
    "    sha512: " +
    std::string(86, 'Q') +
    "==\n"
    "    size: 1000\n"
    "componments:\n"
    "  - role: helper\n"
    "    version: 1.0.0\n"
    "    url: components/helper.7z\n"
    "    md5: 0123456789abcdef0123456789abcdef\n"
    "    size: 10\n";

// kFeed as a signed feed must be: every file with a SHA-512.
const std::string kSignedFeed = [] {
  // Copying kFeed during start-up works because it is defined earlier in the same source file and
  // is therefore initialised first.
  std::string text = kFeed;
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  // The longer digest goes into the same md5 field; replace copes with the change from 32 to 88
  // characters.
  return text.replace(text.find(md5), md5.size(), std::string(86, 'h') + "==");
}();

// Gives each test default product settings, an empty feed cache, an environment without proxies
// and a temporary folder. Tests change settings_ freely, as every test gets its own fixture
// object.
class Retrieval : public ::testing::Test {
 protected:
  Settings settings_ = product_settings();

  void SetUp() override {
    // The cache is shared by the whole process. An entry left by an earlier test could satisfy
    // get_config_from_map or get_alternate_component without any request being made.
    CONFIG_MAP().clear();
    // Makes the certificate of the local nginx acceptable. Tests about an unknown issuer blank
    // this setting again.
    settings_.ca_file = test::test_ca().ca_file.string();
    settings_.default_timeout = 3s;
  }
  void TearDown() override { CONFIG_MAP().clear(); }
  // Builds a new client on each call, so a change to settings_ or to the environment takes effect
  // with the next fetch. EXPECT is used because ASSERT cannot return from a function that yields a
  // value.
  std::shared_ptr<const HttpClient> client() {
    auto c = create_http_client(settings_);
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }
  // The feed at `url` (or else at `fallback`) as a run reads it, with a client and a run clock made
  // from settings_ as they are now.
  Result<Config> fetch(std::string_view url, const std::string& fallback = "") {
    // An empty fallback means there is none. Each fetch gets its own run context, so time used by
    // one does not count against the next.
    return parse_yml(*client(), url, fallback, settings_, RunContext(run_clock_limits(settings_)));
  }
  // An http:// address on loopback where nothing listens.
  static std::string dead_url() {
    return "http://127.0.0.1:" + std::to_string(test::free_port()) + "/latest-mac.yml";
  }
  // A proxy set on the machine that runs the tests would divert the requests. As members these
  // last for the whole test, and a proxy test sets its own variable on top within its body.
  ScopedEnv no_http_proxy_{"HTTP_PROXY", std::nullopt};
  ScopedEnv no_http_proxy_lower_{"http_proxy", std::nullopt};
  ScopedEnv no_https_proxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_https_proxy_lower_{"https_proxy", std::nullopt};
  TempDir dir_{"kestrel-feed-it"};
};

TEST_F(Retrieval, FetchesCompletesAndCachesOverHttps) {
  dir_.write("config/latest-mac.yml", kFeed);
  NginxServer nginx({.root = dir_.path()});
  ASSERT_TRUE(nginx.ok());
  LogCapture log(log::Level::Info);
  const std::string url = nginx.https_url("/config/latest-mac.yml");
  auto c = fetch(url);
  ASSERT_TRUE(c) << c.error().text();
  // The feed gives only the bare file name, which is completed with the /config/ folder the feed
  // was read from.
  EXPECT_EQ(c->files[0].url, nginx.https_url("/config/Clipway-4.5.6.zip"));
  EXPECT_EQ(c->componments[0].url, nginx.https_url("/config/components/helper.7z"));
  // The feed text lists only the helper. The application file is appended behind it as a component
  // with the role installer, which is why the log below counts 2.
  EXPECT_EQ(c->componments.back().role, "installer");
  // The cache holds the completed feed, with absolute addresses, under the address that was asked
  // for.
  EXPECT_EQ(get_config_from_map(url), *c);
  EXPECT_TRUE(log.contains("[INFO][kestrel::parser] start get feed info from " + url + "\n"));
  EXPECT_TRUE(log.contains("[INFO][kestrel::parser] parse " + url +
                           " finish, verison 4.5.6, component count 2\n"));
}

TEST_F(Retrieval, FirstAddressFailsTwiceAndTheFallbackAnswers) {
  dir_.write("fallback/latest-mac.yml", kFeed);
  NginxServer nginx({.root = dir_.path()});
  ASSERT_TRUE(nginx.ok());
  LogCapture log(log::Level::Info);
  // Kept in a variable because dead_url picks a port on every call, and the log lines and cache
  // key below must name this same address.
  const std::string first = dead_url();
  const std::string fallback = nginx.https_url("/fallback/latest-mac.yml");
  auto c = fetch(first, fallback);
  ASSERT_TRUE(c) << c.error().text();

  const std::string text = log.text();
  const auto l1 = text.find("[INFO][kestrel::parser] 1 / 2, get " + first + " error ");
  const auto l2 = text.find("[INFO][kestrel::parser] 2 / 2, get " + first + " error ");
  const auto l3 = text.find("[INFO][kestrel::parser] try to use " + fallback + "\n");
  // The positions must be known to exist before they are compared: npos is the largest value, so a
  // line that never appeared would still pass as coming later.
  ASSERT_NE(l1, std::string::npos) << text;
  ASSERT_NE(l2, std::string::npos) << text;
  ASSERT_NE(l3, std::string::npos) << text;
  EXPECT_LT(l1, l2);
  EXPECT_LT(l2, l3);
  // Relative addresses resolve against the first address's location, the cache key is the first
  // address, and nothing is cached under the fallback.
  EXPECT_EQ(c->componments[0].url, first.substr(0, first.rfind('/') + 1) + "components/helper.7z");
  EXPECT_EQ(get_config_from_map(first), *c);
  EXPECT_FALSE(get_config_from_map(fallback));
}

TEST_F(Retrieval, NoResponseAnywhere) {
  LogCapture log(log::Level::Info);
  auto c = fetch(dead_url(), dead_url());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "get yml info failure");
  // The same failure without a fallback: the text is the same, but no second address is mentioned
  // in the log.
  c = fetch(dead_url());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "get yml info failure");
  // Equal first and last positions mean the text does not occur twice, so the second fetch added
  // no such line.
  EXPECT_EQ(log.text().find("try to use"), log.text().rfind("try to use"));  // only the first
}

TEST_F(Retrieval, AnErrorPageIsAnHttpFailureAndTheFallbackIsNotAsked) {
  FaultServer first({.routes = {{"/latest-mac.yml",
                                 {{"status", 404},
                                  {"content_type", "text/html"},
                                  {"body", "<html><body><h1>404 Not Found</h1></body></html>"}}}}});
  FaultServer fallback({.root = dir_.path()});
  ASSERT_TRUE(first.ok() && fallback.ok());
  LogCapture log(log::Level::Info);
  auto c = fetch(first.url("/latest-mac.yml"), fallback.url("/latest-mac.yml"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "get yml info failure");
  EXPECT_EQ(c.error().kind, ErrorKind::http);
  EXPECT_EQ(c.error().status, 404);
  EXPECT_TRUE(log.contains("[INFO][kestrel::parser] feed " + first.url("/latest-mac.yml") +
                           " answered HTTP status 404\n"))
      << log.text();
  // A status code is an answer, so the address is asked once, unlike the refused connection above,
  // which is tried twice.
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(fallback.requests().empty());
}

// When no address gives a feed, the failure names the first specific cause of the configured
// address, with the server it came from.
TEST_F(Retrieval, FailuresKeepTheirCause) {
  FaultServer missing({.routes = {{"/latest-mac.yml", {{"status", 404}, {"body", "gone"}}}}});
  dir_.write("latest-mac.yml", kFeed);
  NginxServer nginx({.root = dir_.path()});
  ASSERT_TRUE(missing.ok() && nginx.ok());
  // The port is needed both in the address and in the host the error must report, so it is picked
  // once.
  const std::uint16_t refused_port = test::free_port();
  struct Case {
    const char* name;
    std::string url;
    // Set for each case, since an empty value is what makes the last one distrust the server.
    std::string ca_file;
    ErrorKind kind;
    std::optional<int> status;
    // Includes the port, as the error is expected to name the very server that failed.
    std::string host;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"refused port", "http://127.0.0.1:" + std::to_string(refused_port) + "/latest-mac.yml",
       settings_.ca_file, ErrorKind::network, std::nullopt,
       "127.0.0.1:" + std::to_string(refused_port), "127.0.0.1"},
      {"404", missing.url("/latest-mac.yml"), settings_.ca_file, ErrorKind::http, 404,
       missing.host(), "404"},
      // The system store does not know the test CA.
      {"untrusted certificate", nginx.https_url("/latest-mac.yml"), "", ErrorKind::tls,
       std::nullopt, nginx.https_host(), "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CONFIG_MAP().clear();
    // Takes effect because fetch makes a new client from settings_; a client built before the loop
    // would keep the first value.
    settings_.ca_file = c.ca_file;
    auto r = fetch(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "get yml info failure");
    // Comparing the names instead of the enum values makes a failure readable in the test output.
    EXPECT_EQ(to_string(r.error().kind), to_string(c.kind)) << r.error().detail;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().host, c.host);
    EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << r.error().detail;
    // Only the certificate case is expected to name an issuer, so that the user can see who signed
    // what was refused.
    if (c.kind == ErrorKind::tls) {
      EXPECT_NE(r.error().issuer.value_or("").find("throwaway test CA"), std::string::npos)
          << r.error().issuer.value_or("(none)");
    }
  }
}

// The fallback is a second chance; when it fails too, what stopped the first address is reported.
TEST_F(Retrieval, TheFirstAddressCauseWinsOverTheFallback) {
  FaultServer missing({.routes = {{"/latest-mac.yml", {{"status", 503}, {"body", "down"}}}}});
  ASSERT_TRUE(missing.ok());
  const std::string refused = dead_url();
  auto r = fetch(refused, missing.url("/latest-mac.yml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::network) << r.error().detail;
  EXPECT_EQ(r.error().host, refused.substr(7, refused.find('/', 7) - 7));
  // The 503 came from the fallback and must not slip into an error that describes the first
  // address.
  EXPECT_FALSE(r.error().status);
  // Shows that the fallback really was asked, so its failure was known and still not the one
  // reported.
  EXPECT_EQ(missing.requests().size(), 1u);

  // A first address that answers without a valid signature, a fallback that does not answer.
  auto key = SigningKey::generate();
  ASSERT_TRUE(key);
  dir_.write("latest-mac.yml", kFeed);
  NginxServer nginx({.root = dir_.path()});
  ASSERT_TRUE(nginx.ok());
  // With a key configured, the feed served without a .sig file beside it is refused although it
  // arrived intact.
  settings_.feed_signing_keys = {feed_key_base64(key->public_key())};
  CONFIG_MAP().clear();
  r = fetch(nginx.https_url("/latest-mac.yml"), dead_url());
  ASSERT_FALSE(r);
  // The fallback's refused connection is the later failure, and the signature problem of the first
  // address still wins.
  EXPECT_EQ(r.error().kind, ErrorKind::signature);
  EXPECT_NE(r.error().detail.find("signature missing"), std::string::npos) << r.error().detail;
}

TEST_F(Retrieval, UntrustedCertificateFailsAndNeverTriesPlainHttp) {
  dir_.write("latest-mac.yml", kFeed);
  NginxServer nginx({.root = dir_.path()});
  ASSERT_TRUE(nginx.ok());
  settings_.ca_file.clear();  // the system store does not know the test CA
  LogCapture log(log::Level::Info);
  const std::string url = nginx.https_url("/latest-mac.yml");
  auto c = fetch(url);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "get yml info failure");
  // An unknown issuer counts as a failed connection and goes through the numbered tries, and the
  // reason is written to the log.
  EXPECT_TRUE(log.contains("1 / 2, get " + url + " error ")) << log.text();
  EXPECT_TRUE(log.contains("certificate")) << log.text();
  // The handshake fails before any request is sent, so the access log must stay empty. A retry
  // over plain HTTP would leave a line here.
  for (const auto& line : nginx.access_log_lines()) {
    ADD_FAILURE() << "a request got through: " << line;
  }
}

TEST_F(Retrieval, RedirectsUpToTen) {
  dir_.write("latest-mac.yml", kFeed);
  // Ten hops are the most that may be followed; the second half of the test goes one beyond.
  FaultServer fs({.root = dir_.path(), .routes = {{"/latest-mac.yml", {{"redirect_chain", 10}}}}});
  ASSERT_TRUE(fs.ok());
  auto c = fetch(fs.url("/latest-mac.yml"));
  ASSERT_TRUE(c) << c.error().text();
  // The document's own address is what relative files resolve against, not the last hop.
  EXPECT_EQ(c->files[0].url, fs.url("/Clipway-4.5.6.zip"));

  fs.set_routes({{"/latest-mac.yml", {{"redirect_chain", 11}}}});
  LogCapture log(log::Level::Info);
  // The address is still cached from the successful fetch above. That this call fails shows that
  // parse_yml asks the server again and does not answer from the cache.
  c = fetch(fs.url("/latest-mac.yml"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "get yml info failure");
  EXPECT_TRUE(log.contains("redirects")) << log.text();
  // The server's fault, not the installer's.
  EXPECT_EQ(c.error().kind, ErrorKind::http);
  EXPECT_EQ(c.error().host, fs.host());
}

// A 2xx answer that is plainly no feed says what came back instead of only failing to parse.
TEST_F(Retrieval, AnswerThatIsNoFeedSaysWhatCameBack) {
  // Each route is an answer the server gives with success, and said is the part of the error
  // detail that describes it to the user.
  struct Case {
    const char* name;
    nlohmann::json route;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"a sign-in page",
       {{"body", "<!DOCTYPE html><html><body>Sign in to the hotel network</body></html>"},
        {"content_type", "text/html"}},
       "a web page"},
      {"a web page without its type", {{"body", "\n  <html><p>hello</p></html>"}}, "a web page"},
      {"an empty answer", {{"body", ""}}, "an empty document"},
      {"gzip", {{"file", "feed.gz"}}, "compressed (gzip) data"},
  };
  // The length is given explicitly because the bytes contain zeros, and a plain C string would end
  // at the first of them, after three bytes. They go through a file because they are not valid
  // UTF-8 and could not stand in a JSON route.
  dir_.write("feed.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer fs({.root = dir_.path(), .routes = {{"/latest-mac.yml", c.route}}});
    ASSERT_TRUE(fs.ok());
    auto r = fetch(fs.url("/latest-mac.yml"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "get yml info failure");
    // The kind is http, as for an error page: the server replied, but not with a feed.
    EXPECT_EQ(r.error().kind, ErrorKind::http);
    EXPECT_NE(r.error().detail.find(c.said), std::string::npos) << r.error().detail;
    EXPECT_EQ(r.error().host, fs.host());
  }
}

TEST_F(Retrieval, BodiesAreDecodedToUtf8) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string version;
  };
  // The feed without its first line, so that each case can supply a version line in its own
  // encoding.
  const std::string doc_tail = kFeed.substr(kFeed.find('\n') + 1);
  // Starts with the byte-order mark FF FE and then writes every character low byte first, so "v"
  // becomes 76 00. The fixed zero high byte is correct for ASCII text only.
  auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  // The version shows the decoding. The Latin-1 byte E9 must come out as the UTF-8 pair C3 A9, a
  // lone FF as EF BF BD, and the UTF-16 text as plain ASCII even though its content type says
  // nothing about an encoding.
  for (const auto& c : std::vector<Case>{
           {"latin-1 by charset", "version: 1.0-\xE9t\xE9\n" + doc_tail,
            "text/yaml; charset=ISO-8859-1", "1.0-\xC3\xA9t\xC3\xA9"},
           {"broken UTF-8 becomes U+FFFD", "version: 1.0-\xFF\n" + doc_tail, "text/yaml",
            "1.0-\xEF\xBF\xBD"},
           {"UTF-16LE with a byte-order mark", utf16le("version: 2.0\n" + doc_tail),
            "application/octet-stream", "2.0"},
       }) {
    SCOPED_TRACE(c.name);
    dir_.write("body.yml", c.body);  // bytes that are not UTF-8 cannot travel in the JSON routes
    FaultServer fs({.root = dir_.path(),
                    .routes = {{"/latest-mac.yml",
                                {{"file", "body.yml"}, {"content_type", c.content_type}}}}});
    ASSERT_TRUE(fs.ok());
    auto r = fetch(fs.url("/latest-mac.yml"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->version, c.version);
  }
}

TEST_F(Retrieval, BodyErrorsAreNotRetried) {
  dir_.write("latest-mac.yml", kFeed);
  // The first route breaks off after 20 bytes of the body; the second sends 9 MiB, or 9437184
  // bytes, against a limit of 8388608.
  FaultServer fs({.root = dir_.path(),
                  .routes = {{"/latest-mac.yml", {{"cut_after", 20}}},
                             {"/huge.yml", {{"body_size", 9 * 1024 * 1024}}}}});
  ASSERT_TRUE(fs.ok());
  auto c = fetch(fs.url("/latest-mac.yml"), fs.url("/other.yml"));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text(), "get yml info failure");
  // The fallback is on the same server, so a count of one rules out both a second try and a
  // question to the fallback. Once a body has begun to arrive, its failure is final.
  EXPECT_EQ(fs.requests().size(), 1u);

  c = fetch(fs.url("/huge.yml"));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("larger than 8388608 bytes"), std::string::npos)
      << c.error().text();
}

TEST_F(Retrieval, SilenceTimesOutButASteadyDripDoesNot) {
  // Short enough to keep the test quick, yet four times the 150 ms pause between the pieces of the
  // drip.
  settings_.default_timeout = 600ms;
  // The silent route waits 5 seconds before its headers, far past the timeout. The dripped feed is
  // about 300 bytes, which makes eight pieces of 40 with seven pauses, or roughly one second in
  // all.
  FaultServer fs({.routes = {{"/silent.yml", {{"stall_before_headers", 5}, {"body", kFeed}}},
                             {"/drip.yml",
                              {{"body", kFeed}, {"drip", {{"chunk", 40}, {"interval", 0.15}}}}}}});
  ASSERT_TRUE(fs.ok());
  LogCapture log(log::Level::Info);
  auto c = fetch(fs.url("/silent.yml"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "get yml info failure");
  // The line for the second try shows that a timeout is retried like a refused connection.
  EXPECT_TRUE(log.contains("2 / 2, get " + fs.url("/silent.yml") + " error operation timed out"))
      << log.text();
  // The drip takes well over the 600 ms timeout in all, but data never stops for long.
  c = fetch(fs.url("/drip.yml"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->version, "4.5.6");
}

TEST_F(Retrieval, AlternateComponentIsFetchedOnceThenCached) {
  dir_.write("alt/latest-mac.yml", kFeed);
  FaultServer fs({.root = dir_.path()});
  ASSERT_TRUE(fs.ok());
  LogCapture log(log::Level::Info);
  const std::string alt = fs.url("/alt/latest-mac.yml");
  auto helper = get_alternate_component(*client(), alt, "helper", settings_,
                                        RunContext(run_clock_limits(settings_)));
  ASSERT_TRUE(helper) << helper.error().text();
  EXPECT_EQ(helper->md5, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(
      log.contains("[INFO][kestrel::parser] found alternate component helper, md5 "
                   "0123456789abcdef0123456789abcdef\n"));
  // The role installer is found although the feed text never lists it, because the lookup sees the
  // completed feed with the application file appended.
  auto installer = get_alternate_component(*client(), alt, "installer", settings_,
                                           RunContext(run_clock_limits(settings_)));
  ASSERT_TRUE(installer);
  EXPECT_EQ(installer->url, fs.url("/alt/Clipway-4.5.6.zip"));
  // Roles are matched with regard to case, so "Helper" does not find "helper". The feed itself was
  // read, which is why the error is "not found" and not a failed fetch.
  auto missing = get_alternate_component(*client(), alt, "Helper", settings_,
                                         RunContext(run_clock_limits(settings_)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found");
  // Three lookups, the unsuccessful one included, cost a single request; the later two were
  // answered from the cache.
  EXPECT_EQ(fs.requests().size(), 1u);

  // A feed that cannot be fetched gives the fetch error, so a caller can tell it from a role that
  // is absent.
  auto dead = get_alternate_component(*client(), dead_url(), "helper", settings_,
                                      RunContext(run_clock_limits(settings_)));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().text(), "get yml info failure");
}

// Downloads run at the same time and may all look up the alternate feed at once.
TEST_F(Retrieval, ConcurrentAlternateLookups) {
  dir_.write("alt/latest-mac.yml", kFeed);
  FaultServer fs({.root = dir_.path()});
  ASSERT_TRUE(fs.ok());
  auto shared = client();
  const std::string alt = fs.url("/alt/latest-mac.yml");
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < 6; ++i) {
    // The task owns copies of everything it uses. The client is held by a shared pointer, so all
    // six lookups really go through the same object.
    tasks.push_back(spawn([shared, alt, i, settings = settings_] {
      // Even numbers ask for installer and odd ones for helper, so different roles are looked up
      // in the same feed at the same time.
      auto r = get_alternate_component(*shared, alt, i % 2 ? "helper" : "installer", settings,
                                       RunContext(run_clock_limits(settings)));
      return r.has_value();
    }));
  }
  for (auto& t : tasks) {
    auto ok = t.join();
    // The outer check is that the task itself finished; the value inside says whether its lookup
    // succeeded.
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
  }
  EXPECT_TRUE(get_config_from_map(alt));
  // The count is a range because it depends on timing. A task that starts before the first feed is
  // cached may fetch it too, so anything from one request to one per task is right.
  EXPECT_GE(fs.requests().size(), 1u);
  EXPECT_LE(fs.requests().size(), 6u);
}

TEST_F(Retrieval, HttpProxyCarriesHttpFeeds) {
  dir_.write("latest-mac.yml", kFeed);
  FaultServer origin({.root = dir_.path()});
  FaultServer proxy;
  ASSERT_TRUE(origin.ok() && proxy.ok());
  // Has to be set before fetch, which creates the client.
  ScopedEnv env("http_proxy", proxy.proxy_url());
  auto c = fetch(origin.url("/latest-mac.yml"));
  ASSERT_TRUE(c) << c.error().text();
  auto through = proxy.requests();
  ASSERT_EQ(through.size(), 1u);
  EXPECT_TRUE(through[0].proxied);
  // A plain HTTP request sent through a proxy names the full address as its target, not just the
  // path.
  EXPECT_EQ(through[0].target, origin.url("/latest-mac.yml"));
}

TEST_F(Retrieval, HttpsProxyAloneTunnelsHttpsFeeds) {
  dir_.write("latest-mac.yml", kFeed);
  NginxServer nginx({.root = dir_.path()});
  FaultServer proxy;
  ASSERT_TRUE(nginx.ok() && proxy.ok());
  ScopedEnv env("HTTPS_PROXY", proxy.proxy_url());
  auto c = fetch(nginx.https_url("/latest-mac.yml"));
  ASSERT_TRUE(c) << c.error().text();
  auto through = proxy.requests();
  ASSERT_EQ(through.size(), 1u);
  // For HTTPS the proxy is asked only to open a tunnel. It learns the host and port but not the
  // path, which travels inside the encrypted connection.
  EXPECT_EQ(through[0].method, "CONNECT");
  EXPECT_EQ(through[0].target, nginx.https_host());
}

TEST_F(Retrieval, WithBothProxiesHttpsFeedsGoDirect) {
  dir_.write("latest-mac.yml", kFeed);
  NginxServer nginx({.root = dir_.path()});
  FaultServer http_proxy;
  FaultServer https_proxy;
  ASSERT_TRUE(nginx.ok() && http_proxy.ok() && https_proxy.ok());
  ScopedEnv a("HTTP_PROXY", http_proxy.proxy_url());
  ScopedEnv b("HTTPS_PROXY", https_proxy.proxy_url());
  LogCapture log(log::Level::Info);
  auto c = fetch(nginx.https_url("/latest-mac.yml"));
  ASSERT_TRUE(c) << c.error().text();
  // With both variables set neither proxy sees the HTTPS request, unlike the test above, where
  // HTTPS_PROXY alone is used.
  EXPECT_TRUE(http_proxy.requests().empty());
  EXPECT_TRUE(https_proxy.requests().empty());
  EXPECT_EQ(nginx.access_log_lines(1).size(), 1u);
  // The HTTP proxy is still picked up and logged, although this address does not go through it.
  EXPECT_TRUE(log.contains("[INFO][kestrel] use http proxy: " + http_proxy.proxy_url() + "\n"));
}

// Signed feeds over nginx: what is served next to the feed decides whether it is read at all.
TEST_F(Retrieval, SignedFeeds) {
  // The first two keys are the ones the installer is configured with; the third signs one case and
  // is never configured.
  auto first = SigningKey::generate();
  auto second = SigningKey::generate();
  auto stranger = SigningKey::generate();
  ASSERT_TRUE(first && second && stranger);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  const auto earlier = std::chrono::system_clock::now() - std::chrono::hours(1);
  // Signs the given bytes with an expiry time. Each case calls it on exactly what it serves,
  // except where a mismatch is the point.
  auto sig = [&](const SigningKey& key, std::string_view bytes, auto when) {
    auto text = sign_feed(bytes, key, when);
    EXPECT_TRUE(text) << text.error().text();
    return *text;
  };
  std::string flipped_sig = sig(*first, kSignedFeed, later);
  {
    // One byte of the Base64 signature changed (still Base64 of 64 bytes).
    const auto at = flipped_sig.find("\"signature\":\"") + 14;
    // The position is one past the 13 characters of the key text, so it hits the second character
    // of the signature. Choosing B for A, and A for anything else, makes sure that it changes and
    // stays in the Base64 alphabet.
    flipped_sig[at] = flipped_sig[at] == 'A' ? 'B' : 'A';
  }
  std::string changed_feed = kSignedFeed;
  // The version becomes 5.5.6, still a well-formed feed, so only the signature can reveal the
  // change.
  changed_feed[changed_feed.find("4.5.6")] = '5';

  struct Case {
    const char* name;
    std::optional<std::string> feed_bytes;  // served instead of kSignedFeed
    std::optional<std::string> sig;         // nullopt: no .sig file
    bool keys = true;
    const char* detail;  // empty: accepted
  };
  // The changed feed appears twice: refused when keys are configured, accepted without a signature
  // when there are none. The check therefore depends on the configured keys alone and not on what
  // is served.
  const std::vector<Case> cases = {
      {"valid", std::nullopt, sig(*first, kSignedFeed, later), true, ""},
      {"signed by the second key", std::nullopt, sig(*second, kSignedFeed, later), true, ""},
      {"one byte of the feed changed", changed_feed, sig(*first, kSignedFeed, later), true,
       "signature invalid"},
      {"one byte of the signature changed", std::nullopt, flipped_sig, true, "signature invalid"},
      {"unknown key", std::nullopt, sig(*stranger, kSignedFeed, later), true,
       "signed by unknown key"},
      {"expired", std::nullopt, sig(*first, kSignedFeed, earlier), true, "signature expired on"},
      {"missing .sig", std::nullopt, std::nullopt, true, "signature missing"},
      {"no keys configured", changed_feed, std::nullopt, false, ""},
      // A signature vouches only for digests that cannot be forged: MD5 alone is refused.
      {"a component verified by MD5 only", kFeed, sig(*first, kFeed, later), true,
       "component \"helper\" (helper.7z) is verified by MD5 only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CONFIG_MAP().clear();
    // A new folder for each case, so that a .sig file written for one cannot stay beside the feed
    // of the next.
    TempDir root{"kestrel-signed"};
    root.write("latest-mac.yml", c.feed_bytes.value_or(kSignedFeed));
    if (c.sig)
      root.write("latest-mac.yml.sig", *c.sig);
    NginxServer nginx({.root = root.path()});
    ASSERT_TRUE(nginx.ok());
    // A local copy keeps the keys of one case out of the next. This is also why parse_yml is
    // called directly here: fetch would use settings_, which has none of these keys.
    Settings settings = settings_;
    settings.feed_signing_keys.clear();
    if (c.keys) {
      settings.feed_signing_keys = {feed_key_base64(first->public_key()),
                                    feed_key_base64(second->public_key())};
    }
    LogCapture log(log::Level::Info);
    const std::string url = nginx.https_url("/latest-mac.yml");
    auto r = parse_yml(*client(), url, "", settings, RunContext(run_clock_limits(settings)));
    if (std::string_view(c.detail).empty()) {
      ASSERT_TRUE(r) << r.error().text() << " " << r.error().detail;
      if (c.keys) {
        // Expected only when keys are set; without them there is nothing to verify the feed
        // against.
        EXPECT_TRUE(log.contains("feed signature verified with key ")) << log.text();
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::signature);
      EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << r.error().detail;
      // A feed that fails its check must not enter the cache, where a later lookup would take it
      // for a good one.
      EXPECT_FALSE(get_config_from_map(url));
    }
  }
}

TEST_F(Retrieval, FallbackUsedWhenThePrimarySignatureFails) {
  auto key = SigningKey::generate();
  ASSERT_TRUE(key);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(24);
  // Both feeds have the same content, so the signature beside the fallback is the only difference
  // that decides between them.
  dir_.write("primary/latest-mac.yml", kSignedFeed);  // no signature
  dir_.write("fallback/latest-mac.yml", kSignedFeed);
  dir_.write("fallback/latest-mac.yml.sig", *sign_feed(kSignedFeed, *key, later));
  NginxServer nginx({.root = dir_.path()});
  ASSERT_TRUE(nginx.ok());
  settings_.feed_signing_keys = {feed_key_base64(key->public_key())};
  LogCapture log(log::Level::Info);
  auto c = fetch(nginx.https_url("/primary/latest-mac.yml"),
                 nginx.https_url("/fallback/latest-mac.yml"));
  ASSERT_TRUE(c) << c.error().text() << " " << c.error().detail;
  EXPECT_TRUE(log.contains("signature missing")) << log.text();
  EXPECT_TRUE(log.contains("try to use " + nginx.https_url("/fallback/latest-mac.yml")));
  // The verification line can only come from the fallback, as the first feed has no signature to
  // verify.
  EXPECT_TRUE(log.contains("feed signature verified with key " + key->public_key().id));
}

TEST_F(Retrieval, UserinfoNeverReachesTheLog) {
  dir_.write("latest-mac.yml", kFeed);
  NginxServer nginx({.root = dir_.path()});
  ASSERT_TRUE(nginx.ok());
  // Each password holds one character with a meaning of its own in an address. An unescaped slash,
  // question mark or hash can end the host part early, so a filter that trusted the usual layout
  // might let the rest through.
  for (const std::string password : {"p@ss", "p:ss", "p/ss", "p?ss", "p#ss", "p%ss"}) {
    SCOPED_TRACE(password);
    CONFIG_MAP().clear();
    // Debug is more detailed than the Info level of the other tests, so its extra lines are
    // searched as well.
    LogCapture log(log::Level::Debug);
    const std::string url = "https://alice:" + password +
                            "@127.0.0.1:" + std::to_string(nginx.https_port()) + "/latest-mac.yml";
    // Only what reaches the log is asserted here; reading the feed is the other tests' subject.
    (void)fetch(url);
    EXPECT_EQ(log.text().find(password), std::string::npos) << log.text();
    // Proves that the address was logged in some form, since an empty log would also contain no
    // password.
    EXPECT_NE(log.text().find("start get feed info from "), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrel
