// Peers over TLS are verified against the configured CA file, else the system's, through the one
// store the process shares between connections and threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/task.h"
#include "net/http_client.h"
#include "net/trust_store.h"
#include "support/test_servers.h"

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
