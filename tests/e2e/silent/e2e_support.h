// Pieces of the end-to-end tests: the namespace set-up that lets the real binary reach loopback
// servers under its build-time host names, the receiver that stands in for the statistics and
// bug-report services, the binary itself, and archive and feed builders.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_servers.h"

namespace kestrel::e2e {

namespace fs = std::filesystem;

// Why the tests cannot run here, or nothing once /etc/hosts and the CA bundle have been replaced
// inside this process's private mount namespace (done once).
std::optional<std::string> isolation_problem();

// HTTPS on 127.0.0.1:443 for every build-time host, recording each request: the statistics
// endpoint and the upload answer 200, the bug-report configuration points the upload at
// https://bugreport.tamrisk.example/upload.
class Receiver {
 public:
  explicit Receiver(nlohmann::json extra_routes = nlohmann::json::object());
  ~Receiver();
  bool ok() const { return ok_; }
  std::vector<test::RecordedRequest> requests() const;
  std::vector<nlohmann::json> statistics() const;  // the posted records, in arrival order
  std::vector<test::RecordedRequest> uploads() const;

 private:
  test::TempDir dir_{"kestrel-receiver"};
  test::ChildProcess process_;
  bool ok_ = false;
};

// The start every isolated end-to-end test shares: skipped, with the reason, where the private
// namespaces cannot be made; else the receiver is up before the test body runs.
class IsolatedRun : public ::testing::Test {
 protected:
  void SetUp() override;
  Receiver& receiver() { return *receiver_; }

 private:
  std::unique_ptr<Receiver> receiver_;
};

// For a test that needs the isolation but starts its servers in its own order.
#define SKIP_UNLESS_ISOLATED()                                \
  do {                                                        \
    if (auto problem = ::kestrel::e2e::isolation_problem()) { \
      GTEST_SKIP() << *problem;                               \
    }                                                         \
  } while (false)

inline bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Standard output is a pipe whose reading end was closed before the start: every write to it
  // fails (EPIPE, or death by SIGPIPE where that is not ignored).
  bool stdout_to_closed_pipe = false;
  // More environment entries ("HTTPS_PROXY=http://127.0.0.1:3128") for the run.
  std::vector<std::string> env;
  // The program to run: the shipped installer unless a test names its test build.
  std::string binary = KESTREL_BINARY;
};

// The real `kestrel` with HOME = home, a PATH whose xdg-open only records its arguments in
// home/opened.txt, and no inherited feed or trace variables (only options.env), started in the
// background so that a test can act on it while it runs. Killed after two minutes.
class KestrelRun {
 public:
  KestrelRun(const fs::path& home, const std::vector<std::string>& args, RunOptions options = {});
  ~KestrelRun();
  KestrelRun(const KestrelRun&) = delete;
  KestrelRun& operator=(const KestrelRun&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the end (SIGKILL after the two minutes) and collects its output.
  RunResult wait();

 private:
  fs::path home_;
  // Outside HOME, which a test may fill to the last byte.
  test::TempDir io_{"kestrel-e2e-io"};
  pid_t pid_ = -1;
  std::optional<RunResult> result_;
};

// KestrelRun to its end.
RunResult run_kestrel(const fs::path& home, const std::vector<std::string>& args,
                      RunOptions options = {});

// A tmpfs of `size` (mount syntax: "64m") over `dir` inside this process's private mount
// namespace, unmounted again on destruction. ok() is false, with the reason in problem(), where
// mounting is not permitted.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& dir, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& problem() const { return problem_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string problem_;
};

// `dir` made read-only for as long as this lives: a read-only bind mount of itself (needs the
// private mount namespace the isolated tests run in).
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(const fs::path& dir);
  ~ReadOnlyBind();
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  bool ok() const;
  const std::string& problem() const { return problem_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string problem_;
};

// A TCP socket listening on 127.0.0.1 at a port the kernel chose, for the stand-in servers the
// tests write themselves; closed on destruction. ok() is false when it could not be made.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool ok() const { return port_ > 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }
  const sockaddr_in& address() const { return address_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  sockaddr_in address_{};
};

// A stand-in server on 127.0.0.1 that answers each connection once, on a thread of its own: it
// reads the request head (up to its blank line, bounded; a client that sends no more within 5 s
// is answered on what came), sends what `answer(head)` returns (an empty answer closes the
// connection unanswered) and closes it. It answers at most 64 connections and stops with its
// owner; an answer that waits should give up once stopping() holds.
class OneAnswerServer {
 public:
  using Answer = std::function<std::string(const std::string& head)>;
  explicit OneAnswerServer(Answer answer);
  ~OneAnswerServer();
  OneAnswerServer(const OneAnswerServer&) = delete;
  OneAnswerServer& operator=(const OneAnswerServer&) = delete;
  bool ok() const { return listener_.ok(); }
  int port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int answered() const { return answered_; }
  bool stopping() const { return stop_; }

 private:
  void serve();

  Answer answer_;
  LoopbackListener listener_{16};
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// The gzip stream at the start of `data`, inflated as far as it goes; `complete` is false when it
// is damaged or cut short.
struct Inflated {
  std::string text;
  bool complete = false;
};
Inflated gunzip_prefix(std::string_view data);

// The children of `parent` (from /proc), each with its command line split at NULs.
struct ChildInfo {
  pid_t pid = -1;
  std::vector<std::string> argv;
};
std::vector<ChildInfo> children_of(pid_t parent);
// True while /proc/pid exists and is not a zombie.
bool process_alive(pid_t pid);

// "$HOME/Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log".
fs::path log_file(const fs::path& home);
// "$HOME/.local/share/Tamrisk Clipway".
fs::path data_dir(const fs::path& home);

// 7z archive of the entries of `folder` (stored with their names relative to it, symbolic links
// as links).
void make_7z(const fs::path& folder, const fs::path& archive);
// ZIP archive written entry by entry, names as given ("../x", "/abs/x"); a target makes the entry
// a symbolic link.
struct ZipEntry {
  std::string name;
  std::string content;
  bool symlink = false;
};
void make_zip(const std::vector<ZipEntry>& entries, const fs::path& archive);

std::string md5_hex(const fs::path& file);
std::string sha512_base64(const fs::path& file);

struct FeedComponent {
  std::string role;
  std::string version;
  std::string file;  // in the feed folder
};
// Writes folder/latest-mac.yml with the archives at base_url + their file names.
void write_feed(const fs::path& folder, const std::string& version, const std::string& app_file,
                const std::vector<FeedComponent>& components, const std::string& base_url);
// write_feed for the application alone, whose component list is empty rather than absent.
void write_app_feed(const fs::path& folder, const std::string& version, const std::string& app_file,
                    const std::string& base_url);

// A small application bundle "Tamrisk Clipway.app" under `root`, with a framework whose
// Versions/Current and top-level links form the usual chain.
void make_app_bundle(const fs::path& root);
// make_app_bundle's bundle as the 7z archive `archive`, made in a scratch folder.
void make_app_archive(const fs::path& archive);
// `size` random bytes from `seed`: incompressible, so an archive holding them stays that large.
std::string incompressible_bytes(std::size_t size, std::uint64_t seed);
// Adds incompressible_bytes as Contents/Resources/padding.bin to the bundle make_app_bundle made
// under `root`, so that downloading its archive takes time.
void pad_app_bundle(const fs::path& root, std::size_t size, std::uint64_t seed);

// Every regular file and link below `dir`, relative, sorted.
std::vector<std::string> tree(const fs::path& dir);

}  // namespace kestrel::e2e
