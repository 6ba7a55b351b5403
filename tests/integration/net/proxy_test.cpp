#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log.h"
#include "core/settings.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "script_server.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::ScriptConnection;
using test::ScriptRequest;
using test::ScriptServer;

constexpr const char* kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                      "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};

// Records what reaches it: plain requests are answered as if fetched, tunnels are refused.
bool recording_proxy(const ScriptRequest& req, ScriptConnection& c) {
  if (req.line().starts_with("CONNECT ")) {
    return c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  }
  return c.write(test::http_response(200, "via proxy"));
}

class ProxyEnv : public ::testing::Test {
 protected:
  Settings settings_ = product_settings();

  void SetUp() override {
    for (const char* v : kProxyVars)
      unsetenv(v);
    settings_.default_timeout = 2s;
  }
  void TearDown() override {
    for (const char* v : kProxyVars)
      unsetenv(v);
  }
  std::string log_text() const { return log_.text(); }
  test::LogCapture log_{log::Level::Info};
};

// An address on loopback where nothing listens: reaching it directly fails fast.
std::string closed_address(const char* scheme) {
  // Held for the whole process: a port that was free a moment ago may be a parallel test's now.
  static const test::RefusingPort refusing;
  const int port = refusing.port();
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/latest-mac.yml";
}

TEST_F(ProxyEnv, LowerCaseHttpProxyIsUsedAndLogged) {
  ScriptServer proxy(recording_proxy);
  setenv("http_proxy", proxy.url("").c_str(), 1);
  auto client = create_http_client(settings_);
  ASSERT_TRUE(client) << client.error().text();
  auto r = (*client)->send({.url = "http://feed.invalid/config/latest-mac.yml"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].line(), "GET http://feed.invalid/config/latest-mac.yml HTTP/1.1");
  EXPECT_NE(log_text().find("[INFO][kestrel] use http proxy: " + proxy.url("")), std::string::npos)
      << log_text();
}

TEST_F(ProxyEnv, UpperCaseWinsOverLowerCase) {
  ScriptServer upper(recording_proxy);
  ScriptServer lower(recording_proxy);
  setenv("HTTP_PROXY", upper.url("").c_str(), 1);
  setenv("http_proxy", lower.url("").c_str(), 1);
  auto client = create_http_client(settings_);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->send({.url = "http://feed.invalid/x"}));
  EXPECT_EQ(upper.requests().size(), 1u);
  EXPECT_EQ(lower.connections(), 0);
}

TEST_F(ProxyEnv, HttpRuleWinsAndHttpsGoesDirect) {
  ScriptServer http_proxy(recording_proxy);
  ScriptServer https_proxy(recording_proxy);
  setenv("HTTP_PROXY", http_proxy.url("").c_str(), 1);
  setenv("HTTPS_PROXY", https_proxy.url("").c_str(), 1);
  auto client = create_http_client(settings_);
  ASSERT_TRUE(client) << client.error().text();
  // Directly, this address refuses the connection; through any proxy it would not.
  auto r = (*client)->send({.url = closed_address("https")});
  EXPECT_FALSE(r);
  EXPECT_EQ(https_proxy.connections(), 0);
  EXPECT_EQ(http_proxy.connections(), 0);
  auto log = log_text();
  EXPECT_NE(log.find("use http proxy: "), std::string::npos);
  EXPECT_EQ(log.find("use https proxy: "), std::string::npos);
}

TEST_F(ProxyEnv, HttpsProxyAloneTunnelsHttpsOnly) {
  ScriptServer proxy(recording_proxy);
  setenv("https_proxy", proxy.url("").c_str(), 1);
  auto client = create_http_client(settings_);
  ASSERT_TRUE(client) << client.error().text();
  auto r = (*client)->send({.url = "https://feed.invalid:8443/latest-mac.yml"});
  EXPECT_FALSE(r);  // the recording proxy refuses the tunnel
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].line(), "CONNECT feed.invalid:8443 HTTP/1.1");
  // http:// addresses stay direct.
  r = (*client)->send({.url = closed_address("http")});
  EXPECT_FALSE(r);
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_NE(log_text().find("[kestrel] use https proxy: " + proxy.url("")), std::string::npos);
}

