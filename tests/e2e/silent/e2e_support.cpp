#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "download/checksum.h"
#include "system/process.h"

namespace kestrel::e2e {
namespace {

// Both the certificate's names and the replacement hosts line are built from this list, so a host
// added here is resolved to loopback and covered by TLS together.
const char* const kHosts[] = {"stats.halcyra.example",     "stats.tessaly.example",
                              "stats.brenwick.example",    "stats.quorvel.example",
                              "bugreport.tamrisk.example", "config.tamrisk.example",
                              "dl.tamrisk.example",        "dl2.tamrisk.example"};

// ASSERT_TRUE returns from this function only, so a caller carries on after a failed command
// unless it checks for the fatal failure itself, as isolation() does. The first check covers a
// command that gave no result, the second one that ran and did not succeed.
void run_or_fail(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = {}) {
  ProcessOptions options;
  options.working_dir = cwd;
  options.timeout = std::chrono::seconds(60);
  auto result = run_process(argv, options);
  ASSERT_TRUE(result) << argv.front() << ": " << result.error().text();
  ASSERT_TRUE(result->success()) << render_argv(argv) << "\n" << result->out << result->err;
}

// An unset problem means the set-up is complete. The single instance is static, so the folder with
// the certificates outlives the individual tests and each Receiver can use them.
struct Isolation {
  std::optional<std::string> problem;
  test::TempDir dir{"kestrel-e2e-ns"};
  fs::path ca_cert, server_cert, server_key;
};

// A CA of our own whose server certificate names every build-time host.
void make_host_certificate(Isolation& iso) {
  const fs::path d = iso.dir.path();
  iso.ca_cert = d / "ca.pem";
  iso.server_cert = d / "server.pem";
  iso.server_key = d / "server.key";
  std::string san = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  for (const char* host : kHosts) {
    san += std::string(",DNS:") + host;
  }
  // With -x509 this is a self-signed certificate rather than a request, and -nodes leaves the key
  // unencrypted so that openssl does not stop to ask for a passphrase. The CA key stays in the
  // folder because the signing step below needs it.
  run_or_fail({"openssl",
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:P-256",
               "-nodes",
               "-keyout",
               (d / "ca.key").string(),
               "-out",
               iso.ca_cert.string(),
               "-days",
               "2",
               "-subj",
               "/CN=kestrel e2e CA",
               "-addext",
               "basicConstraints=critical,CA:TRUE",
               "-addext",
               "keyUsage=critical,keyCertSign"});
  run_or_fail({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", iso.server_key.string(), "-out", (d / "server.csr").string(), "-subj",
               "/CN=kestrel e2e hosts"});
  // The names are given at signing time through -extfile, because "openssl x509 -req" does not by
  // default carry extensions over from the request.
  test::write_file(d / "ext.cnf",
                   san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run_or_fail({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA",
               iso.ca_cert.string(), "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out",
               iso.server_cert.string(), "-days", "2", "-extfile", (d / "ext.cnf").string()});
}

bool bind_over(const fs::path& source, const char* target, std::string& why) {
  if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    why = std::string("cannot bind-mount over ") + target + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The outcome is settled once per process, failure included: a problem found by the first caller
// is reported to later ones without another try. The environment checks come first, so a skipped
// run makes no certificates and attempts no mounts.
Isolation& isolation() {
  static Isolation iso;
  static std::once_flag once;
  std::call_once(once, [] {
    // The variable's value becomes the skip reason. Being set is enough, so an empty value skips
    // too.
    if (const char* skip = std::getenv("KESTREL_E2E_SKIP")) {
      iso.problem = skip;
      return;
    }
    if (std::getenv("KESTREL_E2E_ISOLATED") == nullptr) {
      iso.problem = "not started through tests/e2e/isolate.sh (run it through ctest)";
      return;
    }
    make_host_certificate(iso);
    // run_or_fail can only record a fatal failure, not return one, so it is picked up here before
    // certificate files that may not exist are used.
    if (::testing::Test::HasFatalFailure()) {
      iso.problem = "could not make the test certificates";
      return;
    }
    std::string hosts = "127.0.0.1 localhost";
    for (const char* host : kHosts) {
      hosts += std::string(" ") + host;
    }
    test::write_file(iso.dir / "hosts", hosts + "\n::1 localhost ip6-localhost\n");
    const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    // The system bundle has to be read before the bind mount below hides it. Its own roots are
    // kept and the two test CAs added; the line breaks stop one file's last line from running into
    // the next file's first when a final newline is absent.
    test::write_file(iso.dir / "bundle.crt", test::read_file(system_bundle) + "\n" +
                                                 test::read_file(test::test_ca().ca_file) + "\n" +
                                                 test::read_file(iso.ca_cert));
    std::string why;
    // The second mount is tried only if the first succeeded, so `why` holds the reason of the one
    // that failed.
    if (!bind_over(iso.dir / "hosts", "/etc/hosts", why) ||
        !bind_over(iso.dir / "bundle.crt", system_bundle, why)) {
      iso.problem = why;
    }
  });
  return iso;
}

// A file name as a url path segment.
std::string url_name(const std::string& name) {
  // Only blanks are encoded: "Tamrisk Clipway.zip" becomes "Tamrisk%20Clipway.zip". Other
  // characters are copied unchanged.
  std::string out;
  for (char c : name) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void IsolatedRun::SetUp() {
  // The macro contains GTEST_SKIP, which returns from the function it is expanded in, so it must
  // stand here directly and not in a helper. After a skip receiver_ is still null.
  SKIP_UNLESS_ISOLATED();
  receiver_ = std::make_unique<Receiver>();
  ASSERT_TRUE(receiver_->ok());
}

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address_;
  auto* addr = reinterpret_cast<sockaddr*>(&address_);
  // address_ starts zeroed, so bind sees port 0 and the kernel picks a free one, which getsockname
  // writes back into address_. port_ is set only when the whole chain succeeded, and ok() relies
  // on that; a socket opened before a later step failed is still closed by the destructor.
  if (fd_ >= 0 && ::bind(fd_, addr, len) == 0 && ::listen(fd_, backlog) == 0 &&
      ::getsockname(fd_, addr, &len) == 0) {
    port_ = ntohs(address_.sin_port);
  }
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

namespace {

std::string read_request_head(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd c{client, POLLIN, 0};
    if (::poll(&c, 1, 5000) <= 0) {
      break;
    }
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

}  // namespace

OneAnswerServer::OneAnswerServer(Answer answer) : answer_(std::move(answer)) {
  if (listener_.ok()) {
    thread_ = std::thread([this] { serve(); });
  }
}

OneAnswerServer::~OneAnswerServer() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

void OneAnswerServer::serve() {
  while (!stop_ && answered_ < 64) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    const std::string answer = answer_(read_request_head(client));
    if (!answer.empty()) {
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(client);
    ++answered_;
  }
}

Inflated gunzip_prefix(std::string_view data) {
  Inflated result;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    return result;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buffer[65536];
  int rc = Z_OK;
  // Each pass yields at most one buffer: 100000 bytes of text arrive as 65536 and then 34464.
  // Input that is cut short ends the loop with Z_BUF_ERROR once no progress is possible, and
  // damaged input with a data error; the text gained so far is kept. Bytes after the end of the
  // stream are not read.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    result.text.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  result.complete = rc == Z_STREAM_END;
  return result;
}

std::optional<std::string> isolation_problem() {
  return isolation().problem;
}

Receiver::Receiver(nlohmann::json extra_routes) {
  // Construct a Receiver only after isolation_problem() has returned nothing: the certificate
  // paths are still empty if the set-up stopped at its environment checks.
  const Isolation& iso = isolation();
  nlohmann::json routes = {
      {"/statistic/installer/report", {{"status", 200}, {"body", "{\"code\":0}"}}},
      {"/bugreport/BugReport.php",
       {{"status", 200},
        {"content_type", "application/json"},
        {"body", R"({"version":"1.0","server_url":"https://bugreport.tamrisk.example/upload"})"}}},
      {"/upload", {{"status", 200}, {"body", "ok"}}}};
  // A route with the same path replaces the default as a whole, so a test that passes "/upload"
  // must give its status and body again.
  routes.update(extra_routes);
  test::write_file(dir_ / "routes.json", nlohmann::json({{"routes", routes}}).dump());
  process_.start({"python3", test::fault_server_script().string(), "--port", "443", "--root",
                  dir_.path().string(), "--config", (dir_ / "routes.json").string(), "--record",
                  (dir_ / "requests.jsonl").string(), "--cert", iso.server_cert.string(), "--key",
                  iso.server_key.string(), "--max-lifetime", "240"},
                 true, dir_ / "stderr.txt");
  // The server has to print a line first and then accept connections on the port, so a test does
  // not start the installer against a server that is still loading.
  ok_ = process_.read_line(std::chrono::seconds(15)).has_value() &&
        test::wait_for_port(443, std::chrono::seconds(5));
  if (!ok_) {
    ADD_FAILURE() << "receiver did not start: " << test::read_file(dir_ / "stderr.txt");
  }
}

Receiver::~Receiver() {
  process_.stop();
}

std::vector<test::RecordedRequest> Receiver::requests() const {
  return test::read_recorded_requests(dir_ / "requests.jsonl");
}

std::vector<nlohmann::json> Receiver::statistics() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests()) {
    if (r.path == "/statistic/installer/report") {
      // Parsing with exceptions off turns a malformed body into a discarded JSON value, so the
      // result still has one element per report request.
      out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
  }
  return out;
}

std::vector<test::RecordedRequest> Receiver::uploads() const {
  std::vector<test::RecordedRequest> out;
  for (const auto& r : requests()) {
    if (r.path == "/upload") {
      out.push_back(r);
    }
  }
  return out;
}

fs::path log_file(const fs::path& home) {
  return home / "Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway Installer.log";
}

fs::path data_dir(const fs::path& home) {
  return home / ".local/share/Tamrisk Clipway";
}

KestrelRun::KestrelRun(const fs::path& home, const std::vector<std::string>& args,
                       RunOptions options)
    : home_(home) {
  const fs::path bin = home / ".fakebin";
  fs::create_directories(bin);
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/opened.txt\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const fs::path out_file = io_ / "stdout";
  const fs::path err_file = io_ / "stderr";

  std::vector<std::string> argv = {options.binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "PATH=" + bin.string() + ":/usr/bin:/bin", "LANG=C.UTF-8"};
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int closed_pipe[2] = {-1, -1};
  if (options.stdout_to_closed_pipe && ::pipe2(closed_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // The test process may ignore SIGPIPE itself; the installer must not rely on inheriting that.
    ::signal(SIGPIPE, SIG_DFL);
    int out = -1;
    if (options.stdout_to_closed_pipe) {
      ::close(closed_pipe[0]);
      out = closed_pipe[1];
    } else {
      out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (options.stdout_to_closed_pipe) {
    ::close(closed_pipe[0]);
    ::close(closed_pipe[1]);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
  }
}

KestrelRun::~KestrelRun() {
  // A stored result means the child has been reaped and its pid may belong to another process by
  // now, so it must not be signalled. The test for a positive pid also matters: kill with -1 would
  // address every process it may signal.
  if (pid_ > 0 && !result_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

RunResult KestrelRun::wait() {
  // A child can be reaped only once, so later calls return the stored result.
  if (result_) {
    return *result_;
  }
  RunResult result;
  // Nothing was started because the pipe or the fork failed; the caller gets the default code of
  // -1.
  if (pid_ < 0) {
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  for (;;) {
    // WNOHANG with a short sleep is used because a blocking waitpid could not observe the
    // deadline.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ADD_FAILURE() << "kestrel did not end within two minutes";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Death by a signal is reported as a shell does it: SIGKILL, signal 9, gives 137. A code of 127
  // can mean that execve failed in the child.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = test::read_file(io_ / "stdout");
  result.err = test::read_file(io_ / "stderr");
  result_ = result;
  return result;
}

RunResult run_kestrel(const fs::path& home, const std::vector<std::string>& args,
                      RunOptions options) {
  KestrelRun run(home, args, options);
  return run.wait();
}

TmpfsMount::TmpfsMount(const fs::path& dir, const std::string& size) : dir_(dir) {
  // For a size of "64m" the mount options read "size=64m,mode=0700".
  const std::string data = "size=" + size + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    problem_ = "cannot mount a tmpfs over " + dir.string() + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount out of the tree at once, even if something still has a file open in
  // it, where a plain unmount would fail as busy.
  if (mounted_) {
    ::umount2(dir_.c_str(), MNT_DETACH);
  }
}

ReadOnlyBind::ReadOnlyBind(const fs::path& dir) : dir_(dir) {
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    problem_ = "cannot bind-mount " + dir.string() + ": " + std::strerror(errno);
    return;
  }
  // Set before the remount, so that the destructor removes the bind mount even if making it
  // read-only fails. That is why ok() also requires an empty problem.
  mounted_ = true;
  // Linux ignores MS_RDONLY on the call that creates a bind mount, so it takes this second call.
  // With MS_BIND the remount changes only this mount point, not the file system beneath it.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    problem_ = "cannot make " + dir.string() + " read-only: " + std::strerror(errno);
  }
}

ReadOnlyBind::~ReadOnlyBind() {
  if (mounted_) {
    ::umount2(dir_.c_str(), MNT_DETACH);
  }
}

bool ReadOnlyBind::ok() const {
  return mounted_ && problem_.empty();
}

std::vector<ChildInfo> children_of(pid_t parent) {
  std::vector<ChildInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names in /proc are processes; this also keeps std::stoi below from meeting
    // other text.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so parse after the last
    // ')'.
    const std::string stat = test::read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    char state = 0;
    int ppid = -1;
    // From "42 (a) b) S 7 ..." the scan starts after the last parenthesis and reads state S and
    // parent 7. The state is needed only to get past it, so zombies are listed too.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) {
      continue;
    }
    ChildInfo child;
    child.pid = static_cast<pid_t>(std::stoi(name));
    const std::string cmdline = test::read_file(it->path() / "cmdline");
    std::size_t start = 0;
    // "a\0\0b\0" gives "a", "" and "b": empty arguments are kept, and the closing NUL adds no
    // extra one. A zombie's command line is empty, so its argv is too.
    while (start < cmdline.size()) {
      const auto nul = cmdline.find('\0', start);
      const auto stop = nul == std::string::npos ? cmdline.size() : nul;
      child.argv.push_back(cmdline.substr(start, stop - start));
      start = stop + 1;
    }
    out.push_back(std::move(child));
  }
  return out;
}

bool process_alive(pid_t pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return false;
  }
  char state = 0;
  // A finished process keeps its /proc entry until its parent waits for it, so the entry alone
  // does not prove that it is running.
  return std::sscanf(stat.c_str() + close + 1, " %c", &state) == 1 && state != 'Z' && state != 'X';
}

// 7z runs inside `folder` and gets bare entry names, which keeps the folder's own path out of the
// archive. A relative `archive` would therefore be resolved against `folder` as well.
void make_7z(const fs::path& folder, const fs::path& archive) {
  std::vector<std::string> argv = {"7z", "a", "-snl", "-bd", archive.string()};
  for (const auto& entry : fs::directory_iterator(folder)) {
    argv.push_back(entry.path().filename().string());
  }
  run_or_fail(argv, folder);
}

void make_zip(const std::vector<ZipEntry>& entries, const fs::path& archive) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) {
    list.push_back({{"name", e.name}, {"content", e.content}, {"symlink", e.symlink}});
  }
  const fs::path listing = archive.string() + ".json";
  test::write_file(listing, list.dump());
  // Python's zipfile is used because it lets each entry's name and mode be set directly. Marking
  // the entry as made on Unix lets the upper 16 bits of external_attr count as its file mode:
  // 0o120777 is a symbolic link, whose content is the target, and 0o100644 a regular file.
  run_or_fail({"python3", "-c",
               "import json, sys, zipfile\n"
               "entries = json.load(open(sys.argv[1]))\n"
               "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
               "    for e in entries:\n"
               "        info = zipfile.ZipInfo(e['name'])\n"
               "        info.create_system = 3\n"
               "        mode = 0o120777 if e['symlink'] else 0o100644\n"
               "        info.external_attr = mode << 16\n"
               "        z.writestr(info, e['content'])\n",
               listing.string(), archive.string()});
  fs::remove(listing);
}

std::string md5_hex(const fs::path& file) {
  auto value = calc_md5(file, false);
  // EXPECT is used because ASSERT cannot return from a function with a value; on failure the test
  // goes on with an empty digest and is marked failed.
  EXPECT_TRUE(value) << file;
  return value ? *value : std::string();
}

std::string sha512_base64(const fs::path& file) {
  auto value = calc_sha512(file, true);
  EXPECT_TRUE(value) << file;
  return value ? *value : std::string();
}

void write_feed(const fs::path& folder, const std::string& version, const std::string& app_file,
                const std::vector<FeedComponent>& components, const std::string& base_url) {
  std::string yml = "version: " + version + "\nfiles:\n";
  yml += "  - url: \"" + base_url + url_name(app_file) + "\"\n    sha512: \"" +
         sha512_base64(folder / app_file) +
         "\"\n    size: " + std::to_string(fs::file_size(folder / app_file)) + "\n";
  yml += "componments:\n";
  for (const auto& c : components) {
    yml += "  - role: \"" + c.role + "\"\n    version: \"" + c.version + "\"\n    url: \"" +
           base_url + url_name(c.file) + "\"\n    md5: \"" + md5_hex(folder / c.file) +
           "\"\n    size: " + std::to_string(fs::file_size(folder / c.file)) + "\n";
  }
  test::write_file(folder / "latest-mac.yml", yml);
}

void write_app_feed(const fs::path& folder, const std::string& version, const std::string& app_file,
                    const std::string& base_url) {
  write_feed(folder, version, app_file, {}, base_url);
  std::string yml = test::read_file(folder / "latest-mac.yml");
  yml.replace(yml.find("componments:"), 12, "componments: []");
  test::write_file(folder / "latest-mac.yml", yml);
}

void make_app_archive(const fs::path& archive) {
  test::TempDir work("kestrel-app-src");
  make_app_bundle(work / "app");
  make_7z(work / "app", archive);
}

std::string incompressible_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  return bytes;
}

void pad_app_bundle(const fs::path& root, std::size_t size, std::uint64_t seed) {
  test::write_file(root / "Tamrisk Clipway.app/Contents/Resources/padding.bin",
                   incompressible_bytes(size, seed));
}

void make_app_bundle(const fs::path& root) {
  const fs::path app = root / "Tamrisk Clipway.app" / "Contents";
  fs::create_directories(app / "MacOS");
  test::write_file(app / "Info.plist",
                   "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleName</key>"
                   "<string>Tamrisk Clipway</string></dict></plist>\n");
  test::write_file(app / "MacOS/Tamrisk Clipway", "#!/bin/sh\necho 'Tamrisk Clipway'\n");
  const fs::path fw = app / "Frameworks/Clipway Core.framework";
  fs::create_directories(fw / "Versions/A/Resources");
  test::write_file(fw / "Versions/A/Clipway Core", "core library\n");
  test::write_file(fw / "Versions/A/Resources/Info.plist", "<plist/>\n");
  // The link targets are relative to the link's own folder, so the chain still holds after the
  // bundle is packed and unpacked elsewhere: Resources leads to Versions/Current/Resources and
  // through Current to Versions/A/Resources.
  fs::create_directory_symlink("A", fw / "Versions/Current");
  fs::create_symlink("Versions/Current/Clipway Core", fw / "Clipway Core");
  fs::create_directory_symlink("Versions/Current/Resources", fw / "Resources");
}

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    return out;
  }
  // By default the iterator does not enter linked directories, so what lies behind
  // Versions/Current is not walked a second time.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    // is_regular_file follows links, so links to directories and dangling links need the separate
    // test. Plain directories are left out, which means an empty one leaves no trace in the
    // result.
    if (it->is_symlink() || it->is_regular_file()) {
      out.push_back(fs::relative(it->path(), dir).string());
    }
  }
  // Directory order is unspecified; sorting lets tests compare two listings directly.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrel::e2e
