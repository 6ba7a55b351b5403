// Test helpers shared by every test binary: temporary folders, environment overrides, a log
// capture, a throwaway TLS CA, and two loopback servers started as child processes (Debian's
// nginx for well-behaved HTTP/HTTPS with ranges, and fault_server.py for misbehaving peers).
//
// The servers listen on 127.0.0.1 only, run under `timeout` so they end by themselves even if the
// test process dies, and are stopped by their pid in the destructor. A constructor that cannot
// start its server fails the current test (ADD_FAILURE) and leaves ok() false.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace kestrel::test {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }
  // Writes `content` to path()/rel, creating parent folders; returns the full path.
  fs::path write(const fs::path& rel, std::string_view content) const;

 private:
  fs::path path_;
};

// Waits until `done()` holds or `timeout` passes, checking again each time a file in `dir` is
// created, written, renamed into it or removed (inotify), so the wait ends on the event itself
// rather than on a guess of how long another process takes. Returns done()'s last answer.
bool wait_for_change_in(const fs::path& dir, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout);

// Whole-file helpers; read_file gives "" for a missing file.
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);
// `size` deterministic bytes (byte i = i % 251), the same pattern fault_server.py's body_size
// generates, so a download can be compared with what was served.
std::string pattern_bytes(std::size_t size);
// Every folder ("a/"), file with its content ("a/f = text") and link with its target
// ("a/l -> t") below `dir`, relative and sorted, links not followed: two snapshots are equal
// exactly when nothing below `dir` changed.
std::vector<std::string> snapshot(const fs::path& dir);

// Sets (or, with nullopt, unsets) an environment variable for the scope; restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs one of our programs to its end with the developer's proxy variables cleared, so it talks
// to loopback servers directly. exit_code is -1 when it did not exit normally (or never started,
// with the reason in err).
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
ProgramRun run_without_proxies(const std::vector<std::string>& argv);

