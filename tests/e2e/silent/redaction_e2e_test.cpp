// What the real installer sends about a failed run carries nothing personal. A run of the binary
// with decoys of its own (a user name and a host name, a token in the feed address's query, a
// proxy password, an e-mail on the page the feed answers with) fails; the local log holds the
// decoys, and none of them reaches the statistics or bug-report service in any encoding. And a
// product that leaves those services' hosts empty connects to neither.
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services.h"
#include "app/silent.h"
#include "core/settings.h"
#include "e2e_support.h"
#include "in_process_run.h"

namespace kestrel::e2e {
namespace {

using test::TempDir;

// A forward proxy on loopback that lets nothing through, as a filtering proxy does: a request
// for any site is redirected to the block page, whose address names the help desk's e-mail, and
// the block page itself is an error page with that e-mail in it. The first answer waits until
// `open()` says so. It answers at most 64 connections.
class BlockingProxy {
 public:
  static constexpr std::string_view kBlockHost = "blocked.corp-qz.example";

  BlockingProxy(std::string email, std::function<bool()> open)
      : email_(std::move(email)), open_(std::move(open)) {}
  bool ok() const { return server_.ok(); }
  int port() const { return server_.port(); }
  int answered() const { return server_.answered(); }

 private:
  std::string answer(const std::string& head) {
    // The block page's own server is down: the connection to it closes without an answer.
    if (contains(head, std::string(kBlockHost))) {
      return {};
    }
    return redirect();
  }

