// Proxy sign-in and proxy failures against Debian's tinyproxy (Basic) and scripted proxies
// (Digest, NTLM, a proxy that refuses), all on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "core/settings.h"
#include "net/http_client.h"
#include "net/proxy_credentials.h"
#include "script_server.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::ScriptConnection;
using test::ScriptRequest;
using test::ScriptServer;

// Debian's tinyproxy on a free loopback port, asking for Basic sign-in as agent/s3cret.
class Tinyproxy {
 public:
  Tinyproxy() {
    port_ = test::free_port();
    const auto conf = dir_.write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                                       "\nListen 127.0.0.1\nTimeout 30\n"
                                                       "MaxClients 20\nBasicAuth agent s3cret\n"
                                                       "LogLevel Info\n");
    ok_ = process_.start({"timeout", "-k", "5", "120", "tinyproxy", "-d", "-c", conf.string()},
                         false, dir_ / "stderr.log") &&
          test::wait_for_port(port_, 20s);
  }
  bool ok() const { return ok_; }
  std::string address(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  test::TempDir dir_{"kestrel-tinyproxy"};
  test::ChildProcess process_;
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

class ProxySignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      cleared_.emplace_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    settings_.default_timeout = 20s;
  }
  std::shared_ptr<const HttpClient> client() {
    auto c = create_http_client(settings_);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  Settings settings_ = product_settings();
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

ScriptServer origin() {
  return ScriptServer([](const ScriptRequest&, ScriptConnection& c) {
    return c.write(test::http_response(200, "from origin"));
  });
}

TEST_F(ProxySignIn, BasicWithCredentialsFromTheAddress) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto server = origin();
  ScopedEnv env("HTTP_PROXY", proxy.address("agent:s3cret@"));
  test::LogCapture log;
  auto r = client()->send({.url = server.url("/x")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "from origin");
  EXPECT_FALSE(log.contains("s3cret")) << log.text();
  EXPECT_TRUE(log.contains("requests to 127.0.0.1:" + std::to_string(server.port()) +
                           " go through http://" + proxy.host() + " (environment)"))
      << log.text();
}

TEST_F(ProxySignIn, MissingCredentialsAreTheProxysFailure) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto server = origin();
  struct Case {
    const char* variable;
    std::string url;
  };
  const std::string tunnel = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (const auto& c : std::vector<Case>{
           {"HTTP_PROXY", server.url("/x")},
           {"http_proxy", server.url("/x")},
           // A tunnel for https meets the same answer before any TLS.
           {"HTTPS_PROXY", tunnel},
           {"https_proxy", tunnel},
       }) {
    SCOPED_TRACE(std::string(c.variable) + " " + c.url);
    ScopedEnv env(c.variable, proxy.address());
    auto r = client()->send({.url = c.url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::proxy);
    EXPECT_EQ(r.error().status, 407);
    EXPECT_EQ(r.error().host, proxy.host());
    // The password goes where the proxy came from.
    EXPECT_EQ(r.error().proxy_variable, c.variable);
    EXPECT_NE(r.error().text().find("the proxy " + proxy.host() +
                                    " asks for a user name and password (HTTP 407, set in " +
                                    c.variable + ")"),
              std::string::npos)
        << r.error().text();
  }
  EXPECT_EQ(server.connections(), 0);
}

// tinyproxy answers wrong credentials with 401; in a tunnel that is still the proxy's refusal.
TEST_F(ProxySignIn, WrongCredentialsInATunnelAreTheProxysFailure) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ok());
  ScopedEnv env("HTTPS_PROXY", proxy.address("agent:wrong@"));
  auto r = client()->send({.url = "https://127.0.0.1:9/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::proxy);
  EXPECT_EQ(r.error().host, proxy.host());
  EXPECT_EQ(r.error().text().find("wrong"), std::string::npos);
  EXPECT_EQ(r.error().detail.find("wrong"), std::string::npos);
}

// What the page asks for after a 407 is used for that proxy only, and an address with its own
// userinfo keeps it.
TEST_F(ProxySignIn, TypedCredentialsAreUsedForTheirProxy) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto server = origin();
  ScopedEnv env("HTTP_PROXY", proxy.address());
  test::LogCapture log;
  auto before = client()->send({.url = server.url("/x")});
  ASSERT_FALSE(before);
  ASSERT_EQ(before.error().status, 407);
  remember_proxy_credentials("127.0.0.1:1", {"agent", "s3cret"});
  ASSERT_FALSE(client()->send({.url = server.url("/x")}));
  remember_proxy_credentials(*before.error().host, {"agent", "s3cret"});
  auto after = client()->send({.url = server.url("/x")});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "from origin");
  {
    ScopedEnv own("HTTP_PROXY", proxy.address("agent:other@"));
    auto r = client()->send({.url = server.url("/x")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);  // tinyproxy's answer to wrong credentials
  }
  forget_proxy_credentials();
  auto forgotten = client()->send({.url = server.url("/x")});
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().status, 407);
  EXPECT_FALSE(log.contains("s3cret")) << log.text();
}