// Each hop of a redirect chain takes the rule of its own scheme.
TEST_F(ProxyEnv, RedirectToTheOtherSchemeTakesThatSchemesRule) {
  ScriptServer https_proxy(recording_proxy);
  ScriptServer origin([](const ScriptRequest&, ScriptConnection& c) {
    return c.write(test::http_response(302, "", "Location: https://feed.invalid:8443/x\r\n"));
  });
  setenv("HTTPS_PROXY", https_proxy.url("").c_str(), 1);
  auto client = create_http_client(settings_);
  ASSERT_TRUE(client) << client.error().text();
  auto r = (*client)->send({.url = origin.url("/start")});
  EXPECT_FALSE(r);  // the recording proxy refuses the tunnel
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].line(), "GET /start HTTP/1.1");  // the http hop went direct
  ASSERT_EQ(https_proxy.requests().size(), 1u);
  EXPECT_EQ(https_proxy.requests()[0].line(), "CONNECT feed.invalid:8443 HTTP/1.1");
}

TEST_F(ProxyEnv, HttpRuleDoesNotFollowARedirectToHttps) {
  const std::string target = closed_address("https");
  ScriptServer http_proxy([&](const ScriptRequest&, ScriptConnection& c) {
    return c.write(test::http_response(301, "", "Location: " + target + "\r\n"));
  });
  setenv("HTTP_PROXY", http_proxy.url("").c_str(), 1);
  auto client = create_http_client(settings_);
  ASSERT_TRUE(client) << client.error().text();
  auto r = (*client)->send({.url = "http://feed.invalid/latest-mac.yml"});
  ASSERT_FALSE(r);  // directly, the https address refuses the connection
  ASSERT_EQ(http_proxy.requests().size(), 1u);
  EXPECT_EQ(http_proxy.requests()[0].line(), "GET http://feed.invalid/latest-mac.yml HTTP/1.1");
}

TEST_F(ProxyEnv, NoVariablesMeansNoProxyAndNoLine) {
  ScriptServer origin([](const ScriptRequest&, ScriptConnection& c) {
    return c.write(test::http_response(200, "direct"));
  });
  auto client = create_http_client(settings_);
  ASSERT_TRUE(client) << client.error().text();
  auto r = (*client)->send({.url = origin.url("/")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(log_text().find("proxy"), std::string::npos);
}

TEST_F(ProxyEnv, PasswordNeverReachesTheLog) {
  // Any sign-in scheme may be offered, so credentials go out once the proxy asks for them.
  ScriptServer proxy([](const ScriptRequest& req, ScriptConnection& c) {
    if (!req.has_header("Proxy-Authorization")) {
      return c.write(test::http_response(407, "", "Proxy-Authenticate: Basic realm=\"corp\"\r\n"));
    }
    return recording_proxy(req, c);
  });
  std::string value = "http://agent:s3cr%40t@127.0.0.1:" + std::to_string(proxy.port());
  setenv("HTTP_PROXY", value.c_str(), 1);
  auto client = create_http_client(settings_);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->send({.url = "http://feed.invalid/x"}));
  // The proxy still gets the credentials; only the log hides them.
  EXPECT_TRUE(proxy.requests().back().has_header("Proxy-Authorization"));
  auto log = log_text();
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  // The log writer drops the whole userinfo of every address, the user name with it.
  EXPECT_NE(log.find("use http proxy: http://127.0.0.1:" + std::to_string(proxy.port())),
            std::string::npos)
      << log;
}

TEST_F(ProxyEnv, UnusableProxyValueIsAnError) {
  struct Case {
    const char* value;
    const char* secret;
    bool hint;  // the text says how to write the password
  };
  const std::vector<Case> cases = {
      {"ftp://user:hunter2@proxy.invalid:21", "hunter2", false},
      // Typed as is, "#" and "/" end the address early: the port reads "hun".
      {"http://user:hun#ter2@127.0.0.1:3128", "ter2", true},
      {"http://user:hun/ter2@127.0.0.1:3128", "ter2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("HTTP_PROXY", c.value, 1);
    auto client = create_http_client(settings_);
    ASSERT_FALSE(client);
    const std::string text = client.error().text();
    EXPECT_EQ(client.error().kind, ErrorKind::proxy);
    EXPECT_NE(text.find("invalid proxy address"), std::string::npos) << text;
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    EXPECT_EQ(text.find("%23, %2F, %3F, %40") != std::string::npos, c.hint) << text;
  }
}

TEST_F(ProxyEnv, TimeoutArgumentOverridesTheDefault) {
  auto client = create_http_client(settings_, 90s);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->options().connect_timeout, 90s);
  EXPECT_EQ((*client)->options().read_timeout, 90s);
  client = create_http_client(settings_);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->options().read_timeout, 2s);
}