  std::string redirect() {
    // The run must have its bug-report address before the feed fails, or it uploads nothing:
    // the answer waits for that (bounded, so a run that never gets there still ends).
    for (int i = 0; i < 1200 && !server_.stopping() && !open_(); ++i) {
      ::poll(nullptr, 0, 50);
    }
    return "HTTP/1.1 302 Found\r\nLocation: http://" + std::string(kBlockHost) +
           "/denied?contact=" + email_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

  std::string block_page() const {
    const std::string page = "<html><body><p>This site is blocked. Write to " + email_ +
                             " to ask for access.</p></body></html>";
    return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  }

  std::string email_;
  std::function<bool()> open_;
  // Last: its thread calls answer(), so it is stopped before the members above go.
  OneAnswerServer server_{[this](const std::string& head) { return answer(head); }};
};

std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string base64(const std::string& text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// A decoy as it may be written: raw, percent-encoded (either case of hex), JSON-escaped (with
// and without "\/").
std::vector<std::string> spellings(const std::string& decoy) {
  std::vector<std::string> out = {decoy, percent_encoded(decoy)};
  std::string lower_hex = percent_encoded(decoy);
  for (std::size_t at = lower_hex.find('%'); at != std::string::npos;
       at = lower_hex.find('%', at + 1)) {
    for (std::size_t k = at + 1; k < at + 3 && k < lower_hex.size(); ++k) {
      lower_hex[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_hex[k])));
    }
  }
  out.push_back(lower_hex);
  const std::string json = nlohmann::json(decoy).dump();
  out.push_back(json.substr(1, json.size() - 2));
  std::string slashed;
  for (char c : decoy) {
    slashed += c == '/' ? std::string("\\/") : std::string(1, c);
  }
  out.push_back(slashed);
  return out;
}

// Everything a receiver got, as the service would read it: the request line's target, the body,
// and the body's compressed part inflated.
std::vector<std::string> received_texts(const std::vector<test::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    out.push_back(r.target);
    out.push_back(r.body);
    for (const auto& [name, value] : r.headers) {
      out.push_back(name + ": " + value);
    }
    // A gzip member anywhere in the body (the upload's file part) is read inflated.
    for (std::size_t at = r.body.find("\x1f\x8b\x08"); at != std::string::npos;
         at = r.body.find("\x1f\x8b\x08", at + 1)) {
      const Inflated inflated = gunzip_prefix(std::string_view(r.body).substr(at));
      if (!inflated.text.empty()) {
        out.push_back(inflated.text);
      }
    }
  }
  return out;
}

// This process and the installer it starts get a host name of their own, so that the name the
// run must not send is one the test knows. Nothing outside the test's namespaces changes.
std::string own_host_name(const std::string& wanted) {
  if (::unshare(CLONE_NEWUTS) == 0 && ::sethostname(wanted.data(), wanted.size()) == 0) {
    return wanted;
  }
  char name[256] = {0};
  ::gethostname(name, sizeof name - 1);
  return name;
}

class Redaction : public IsolatedRun {};

TEST_F(Redaction, AFailedRunSendsNoDecoyInAnyEncoding) {
  const std::string user = "qzdecoyuser";
  const std::string host = own_host_name("qzdecoyhost");
  const std::string token = "qzT0ken-9f3a/b+c=";
  const std::string proxy_user = "qzproxyuser";
  const std::string proxy_password = "qzPr0xy/pa ss";
  const std::string email = "helpdesk.qz@corp-qz.example";

  TempDir root("kestrel-redaction");
  const fs::path home = root / "Users" / user;
  fs::create_directories(home);
  const fs::path log = log_file(home);
  BlockingProxy proxy(
      email, [&log] { return contains(test::read_file(log), "success get bug report config"); });
  ASSERT_TRUE(proxy.ok());

  // The machine serves its own feed, reached through the proxy, which needs no name look-up.
  const std::string feed = "http://" + host +
                           ":8080/feeds/latest-mac.yml?token=" + percent_encoded(token) +
                           "&user=" + user;
  const std::string proxy_url = "http://" + proxy_user + ":" + percent_encoded(proxy_password) +
                                "@127.0.0.1:" + std::to_string(proxy.port());
  const RunResult run =
      run_kestrel(home, {"--silent", "--feed-url", feed},
                  {.env = {"USER=" + user, "LOGNAME=" + user, "HTTP_PROXY=" + proxy_url,
                           "NO_PROXY=stats.halcyra.example,bugreport.tamrisk.example,"
                           "config.tamrisk.example"}});
  EXPECT_NE(run.code, 0) << run.err;
  EXPECT_GT(proxy.answered(), 0) << "the feed never reached the proxy";

  // The decoys are there to be found: the run's own log holds them.
  const std::string local = test::read_file(log);
  for (const std::string& present :
       {home.string(), host, user, email, "token=" + percent_encoded(token)}) {
    EXPECT_TRUE(contains(local, present)) << present << " is not in the log:\n" << local;
  }

  const auto requests = receiver().requests();
  ASSERT_EQ(receiver().uploads().size(), 1u) << local;
  ASSERT_FALSE(receiver().statistics().empty());
  EXPECT_EQ(receiver().statistics().back()["type"], "error");

  std::vector<std::string> decoys = {
      home.string(), user,          host,
      token,         proxy_user,    proxy_password,
      email,         "helpdesk.qz", base64(proxy_user + ":" + proxy_password)};
  for (const std::string& text : received_texts(requests)) {
    for (const std::string& decoy : decoys) {
      for (const std::string& spelled : spellings(decoy)) {
        EXPECT_FALSE(contains(text, spelled)) << "\"" << spelled << "\" was sent in:\n" << text;
      }
    }
  }

  // What support needs is still there: the failure, its kind and the run's steps.
  const auto upload = receiver().uploads().front();
  std::string uploaded;
  for (const std::string& text : received_texts({upload})) {
    if (contains(text, "[INFO][kestrel]")) {
      uploaded = text;
    }
  }
  EXPECT_TRUE(contains(uploaded, "[ERROR][kestrel] failed to install app: ")) << uploaded;
  EXPECT_TRUE(contains(uploaded, "log path is \"~/Library/Logs/com.tamrisk.clipway.installer/"))
      << uploaded;
  EXPECT_TRUE(contains(uploaded, "http://<host>:8080/feeds/latest-mac.yml")) << uploaded;
}

// The built-in hosts cannot be changed in the shipped binary, so the run with empty ones is the
// whole silent run in process, with the settings a product file without those hosts gives.
int silent_run(const Settings& settings, const std::string& feed_url) {
  return run_silent_in_process(settings, feed_url).code;
}

// Every request but the feed's must pass the recording proxy, so a request to a report service
// (or to a bare name such as "statistic" made of an empty host) is seen there. With the product's
// hosts the proxy sees both services; with empty ones it sees nothing at all.
TEST_F(Redaction, EmptyReportHostsMakeNoConnection) {
  test::FaultServer feed(
      {.routes = {{"/latest-mac.yml", {{"status", 404}, {"body", "no"}}}}, .https = true});
  ASSERT_TRUE(feed.ok());
  test::FaultServer proxy;
  ASSERT_TRUE(proxy.ok());
  TempDir home("kestrel-redaction-home");
  test::ScopedEnv env_home("HOME", home.path().string());
  test::ScopedEnv env_xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv env_feed("FEED_URL", std::nullopt);
  test::ScopedEnv env_proxy("HTTPS_PROXY", proxy.proxy_url());
  test::ScopedEnv env_http_proxy("HTTP_PROXY", std::nullopt);
  test::ScopedEnv env_proxy_lower("https_proxy", std::nullopt);
  test::ScopedEnv env_http_proxy_lower("http_proxy", std::nullopt);
  test::ScopedEnv env_no_proxy("NO_PROXY", "127.0.0.1,config.tamrisk.example");
  test::ScopedEnv env_no_proxy_lower("no_proxy", std::nullopt);

  Settings settings = product_settings();
  settings.ca_file = test::test_ca().ca_file.string();
  settings.feed_signing_keys.clear();
  settings.retry_delays = {std::chrono::milliseconds(10)};

  EXPECT_NE(silent_run(settings, feed.url("/latest-mac.yml")), 0);
  std::vector<std::string> seen;
  for (const auto& request : proxy.requests()) {
    seen.push_back(request.target);
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "stats.halcyra.example:443"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "bugreport.tamrisk.example:443"), seen.end());

  const std::size_t before = proxy.requests().size();
  for (auto& [business, host] : settings.statistics_hosts) {
    host.clear();
  }
  settings.bug_report_host.clear();
  EXPECT_NE(silent_run(settings, feed.url("/latest-mac.yml")), 0);
  const auto after = proxy.requests();
  ASSERT_EQ(after.size(), before) << after.back().target;
  EXPECT_GE(feed.requests().size(), 2u) << "the second run never asked for its feed";
}

}  // namespace
}  // namespace kestrel::e2e
