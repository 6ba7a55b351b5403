// Peers over TLS are verified against the configured CA file, else the system's, through the one
// store the process shares between connections and threads.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task.h"
#include "net/http_client.h"
#include "net/trust_store.h"
#include "support/test_servers.h"
#include "support/tls_server.h"

namespace kestrel {
namespace {

using test::NginxServer;
using test::TempDir;

HttpClient client_trusting(const std::string& ca_file) {
  HttpClient::Options options;
  options.ca_file = ca_file;
  return HttpClient(options);
}

TEST(Trust, PeersAreVerifiedAgainstTheConfiguredCaFile) {
  TempDir root;
  root.write("f.txt", "trusted");
  root.write("not-a-ca.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n");
  NginxServer nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok());
  struct Case {
    const char* name;
    std::string ca_file;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the test CA", nginx.ca_file(), true},
      {"the system store, which does not know the test CA", "", false},
      {"a file that holds no certificate", (root.path() / "not-a-ca.pem").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: the second connection uses the store the first one loaded.
    for (int round = 0; round < 2; ++round) {
      auto r = client_trusting(c.ca_file).send({.url = nginx.https_url("/f.txt")});
      if (c.accepted) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->body, "trusted");
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().text();
      }
    }
  }
  // Plain HTTP needs no store, and a refused peer leaves none of its requests in the log.
  auto plain = client_trusting((root.path() / "not-a-ca.pem").string())
                   .send({.url = nginx.http_url("/f.txt")});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->body, "trusted");
  EXPECT_EQ(nginx.access_log_lines(3).size(), 3u);
}

// A company's inspecting proxy presents certificates of its own authority: trusted once that
// authority is in the store (the test CA file stands in for the system store here), refused
// otherwise with the refused host and the issuer named.
TEST(Trust, InspectedConnectionsThroughAProxy) {
  TempDir root;
  root.write("f.txt", "inspected");
  NginxServer nginx({.root = root.path()});
  test::FaultServer proxy;
  ASSERT_TRUE(nginx.ok() && proxy.ok());
  const std::string url = "https://localhost:" + std::to_string(nginx.https_port()) + "/f.txt";
  auto with_proxy = [&](const std::string& ca_file) {
    HttpClient::Options options;
    options.ca_file = ca_file;
    options.https_proxy = proxy.proxy_url();
    return HttpClient(options);
  };
  auto trusted = with_proxy(nginx.ca_file()).send({.url = url});
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->body, "inspected");

  auto refused = with_proxy("").send({.url = url});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().text();
  const std::string host = "localhost:" + std::to_string(nginx.https_port());
  EXPECT_EQ(refused.error().host, host);
  ASSERT_TRUE(refused.error().issuer);
  EXPECT_NE(refused.error().issuer->find("throwaway test CA"), std::string::npos);
  EXPECT_NE(refused.error().detail.find("certificate of " + host +
                                        " refused, issuer: " + *refused.error().issuer),
            std::string::npos)
      << refused.error().detail;
  EXPECT_EQ(proxy.requests().size(), 2u);
}

// A refused handshake names its own cause, each from a real server with one thing wrong. Only a
// chain that ends at an authority the store does not hold names an issuer, the sign of
// interception; an expired, weak or misnamed certificate and an old protocol are the server's.
TEST(Trust, RefusedHandshakesNameTheirCause) {
  using test::CertDefect;
  struct Case {
    const char* name;
    CertDefect defect;
    std::vector<std::string> server_switches;
    std::string ca_file;
    std::optional<TlsProblem> problem;  // nullopt: the handshake succeeds
    const char* words;
  };
  const std::string ca = test::test_ca().ca_file.string();
  const std::vector<Case> cases = {
      {"a sound certificate", CertDefect::none, {}, ca, std::nullopt, ""},
      {"an authority the store lacks",
       CertDefect::none,
       {},
       "",
       TlsProblem::untrusted,
       "unable to get local issuer certificate"},
      {"expired", CertDefect::expired, {}, ca, TlsProblem::expired, "has expired"},
      {"not yet valid",
       CertDefect::not_yet_valid,
       {},
       ca,
       TlsProblem::not_yet_valid,
       "is not valid yet"},
      {"a 1024-bit key",
       CertDefect::weak_key,
       {},
       ca,
       TlsProblem::weak_key,
       "has a key too short to be trusted"},
      {"signed with SHA-1",
       CertDefect::sha1,
       {},
       ca,
       TlsProblem::weak_hash,
       "is signed with a hash too weak to be trusted"},
      {"made for another name",
       CertDefect::other_name,
       {},
       ca,
       TlsProblem::wrong_host,
       "was made for another server name"},
      {"a server limited to TLS 1.0",
       CertDefect::none,
       {"-tls1"},
       ca,
       TlsProblem::old_protocol,
       "offers only a TLS version older than 1.2"},
      {"a server limited to TLS 1.1",
       CertDefect::none,
       {"-tls1_1"},
       ca,
       TlsProblem::old_protocol,
       "offers only a TLS version older than 1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::OpensslServer server(test::defective_certificate(c.defect), c.server_switches);
    ASSERT_TRUE(server.ok());
    auto r = client_trusting(c.ca_file).send({.url = server.url("/")});
    if (!c.problem) {
      ASSERT_TRUE(r) << r.error().text() << " / " << r.error().detail;
      EXPECT_EQ(r->status, 200);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().detail;
    EXPECT_EQ(r.error().tls_problem, c.problem) << r.error().detail;
    EXPECT_EQ(r.error().host, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_NE(r.error().text().find(c.words), std::string::npos) << r.error().text();
    if (c.problem == TlsProblem::untrusted) {
      ASSERT_TRUE(r.error().issuer);
      EXPECT_NE(r.error().issuer->find("throwaway test CA"), std::string::npos);
    } else {
      EXPECT_FALSE(r.error().issuer) << *r.error().issuer;
      // The server's address and OpenSSL's words stay in the cause for support.
      EXPECT_NE(r.error().detail.find(r.error().text() + " ("), std::string::npos)
          << r.error().detail;
      EXPECT_NE(r.error().detail.find(server.url("/")), std::string::npos) << r.error().detail;
    }
  }
}

TEST(Trust, OneStorePerCaFileWhateverTheThread) {
  const std::string ca = test::test_ca().ca_file.string();
  const auto first = shared_trust_store(ca, "");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  std::vector<Task<X509_STORE*>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(spawn([ca] { return shared_trust_store(ca, "").value_or(nullptr); }));
  }
  for (auto& t : tasks) {
    auto got = t.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *first);
  }
  const auto missing = shared_trust_store("/nonexistent/ca.pem", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::tls);
  EXPECT_NE(missing.error().text().find("/nonexistent/ca.pem"), std::string::npos);
  EXPECT_NE(shared_trust_store("", "/etc/ssl/certs").value_or(nullptr), *first);
}

// Parts of a download verify their peers at the same time through the shared store.
TEST(Trust, ConcurrentHandshakesShareTheStore) {
  TempDir root;
  root.write("f.txt", "shared");
  NginxServer nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok());
  auto client = std::make_shared<const HttpClient>(client_trusting(nginx.ca_file()));
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(spawn([client, &nginx] {
      auto r = client->send({.url = nginx.https_url("/f.txt")});
      return r && r->body == "shared";
    }));
  }
  for (auto& t : tasks) {
    auto ok = t.join();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
  }
}

}  // namespace
}  // namespace kestrel