TEST(ProxyRedaction, Cases) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"http://user:secret@host:3128", "http://user:***@host:3128"},
           {"http://user:secret@host:3128/", "http://user:***@host:3128/"},
           {"user:secret@host:3128", "user:***@host:3128"},
           {"http://user@host:3128", "http://user@host:3128"},
           {"http://host:3128", "http://host:3128"},
           {"http://user:p@ss:w@rd@host", "http://user:***@host"},
           {"socks5h://:only@host:1080", "socks5h://:***@host:1080"},
           {"http://host:3128/path@x:y", "http://host:3128/path@x:y"},
           {"", ""},
       }) {
    EXPECT_EQ(redact_proxy(c.in), c.out) << c.in;
  }
}

TEST(ProxyAddress, Checks) {
  EXPECT_EQ(check_proxy_address("127.0.0.1:3128").value(), "http://127.0.0.1:3128");
  EXPECT_TRUE(check_proxy_address("socks5h://127.0.0.1:1080"));
  EXPECT_TRUE(check_proxy_address("https://proxy.example:443"));
  EXPECT_FALSE(check_proxy_address("http://"));
  EXPECT_FALSE(check_proxy_address("gopher://h:70"));
  EXPECT_FALSE(check_proxy_address("http://exa mple:80"));
}

// A proxy that answers garbage or hangs up is the proxy's failure, named by its host and never
// by its password, for http and https addresses alike.
TEST_F(ProxyEnv, ABrokenProxyIsNamedAsTheProxy) {
  struct Case {
    const char* name;
    std::string answer;
  };
  for (const Case& c : {Case{"garbage", "SSH-2.0-OpenSSH_9.2\r\n"}, Case{"hang-up", ""}}) {
    ScriptServer proxy([&](const ScriptRequest&, ScriptConnection& conn) {
      if (!c.answer.empty()) {
        conn.write(c.answer);
      }
      return false;
    });
    const std::string proxy_url = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
    for (const char* scheme : {"http", "https"}) {
      SCOPED_TRACE(std::string(c.name) + " " + scheme);
      for (const char* v : kProxyVars)
        unsetenv(v);
      setenv(std::string(scheme) == "http" ? "HTTP_PROXY" : "HTTPS_PROXY", proxy_url.c_str(), 1);
      auto client = create_http_client(settings_);
      ASSERT_TRUE(client);
      auto r = (*client)->send({.url = std::string(scheme) + "://example.invalid/latest-mac.yml"});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::proxy) << r.error().text();
      EXPECT_EQ(r.error().host, "127.0.0.1:" + std::to_string(proxy.port()));
      EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
      EXPECT_EQ(r.error().detail.find("secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kestrel