TEST_F(ProxySignIn, UnreachableOrRefusingProxyNamesTheProxy) {
  const test::RefusingPort refusing_port;  // held for the test: nobody else can take it
  const int closed = refusing_port.port();
  ScriptServer refusing([](const ScriptRequest&, ScriptConnection& c) {
    return c.write(test::http_response(403, "no"));
  });
  struct Case {
    std::string proxy;
    std::string url;
    std::string host;
    std::string text;
  };
  const std::string closed_host = "127.0.0.1:" + std::to_string(closed);
  const std::string refusing_host = "127.0.0.1:" + std::to_string(refusing.port());
  for (const auto& c : std::vector<Case>{
           {"http://u:pw@" + closed_host, "http://dl.invalid/x", closed_host,
            "could not use the proxy " + closed_host},
           {"http://" + closed_host, "https://dl.invalid/x", closed_host,
            "could not use the proxy " + closed_host},
           {"http://" + refusing_host, "https://dl.invalid/x", refusing_host,
            "the proxy " + refusing_host + " refused the request (HTTP 403, set in HTTPS_PROXY)"},
       }) {
    SCOPED_TRACE(c.proxy + " " + c.url);
    ScopedEnv a("HTTP_PROXY", c.url.starts_with("http:") ? std::optional(c.proxy) : std::nullopt);
    ScopedEnv b("HTTPS_PROXY", c.url.starts_with("https:") ? std::optional(c.proxy) : std::nullopt);
    auto r = client()->send({.url = c.url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::proxy);
    EXPECT_EQ(r.error().host, c.host);
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("pw"), std::string::npos) << r.error().text();
  }
}

std::string md5_hex(const std::string& s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), digest, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string param(const std::string& header, const std::string& name) {
  const auto at = header.find(name + "=");
  if (at == std::string::npos)
    return "";
  auto start = at + name.size() + 1;
  if (header[start] == '"') {
    ++start;
    return header.substr(start, header.find('"', start) - start);
  }
  return header.substr(start, header.find_first_of(", ", start) - start);
}

// Offered Digest and Basic, the client must take Digest (the stronger) and answer the
// challenge correctly; the proxy checks the response as RFC 7616 computes it.
TEST_F(ProxySignIn, DigestIsPreferredAndAnsweredCorrectly) {
  ScriptServer proxy([](const ScriptRequest& req, ScriptConnection& c) {
    const std::string auth = req.header("Proxy-Authorization");
    if (!auth.starts_with("Digest ")) {
      return c.write(test::http_response(
          407, "",
          "Proxy-Authenticate: Digest realm=\"corp\", nonce=\"n0nce\", qop=\"auth\"\r\n"
          "Proxy-Authenticate: Basic realm=\"corp\"\r\n"));
    }
    const std::string ha1 = md5_hex("agent:corp:s3cret");
    const std::string ha2 = md5_hex("GET:" + param(auth, "uri"));
    const std::string expected =
        md5_hex(ha1 + ":n0nce:" + param(auth, "nc") + ":" + param(auth, "cnonce") + ":auth:" + ha2);
    if (param(auth, "username") != "agent" || param(auth, "response") != expected)
      return c.write(test::http_response(407, "bad digest"));
    return c.write(test::http_response(200, "signed in"));
  });
  ScopedEnv env("HTTP_PROXY", "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
  auto r = client()->send({.url = "http://dl.invalid/file"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "signed in");
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].has_header("Proxy-Authorization"));
  EXPECT_TRUE(requests[1].header("Proxy-Authorization").starts_with("Digest "));
}

// NTLM's three legs on one connection, recorded: the client opens with a type-1 message, gets a
// fixed type-2 challenge and must answer with a type-3 message.
TEST_F(ProxySignIn, NtlmHandshakeIsOffered) {
  // A type-2 message: signature, type 2, empty target name, flags (Unicode, NTLM), challenge.
  const std::string type2 = "TlRMTVNTUAACAAAAAAAAADAAAAAFgoECASNFZ4mrze8AAAAAAAAAAAAAAAAAAAAA";
  ScriptServer proxy([&](const ScriptRequest& req, ScriptConnection& c) {
    const std::string auth = req.header("Proxy-Authorization");
    if (auth.starts_with("NTLM TlRMTVNTUAAB"))
      return c.write(test::http_response(407, "", "Proxy-Authenticate: NTLM " + type2 + "\r\n"));
    if (auth.starts_with("NTLM TlRMTVNTUAAD"))
      return c.write(test::http_response(200, "ntlm done"));
    // As a Windows proxy does: Kerberos first. Without a ticket the client must fall to NTLM.
    return c.write(test::http_response(
        407, "", "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"));
  });
  ScopedEnv no_ticket("KRB5CCNAME", "FILE:/nonexistent/kestrel-no-ticket");
  ScopedEnv env("HTTP_PROXY",
                "http://CORP%5Cagent:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
  auto r = client()->send({.url = "http://dl.invalid/file"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ntlm done");
  EXPECT_EQ(proxy.requests().size(), 3u);
  EXPECT_EQ(proxy.connections(), 1);
}

}  // namespace
}  // namespace kestrel