// Sends the process's log lines to a file in a temp folder for the scope (log::init), and
// detaches it again (log::shutdown). text() is everything written so far.
class LogCapture {
 public:
  explicit LogCapture(log::Level threshold = log::Level::Debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  // True when some line ends with "[level][target] message".
  bool has_line(std::string_view level, std::string_view target, std::string_view message) const {
    // Appended piece by piece: GCC 12 reports a false overlap for `"[" + std::string(...)`.
    std::string line = "[";
    line.append(level).append("][").append(target).append("] ").append(message).append("\n");
    return contains(line);
  }
  const fs::path& file() const { return file_; }

 private:
  TempDir dir_;
  fs::path file_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// A port on 127.0.0.1 that refuses every connection for as long as this lives: bound, never
// listening, so no other server of a parallel test can take it the way it can take a port that
// was free a moment ago. port() is 0 when no port could be bound.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True once a TCP connection to 127.0.0.1:port succeeds, false after `timeout`.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

// A CA and a server certificate for 127.0.0.1 and localhost, made with the openssl CLI once per
// test process in a temp folder. Hand ca_file to the code under test:
//   settings.ca_file = kestrel::test::test_ca().ca_file.string();
struct TestCa {
  fs::path ca_file;    // PEM CA certificate
  fs::path cert_file;  // PEM server certificate (SAN IP:127.0.0.1, DNS:localhost)
  fs::path key_file;   // PEM server private key
};
const TestCa& test_ca();

// The system bundle path that programs under test read by default.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// For tests of a real binary, which trusts only the system store: the argv that runs `argv` in
// a private mount namespace where kSystemCaBundle shows the system CAs plus test_ca(). Nothing
// outside that process tree sees the change. Needs root (or unprivileged user namespaces, which
// the caller then adds with "unshare -r").
std::vector<std::string> with_test_ca_trusted(const std::vector<std::string>& argv);

// A child process started from an argv (no shell); stop() ends it by its pid.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Standard output goes to a pipe readable with read_line when capture_stdout, else to
  // /dev/null; standard error goes to stderr_file (or /dev/null when empty).
  bool start(const std::vector<std::string>& argv, bool capture_stdout,
             const fs::path& stderr_file = {});
  // The next line of standard output without its line end; nullopt on timeout or EOF.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM, then SIGKILL after `grace`; reaps the child.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

struct NginxOptions {
  fs::path root;                          // served at "/"
  std::optional<std::string> limit_rate;  // per connection, nginx syntax: "200k"
  std::string extra_server_config;        // more directives inside the server block
  std::chrono::seconds max_lifetime{180};
};

// One request as nginx's connection log records it: which TCP connection carried it, so that a
// test can tell kept-alive connections from new ones and count TLS handshakes.
struct NginxConnectionRecord {
  std::uint64_t connection = 0;             // nginx's serial number of the connection
  std::uint64_t request_on_connection = 0;  // 1 for the first request a connection carried
  std::uint16_t port = 0;                   // the server port it came to (http or https)
  bool session_reused = false;              // HTTPS: the TLS handshake resumed an earlier session
  int status = 0;
  std::string protocol;  // "HTTP/1.1", "HTTP/2.0"
  std::string uri;
};

// nginx serving `root` over HTTP and HTTPS (test_ca()) on two free loopback ports, ranges on.
// Its access log records the Range header of each request (access_log_lines()), its connection
// log the connection of each (connection_log()).
class NginxServer {
 public:
  explicit NginxServer(NginxOptions options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  // "http://127.0.0.1:port" + path; path should start with "/".
  std::string http_url(std::string_view path = "/") const;
  std::string https_url(std::string_view path = "/") const;
  // "127.0.0.1:port", usable as a host name in Settings.
  std::string http_host() const;
  std::string https_host() const;
  std::string ca_file() const { return test_ca().ca_file.string(); }
  // One line per request: "METHOD URI STATUS BYTES_SENT RANGE" (RANGE "-" when absent). nginx
  // writes a line once it has sent the response, which may be after the client has read it all:
  // waits (30 s at most) until there are `at_least` lines.
  std::vector<std::string> access_log_lines(std::size_t at_least = 0) const;
  // One record per request, in the order nginx finished them; waits (30 s at most) until there
  // are `at_least`, as access_log_lines does.
  std::vector<NginxConnectionRecord> connection_log(std::size_t at_least = 0) const;
  std::string error_log() const;
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  void stop();

 private:
  // The lines of one of its logs, once there are `at_least` (30 s at most).
  std::vector<std::string> log_lines(std::string_view file, std::size_t at_least) const;

  TempDir prefix_{"kestrel-nginx"};
  ChildProcess process_;
  bool ok_ = false;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
};

struct FaultServerOptions {
  fs::path root;                                     // files served by default (may be empty)
  nlohmann::json routes = nlohmann::json::object();  // {"/path": {behaviour...}}
  bool https = false;                                // serve HTTPS with test_ca() instead of HTTP
  std::chrono::seconds max_lifetime{180};
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/a?b" or, through the proxy, "http://host/a" / "host:443"
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded
  bool proxied = false;
  nlohmann::json raw;

  // The last header of that name, case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
  // What the answer to this request held of a file of `size` bytes: the range it asked for
  // ("bytes=A-B" or "bytes=A-"), the whole file without one, nothing when the server dropped it.
  // An upper bound: a body cut short counts whole.
  std::uint64_t bytes_asked(std::uint64_t size) const;
};

// tests/support/fault_server.py as a child; see that file for the behaviours a route can have.
class FaultServer {
 public:
  explicit FaultServer(FaultServerOptions options = {});
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:port" + path.
  std::string url(std::string_view path = "/") const;
  std::string host() const;  // "127.0.0.1:port"
  // "http://127.0.0.1:port", for use as a proxy address.
  std::string proxy_url() const;
  // Replaces every route; applies to requests that arrive after the call returns.
  void set_routes(const nlohmann::json& routes);
  // Every request seen so far, in arrival order (control paths "/__..." excluded).
  std::vector<RecordedRequest> requests() const;
  // Waits (woken by the request log changing, at most `timeout`) until `count` requests arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  pid_t pid() const { return process_.pid(); }
  // False once the process has ended (it is reaped here).
  bool running() { return process_.running(); }
  void stop();

 private:
  TempDir dir_{"kestrel-fault"};
  FaultServerOptions options_;
  ChildProcess process_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// Parses fault_server.py's JSON-lines record file.
std::vector<RecordedRequest> read_recorded_requests(const fs::path& jsonl);

// Paths of the support files, for tests that start things themselves.
fs::path fault_server_script();

}  // namespace kestrel::test
