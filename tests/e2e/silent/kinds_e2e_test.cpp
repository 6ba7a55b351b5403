// Each kind of failure a loopback setup can produce, through the real binary in silent mode: the
// exit code of its family, a sentence that names the cause, and the "cause:" line under it.
// Rows kept elsewhere in silent_e2e_test.cpp, which also exercise what the run leaves behind:
//   disk_full (4)  DecompressionBombIsRefusedOnASmallDisk, ADiskSmallerThanTheDownloadsIsRefused...
//   archive (5)    FailedRunUploadsTheGzippedLog (a support component), HostileArchives...
//   busy (6)       ASecondInstallerOnTheSameHomeIsBusy
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "system/process.h"

namespace kestrel::e2e {
namespace {

using test::TempDir;

// A feed folder with only the application archive.
struct AppFeed {
  TempDir dir{"kestrel-kinds-feed"};
  std::string app_file = "Tamrisk-Clipway-1.2.0.app.7z";

  AppFeed() {
    make_app_archive(dir / app_file);
    write();
  }
  void write() { write_app_feed(dir.path(), "1.2.0", app_file, "https://dl.tamrisk.example/c/"); }
  std::string url() const { return dir.path().string() + "/"; }
};

// fault_server.py over HTTPS with a certificate from a CA of its own, which nobody trusts: what a
// filtering proxy or security product that inspects TLS looks like to the installer.
class InterceptingServer {
 public:
  InterceptingServer() {
    const fs::path d = dir_.path();
    const fs::path ext = dir_.write("server.ext",
                                    "basicConstraints=critical,CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n"
                                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const bool made =
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(),
                 "-days", "2", "-subj", "/CN=Corp Inspection CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"}) &&
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", (d / "server.key").string(), "-out", (d / "server.csr").string(),
                 "-subj", "/CN=localhost"}) &&
        openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
                 "-CAkey", (d / "ca.key").string(), "-set_serial", "7", "-days", "2", "-extfile",
                 ext.string(), "-out", (d / "server.pem").string()});
    if (!made) {
      return;
    }
    const std::vector<std::string> argv = {
        "timeout",
        "-k",
        "5",
        "130",
        "python3",
        std::string(KESTREL_TEST_SUPPORT_DIR) + "/fault_server.py",
        "--root",
        d.string(),
        "--cert",
        (d / "server.pem").string(),
        "--key",
        (d / "server.key").string(),
        "--max-lifetime",
        "120"};
    if (!process_.start(argv, true, d / "stderr.log")) {
      return;
    }
    if (auto line = process_.read_line(std::chrono::seconds(15))) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (!j.is_discarded() && j.contains("port")) {
        port_ = j["port"].get<int>();
      }
    }
  }
  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static bool openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = run_process(args, options);
    return result && result->success();
  }

  TempDir dir_{"kestrel-inspection-ca"};
  test::ChildProcess process_;
  int port_ = 0;
};

// A proxy on loopback that asks every client for a password (407) and lets nobody through. It
// answers at most 64 connections and stops with the test.
class PasswordProxy {
 public:
  bool ok() const { return server_.ok(); }
  std::string url() const { return server_.url(); }
  int answered() const { return server_.answered(); }

 private:
  OneAnswerServer server_{[](const std::string&) {
    return std::string(
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"corp\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }};
};

struct KindRow {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::vector<std::string> in_err;  // each must appear in stderr
  std::vector<std::string> env = {};
};

void expect_row(const KindRow& row, const RunResult& run, const fs::path& home) {
  SCOPED_TRACE(row.name);
  EXPECT_EQ(run.code, row.code) << run.err;
  EXPECT_TRUE(run.err.starts_with("installation failed: ")) << run.err;
  EXPECT_TRUE(contains(run.err, "\ncause: ")) << run.err;
  EXPECT_TRUE(contains(run.err, "\nlog: ")) << run.err;
  for (const auto& needle : row.in_err) {
    EXPECT_TRUE(contains(run.err, needle)) << "expected \"" << needle << "\" in\n"
                                           << run.err << test::read_file(log_file(home));
  }
}

class SilentKinds : public IsolatedRun {};

TEST_F(SilentKinds, EachKindExitsWithItsFamilyAndNamesItsCause) {
  const std::string refused_port = std::to_string(test::free_port());
  test::FaultServer missing({.routes = {{"/latest-mac.yml", {{"status", 404}, {"body", "no"}}}}});
  ASSERT_TRUE(missing.ok());
  InterceptingServer inspected;
  ASSERT_TRUE(inspected.ok());
  PasswordProxy proxy;
  ASSERT_TRUE(proxy.ok());

  AppFeed bad_checksum;
  test::write_file(bad_checksum.dir / bad_checksum.app_file,
                   test::read_file(bad_checksum.dir / bad_checksum.app_file) + "tail");
  AppFeed bad_archive;
  test::write_file(bad_archive.dir / bad_archive.app_file, "7z\xBC\xAF\x27\x1C not an archive");
  bad_archive.write();  // the checksum matches: what is wrong is the archive itself
  AppFeed repeated_key;
  test::write_file(repeated_key.dir / "latest-mac.yml",
                   "version: 1.2.0\n" + test::read_file(repeated_key.dir / "latest-mac.yml"));
  const std::string negative_size =
      "version: 1.2.0\nfiles:\n  - {url: a.zip, sha512: s, size: 1}\ncomponments:\n"
      "  - {role: ffmpeg, version: '7', url: f.7z, md5: m, size: -1}\n";
  test::FaultServer invalid_feed(
      {.routes = {{"/latest-mac.yml", {{"status", 200}, {"body", negative_size}}}}});
  ASSERT_TRUE(invalid_feed.ok());

  const std::vector<KindRow> rows = {
      {"network: refused port",
       {"--silent", "--feed-url", "https://127.0.0.1:" + refused_port + "/latest-mac.yml"},
       3,
       {"Could not connect to 127.0.0.1:" + refused_port}},
      {"network: unknown host",
       {"--silent", "--feed-url", "https://nothing.invalid/latest-mac.yml"},
       3,
       {"Could not connect to nothing.invalid"}},
      {"tls: a certificate from an inspecting CA",
       {"--silent", "--feed-url", inspected.url("/latest-mac.yml")},
       3,
       {"Corp Inspection CA"}},
      {"http: 404 for the feed",
       {"--silent", "--feed-url", missing.url("/latest-mac.yml")},
       3,
       {"404", missing.host()}},
      {"proxy: 407 from the proxy",
       {"--silent", "--feed-url", missing.url("/latest-mac.yml").replace(0, 4, "https")},
       3,
       {"The proxy asks for a password"},
       {"HTTPS_PROXY=" + proxy.url()}},
      {"proxy: 407 from the proxy of HTTP_PROXY",
       {"--silent", "--feed-url", missing.url("/latest-mac.yml")},
       3,
       {"The proxy asks for a password", "Put the user name and password in HTTP_PROXY"},
       {"HTTP_PROXY=" + proxy.url()}},
      {"feed: a key twice in the offline feed",
       {"--silent", "--feed-url", repeated_key.url()},
       5,
       {"installation failed: Failed to parse yml\nThe download list is not valid",
        "cause: duplicate key \"version\" at line 2", "latest-mac.yml"}},
      {"feed: a size of -1 online",
       {"--silent", "--feed-url", invalid_feed.url("/latest-mac.yml")},
       5,
       {"The download list is not valid",
        "must be an unsigned integer, found \"-1\": " + invalid_feed.url("/latest-mac.yml")}},
      {"checksum: the application archive changed",
       {"--silent", "--feed-url", bad_checksum.url()},
       5,
       {"damaged"}},
      {"archive: the application archive does not unpack",
       {"--silent", "--feed-url", bad_archive.url()},
       5,
       {"could not be unpacked"}},
  };
  for (const auto& row : rows) {
    TempDir home("kestrel-kinds-home");
    expect_row(row, run_kestrel(home.path(), row.args, {.env = row.env}), home.path());
  }
  EXPECT_GT(proxy.answered(), 0) << "the proxy row never reached the proxy";
}

// A desktop whose settings say "automatic" with a PAC script: the run asks the script, goes
// through the proxy it names, says so in the log, and a proxy that wants a password ends the run
// as the proxy's failure. The session bus is the test's own (glib-pacrunner is started on it).
TEST_F(SilentKinds, TheDesktopsPacScriptChoosesTheProxy) {
  PasswordProxy proxy;
  ASSERT_TRUE(proxy.ok());
  TempDir pac_root("kestrel-kinds-pac");
  pac_root.write("proxy.pac", "function FindProxyForURL(url, host) {\n  return 'PROXY " +
                                  proxy.url().substr(7) + "; DIRECT';\n}\n");
  test::FaultServer pac({.root = pac_root.path()});
  ASSERT_TRUE(pac.ok());
  test::ChildProcess bus;
  ASSERT_TRUE(bus.start(
      {"timeout", "-k", "5", "120", "dbus-daemon", "--session", "--nofork", "--print-address"},
      true));
  const auto address = bus.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(address && !address->empty());

  TempDir home("kestrel-kinds-home");
  test::write_file(home / ".config/glib-2.0/settings/keyfile",
                   "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac.url("/proxy.pac") +
                       "'\nignore-hosts=@as []\n");
  const std::string feed_port = std::to_string(test::free_port());
  const RunResult run = run_kestrel(
      home.path(), {"--silent", "--feed-url", "https://127.0.0.1:" + feed_port + "/latest-mac.yml"},
      {.env = {"DBUS_SESSION_BUS_ADDRESS=" + *address, "XDG_CURRENT_DESKTOP=GNOME",
               "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + (home / ".config").string()}});
  const std::string proxy_host = proxy.url().substr(7);
  expect_row({"proxy chosen by PAC asks for a password",
              {},
              3,
              {"The proxy asks for a password (" + proxy_host + ")", "system's proxy settings"}},
             run, home.path());
  EXPECT_GT(proxy.answered(), 0);
  const std::string log = test::read_file(log_file(home.path()));
  EXPECT_TRUE(contains(log, "[INFO][kestrel] requests to 127.0.0.1:" + feed_port +
                                " go through http://" + proxy_host + ", then direct (PAC " +
                                pac.url("/proxy.pac") + ")\n"))
      << log;
}

// The password of a feed address appears neither on the terminal nor in the log, also when it
// holds the characters that end or split an address.
TEST_F(SilentKinds, AFailingFeedNeverShowsItsPassword) {
  const std::string port = std::to_string(test::free_port());
  for (const std::string& url :
       {"https://user:p@ss/#?@127.0.0.1:" + port + "/latest-mac.yml",
        "https://user:p%40ss%2F%23%3F@127.0.0.1:" + port + "/latest-mac.yml"}) {
    SCOPED_TRACE(url);
    TempDir home("kestrel-kinds-home");
    const RunResult run = run_kestrel(home.path(), {"--silent", "--feed-url", url});
    EXPECT_EQ(run.code, 3) << run.err;
    EXPECT_TRUE(contains(run.err, "\ncause: ")) << run.err;
    const std::string log = test::read_file(log_file(home.path()));
    EXPECT_FALSE(log.empty());
    for (const char* secret : {"p@ss", "p%40ss", "user:p"}) {
      EXPECT_FALSE(contains(run.err, secret)) << run.err;
      EXPECT_FALSE(contains(run.out, secret)) << run.out;
      EXPECT_FALSE(contains(log, secret)) << log;
    }
  }
}

}  // namespace
}  // namespace kestrel::e2e
