/*
 * Gives tests real peers to talk to: nginx and a scripted Python server run as child processes on
 * loopback ports, with their configs, certificates and logs in temporary folders. A server writes
 * its config, starts its command under timeout through ChildProcess, and counts as up once its
 * ports accept or it reports its port. Tests then learn what happened by reading the log files
 * back, waiting on folder changes through inotify. One throwaway CA per process signs the
 * certificate both servers use for TLS. Tools that fail and servers that do not come up are
 * reported as gtest failures.
 */
#include "support/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "system/process.h"

extern char** environ;

namespace kestrel::test {

namespace {

fs::path temp_root() {
  // An empty TMPDIR counts as unset; taken literally it would make the temporary paths relative to
  // the working directory.
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Runs a helper program to completion; fails the test with its output when it fails.
bool run_tool(const std::vector<std::string>& argv) {
  auto result =
      run_process(argv, {.working_dir = std::nullopt, .timeout = std::chrono::milliseconds(30000)});
  if (!result) {
    ADD_FAILURE() << "could not start " << argv[0] << ": " << result.error().text();
    return false;
  }
  if (!result->success()) {
    ADD_FAILURE() << render_argv(argv) << " failed (exit " << result->exit_code
                  << "): " << result->err;
    return false;
  }
  return true;
}

// timeout takes 0 to mean no limit at all, so a lifetime of zero or less becomes "1".
std::string timeout_seconds(std::chrono::seconds lifetime) {
  return std::to_string(std::max<long long>(1, lifetime.count()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the X's in this buffer, so the string must be writable and holds the real
  // folder name afterwards.
  std::string pattern = (temp_root() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    path_ = temp_root();
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // After a failed mkdtemp, path_ is the shared temp root; without this check the destructor would
  // delete everything in it.
  if (path_.empty() || path_ == temp_root()) {
    return;
  }
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_directory and permissions both follow links, so without the symlink test a link could
    // change the mode of a folder outside this one. The mode is set before the iterator steps into
    // the folder, so that it can be opened.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // Errors stay in ec because a destructor must not throw; at worst a folder is left behind.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
  fs::path full = path_ / rel;
  write_file(full, content);
  return full;
}

// A missing file reads as empty, so code polling a log that has not been created yet sees no lines
// instead of an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void write_file(const fs::path& path, std::string_view content) {
  // A failure to create the parents is not reported here: the open below then fails too, and the
  // stream check reports it.
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    ADD_FAILURE() << "could not write " << path;
  }
}

// The period 251 is prime, so the pattern does not line up with power-of-two blocks: byte 256 is 5
// and byte 4096 is 80, not 0. Data shifted or repeated by a block therefore compares unequal.
std::string pattern_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(i % 251);
  }
  return out;
}

// Describes a tree as sorted lines that two calls can be compared by, for example "a/", "a/b.txt =
// hi", "c -> a". Sorting is needed because directory iteration has no set order. Links are tested
// first, since is_directory would follow them.
std::vector<std::string> snapshot(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel + " = " + read_file(it->path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------

ProgramRun run_without_proxies(const std::vector<std::string>& argv) {
  // The guards stay alive until the function returns, so run_process is called with the variables
  // cleared and the caller's values come back afterwards.
  ScopedEnv http_upper("HTTP_PROXY", std::nullopt);
  ScopedEnv http_lower("http_proxy", std::nullopt);
  ScopedEnv https_upper("HTTPS_PROXY", std::nullopt);
  ScopedEnv https_lower("https_proxy", std::nullopt);
  auto ran = run_process(argv);
  if (!ran) {
    return {-1, "", ran.error().text()};
  }
  // An exit code of -1 stands for a program that could not start, was ended by a signal or timed
  // out. A real exit status is 0 to 255, so the two cannot be confused.
  const bool exited = ran->term_signal == 0 && !ran->timed_out;
  return {exited ? ran->exit_code : -1, ran->out, ran->err};
}

// Sets the variable, or unsets it for nullopt, until destruction. An old_ without a value means it
// was not set before, which is kept apart from set but empty. Guards on the same name must end in
// reverse order, as locals do. The environment belongs to the whole process, so other threads must
// not use it meanwhile.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv and unsetenv may invalidate the pointer getenv
  // returned.
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
    old_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// ---------------------------------------------------------------------------------------------

LogCapture::LogCapture(log::Level threshold) : dir_("kestrel-log"), file_(dir_ / "test.log") {
  auto started = log::init(file_, threshold);
  if (!started) {
    ADD_FAILURE() << "log::init failed: " << started.error().text();
  }
}

LogCapture::~LogCapture() {
  // The destructor body runs before the members are destroyed, so logging is shut down before dir_
  // removes the folder.
  log::shutdown();
}

std::string LogCapture::text() const {
  return read_file(file_);
}

// ---------------------------------------------------------------------------------------------

std::uint16_t free_port() {
  // Binding to port 0 lets the kernel choose a port, and getsockname tells which. The socket is
  // closed again, so the number is only a hint that another process may take first. Returns 0 on
  // failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Binds a port but never listens on it, so connections to it are refused. Keeping the socket open
// until destruction stops another process from taking the port and answering.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try gets a new socket, because the state of one whose connect failed is unspecified. A
    // successful try is closed at once, so the server sees a connection that carries no request.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

const TestCa& test_ca() {
  // Made once per process and kept until it exits; every server of the run shares it.
  static TempDir dir_holder("kestrel-ca");
  static TempDir* dir = &dir_holder;
  static std::once_flag once;
  static TestCa ca;
  // Concurrent first callers wait here until the files are made. The paths are filled in before
  // openssl runs, so they are set even when it fails, and a failure is not retried in this
  // process.
  std::call_once(once, [] {
    const fs::path d = dir->path();
    ca.ca_file = d / "ca.pem";
    ca.cert_file = d / "server.pem";
    ca.key_file = d / "server.key";
    const std::string ca_key = (d / "ca.key").string();
    const std::string csr = (d / "server.csr").string();
    // Clients check a URL's host against subjectAltName, and the servers are addressed by IP, so
    // the IP entry has to be there.
    const fs::path ext = dir->write("server.ext",
                                    "basicConstraints=critical,CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                    "extendedKeyUsage=serverAuth\n"
                                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    std::random_device rd;
    // The CA has the same name in each run, so a random serial keeps certificates of different
    // runs from sharing issuer and serial. The low bit keeps it above zero: a draw of 3 gives 3 *
    // 65536 + 1 = 196609.
    const std::string serial = std::to_string((static_cast<unsigned long long>(rd()) << 16) | 1);
    // Three steps, each needing the files of the one before: a self-signed CA, a server key with
    // its signing request, and the server certificate signed by the CA. The && stops at the first
    // failure.
    const bool made = run_tool({"openssl",
                                "req",
                                "-x509",
                                "-newkey",
                                "ec",
                                "-pkeyopt",
                                "ec_paramgen_curve:prime256v1",
                                "-nodes",
                                "-keyout",
                                ca_key,
                                "-out",
                                ca.ca_file.string(),
                                "-days",
                                "2",
                                "-subj",
                                "/CN=kestrel throwaway test CA",
                                "-addext",
                                "basicConstraints=critical,CA:TRUE",
                                "-addext",
                                "keyUsage=critical,keyCertSign,cRLSign"}) &&
                      run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                ca.key_file.string(), "-out", csr, "-subj", "/CN=localhost"}) &&
                      run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_file.string(),
                                "-CAkey", ca_key, "-set_serial", serial, "-days", "2", "-extfile",
                                ext.string(), "-out", ca.cert_file.string()});
    if (!made) {
      ADD_FAILURE() << "could not make the throwaway CA";
    }
  });
  return ca;
}

// Wraps argv so that it sees the system CA bundle with the test CA added, while other processes
// keep the real one. unshare gives it a private mount namespace, which needs the privilege to
// mount, and the bind mount covers the bundle there. For {"curl", "-V"}, $1 is the new bundle and
// $2 the system path; "shift 2" drops both and exec turns the shell into curl -V, so signals and
// exit status are the program's own.
std::vector<std::string> with_test_ca_trusted(const std::vector<std::string>& argv) {
  const TestCa& ca = test_ca();
  const fs::path bundle = ca.ca_file.parent_path() / "system-plus-test.pem";
  // Written once per process: a rewrite would truncate the very file that an earlier child may
  // still have mounted.
  static std::once_flag once;
  std::call_once(
      once, [&] { write_file(bundle, read_file(kSystemCaBundle) + "\n" + read_file(ca.ca_file)); });
  // The mount target and the program come in as positional parameters, never as script text.
  std::vector<std::string> out = {"unshare",
                                  "-m",
                                  "--propagation",
                                  "private",
                                  "--",
                                  "/bin/sh",
                                  "-c",
                                  "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                                  "sh",
                                  bundle.string(),
                                  kSystemCaBundle};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// ---------------------------------------------------------------------------------------------

bool ChildProcess::start(const std::vector<std::string>& argv, bool capture_stdout,
                         const fs::path& stderr_file) {
  // Ends an earlier child first, so that an object can be started again without leaking a process
  // or a pipe.
  stop();
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe's own descriptors out of children; only the copy that dup2 puts on
  // stdout survives exec. A write end inherited by some other child would hold back end of file.
  if (capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const std::string err_path = stderr_file.empty() ? "/dev/null" : stderr_file.string();
  // Appending keeps the messages of earlier starts, such as NginxServer's failed attempts, which
  // share one file.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask survive exec, so both are reset. A child that inherited a
  // blocked or ignored SIGTERM would make stop() wait out its whole grace period.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The pointers refer to argv's strings, which outlive the spawn call, and the array must end
  // with a null. argv must not be empty, as its first word is the program to look up.
  std::vector<char*> cargv;
  for (const std::string& a : argv) {
    cargv.push_back(const_cast<char*>(a.c_str()));
  }
  cargv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent has to drop its write end, or read_line would never see end of file after the child
  // exits.
  if (capture_stdout) {
    ::close(pipe_fds[1]);
  }
  if (rc != 0) {
    // After a failed spawn the value of pid_ is unspecified; -1 keeps running() and stop() from
    // acting on it.
    pid_ = -1;
    if (capture_stdout) {
      ::close(pipe_fds[0]);
    }
    return false;
  }
  out_fd_ = capture_stdout ? pipe_fds[0] : -1;
  pending_.clear();
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered text comes first: if one read brought "a\nb\n", this call returns "a" and the next
    // returns "b" without touching the pipe, even after end of file. A last piece without a
    // newline is never returned.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) {
      return std::nullopt;
    }
    // Worked out anew each round, so that partial lines and interrupted polls do not extend the
    // total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd pfd{out_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    // End of file and errors both close the pipe; the next round then finds neither a full line
    // nor a descriptor and returns nullopt.
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  // Returns 0 while the child lives. Once it has ended, this call reaps it, after which the kernel
  // may reuse the number, so pid_ must be forgotten or stop() could signal an unrelated process.
  // The exit status is dropped.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  // Asks with SIGTERM, checks every 10 ms for up to grace, then uses SIGKILL. For the servers the
  // child is the timeout command, which passes SIGTERM on to the program it runs. A second call
  // finds pid_ at -1 and does nothing.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, so waiting longer or killing would
      // be pointless.
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows ends and leaves no
    // zombie.
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Outside the block above, since running() may already have reaped the child while the pipe is
  // still open.
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

// ---------------------------------------------------------------------------------------------

NginxServer::NginxServer(NginxOptions options) {
  const TestCa& ca = test_ca();
  const fs::path p = prefix_.path();
  // The config sends nginx's scratch files here, because its built-in locations may not be
  // writable for the user running the tests.
  for (const char* sub : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    fs::create_directories(p / "temp" / sub);
  }
  // Made absolute because nginx resolves a relative root against its -p prefix, not the working
  // directory.
  fs::path root = options.root.empty() ? (p / "empty-root") : fs::absolute(options.root);
  fs::create_directories(root);

  // Another process may take a port between free_port() and nginx's bind: try a few times.
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
    http_port_ = free_port();
    https_port_ = free_port();
    // free_port closes its socket before returning, so two calls may give the same number. Such a
    // round still uses up one of the five attempts.
    if (http_port_ == 0 || https_port_ == 0 || http_port_ == https_port_) {
      continue;
    }
    std::ostringstream conf;
    // With daemon and master_process off, nginx stays a single foreground process that stop() can
    // reach. The fields of the "connections" format are in the order in which connection_log()
    // extracts them, so the two must change together.
    conf << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << (::geteuid() == 0 ? "user root root;\n" : "") << "pid " << (p / "nginx.pid").string()
         << ";\n"
         << "error_log " << (p / "error.log").string() << " info;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         << "  log_format ranges '$request_method $request_uri $status $body_bytes_sent "
            "$http_range';\n"
         << "  access_log " << (p / "access.log").string() << " ranges;\n"
         << "  log_format connections '$connection $connection_requests $server_port "
            "$ssl_session_reused $status $server_protocol $request_uri';\n"
         << "  access_log " << (p / "connections.log").string() << " connections;\n"
         << "  client_body_temp_path " << (p / "temp/client_body").string() << ";\n"
         << "  proxy_temp_path " << (p / "temp/proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (p / "temp/fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (p / "temp/uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (p / "temp/scgi").string() << ";\n"
         << "  include /etc/nginx/mime.types;\n"
         << "  default_type application/octet-stream;\n"
         << "  types { text/yaml yml yaml; }\n"
         << "  sendfile on;\n"
         << "  keepalive_timeout 30s;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << http_port_ << ";\n"
         << "    listen 127.0.0.1:" << https_port_ << " ssl http2;\n"
         << "    server_name localhost 127.0.0.1;\n"
         << "    ssl_certificate " << ca.cert_file.string() << ";\n"
         << "    ssl_certificate_key " << ca.key_file.string() << ";\n"
         << "    root " << root.string() << ";\n"
         << "    location / {\n"
         << (options.limit_rate ? "      limit_rate " + *options.limit_rate + ";\n" : "")
         << "    }\n"
         << options.extra_server_config << "\n"
         << "  }\n"
         << "}\n";
    write_file(p / "nginx.conf", conf.str());
    std::error_code ec;
    // Cleared for each attempt, so a failure message shows the error log of the last one only.
    fs::remove(p / "error.log", ec);
    // timeout ends the server after max_lifetime, with SIGKILL 5 seconds later if needed, even
    // when the test process dies without running destructors. The -e option covers messages nginx
    // logs before it has read the config.
    const bool started = process_.start(
        {"timeout", "-k", "5", timeout_seconds(options.max_lifetime), "nginx", "-p", p.string(),
         "-e", (p / "error.log").string(), "-c", (p / "nginx.conf").string()},
        false, p / "stderr.log");
    // A failure here concerns launching timeout itself, which other ports would not cure, so there
    // is no retry. A missing nginx shows up below instead, as a child that exits early.
    if (!started) {
      ADD_FAILURE() << "could not start nginx";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends early when the process has died, for example because a port was taken, rather than
    // waiting the full 10 seconds. Both ports must accept before the server counts as up.
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
      if (wait_for_port(http_port_, std::chrono::milliseconds(50)) &&
          wait_for_port(https_port_, std::chrono::milliseconds(50))) {
        ok_ = true;
        break;
      }
    }
    if (!ok_) {
      process_.stop();
    }
  }
  if (!ok_) {
    ADD_FAILURE() << "nginx did not start: " << error_log() << read_file(p / "stderr.log");
  }
}

NginxServer::~NginxServer() {
  stop();
}

void NginxServer::stop() {
  process_.stop();
}

// The path is appended as it is, so it should begin with "/".
std::string NginxServer::http_url(std::string_view path) const {
  return "http://" + http_host() + std::string(path);
}
std::string NginxServer::https_url(std::string_view path) const {
  return "https://" + https_host() + std::string(path);
}
std::string NginxServer::http_host() const {
  return "127.0.0.1:" + std::to_string(http_port_);
}
std::string NginxServer::https_host() const {
  return "127.0.0.1:" + std::to_string(https_port_);
}

// Returns the last answer of done(), which runs at least once, even with a zero timeout, and again
// after a wait that timed out. The watch is not recursive: only changes to entries directly in dir
// wake it. If the watch cannot be set up, the first answer is final.
bool wait_for_change_in(const fs::path& dir, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Watching starts before the first check, so a change between a check and the wait still
  // wakes the wait.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const bool watching = fd >= 0 && ::inotify_add_watch(fd, dir.c_str(),
                                                       IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE |
                                                           IN_MOVED_TO | IN_DELETE) >= 0;
  EXPECT_TRUE(watching) << "cannot watch " << dir << ": " << std::strerror(errno);
  bool result = done();
  while (!result && watching) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      // Reads until the non-blocking descriptor is empty, since leftover events would wake the
      // next poll at once. Their content is ignored because done() looks at the files itself.
      char events[4096];
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
    result = done();
  }
  if (fd >= 0) {
    ::close(fd);
  }
  return result;
}

// nginx logs a request when it finishes, so a client can have its response before the line exists;
// at_least says how many lines to wait for. After 30 seconds it returns what is there, possibly
// fewer, so callers should check the size.
std::vector<std::string> NginxServer::log_lines(std::string_view file, std::size_t at_least) const {
  std::vector<std::string> lines;
  wait_for_change_in(
      prefix_.path(),
      [&] {
        // The check may run many times and rereads the whole file, so lines from the previous
        // round must go.
        lines.clear();
        std::istringstream in(read_file(prefix_ / file));
        for (std::string line; std::getline(in, line);) {
          lines.push_back(line);
        }
        return lines.size() >= at_least;
      },
      std::chrono::seconds(30));
  return lines;
}

std::vector<std::string> NginxServer::access_log_lines(std::size_t at_least) const {
  return log_lines("access.log", at_least);
}

std::vector<NginxConnectionRecord> NginxServer::connection_log(std::size_t at_least) const {
  std::vector<NginxConnectionRecord> records;
  for (const std::string& line : log_lines("connections.log", at_least)) {
    std::istringstream fields(line);
    NginxConnectionRecord r;
    std::string reused;
    fields >> r.connection >> r.request_on_connection >> r.port >> reused >> r.status >>
        r.protocol >> r.uri;
    // nginx writes "r" for a resumed TLS session and "." for a new one.
    r.session_reused = reused == "r";
    records.push_back(std::move(r));
  }
  return records;
}

std::string NginxServer::error_log() const {
  return read_file(prefix_ / "error.log");
}

// ---------------------------------------------------------------------------------------------

fs::path fault_server_script() {
  return fs::path(KESTREL_TEST_SUPPORT_DIR) / "fault_server.py";
}

// Names compare without regard to case, as HTTP requires. When a header is repeated, the last
// value wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) {
      found = v;
    }
  }
  return found;
}

// Counts the body bytes this request asked of a file of the given size: none if it was marked
// dropped, all without a Range header. Expects "bytes=first-" or "bytes=first-last". With size
// 1000, "bytes=200-" gives 999 - 200 + 1 = 800, and "bytes=900-1999" is capped at 999 and gives
// 100.
std::uint64_t RecordedRequest::bytes_asked(std::uint64_t size) const {
  if (raw.value("dropped", false)) {
    return 0;
  }
  const auto range = header("Range");
  if (!range) {
    return size;
  }
  const auto dash = range->find('-');
  // 6 is the length of "bytes=".
  const std::uint64_t first = std::stoull(range->substr(6, dash - 6));
  const std::string last = range->substr(dash + 1);
  return (last.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(last), size - 1)) - first +
         1;
}

std::vector<RecordedRequest> read_recorded_requests(const fs::path& jsonl) {
  std::vector<RecordedRequest> out;
  std::istringstream in(read_file(jsonl));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      continue;
    }
    // With exceptions off, bad JSON yields a discarded value instead of a throw.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      continue;  // a line still being written
    }
    RecordedRequest r;
    r.method = j.value("method", "");
    r.target = j.value("target", "");
    r.path = j.value("path", "");
    r.query = j.value("query", "");
    r.proxied = j.value("proxied", false);
    for (const auto& h : j.value("headers", nlohmann::json::array())) {
      r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    }
    if (j.contains("body")) {
      r.body = j["body"].get<std::string>();
    } else if (j.contains("body_base64")) {
      // Decoded here so tests compare bytes; OpenSSL would do, but this is ten lines.
      static constexpr std::string_view kAlphabet =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const std::string b64 = j["body_base64"].get<std::string>();
      // Each character adds 6 bits, and a byte is taken off whenever 8 or more are waiting. "TWE="
      // goes 6, 12 (emit 'M', 4 left), 10 (emit 'a', 2 left). Old high bits are never cleared;
      // they shift out of the unsigned value, and the mask hides the rest.
      unsigned buffer = 0;
      int bits = 0;
      for (char c : b64) {
        const auto pos = kAlphabet.find(c);
        // Skips the "=" padding and any line breaks.
        if (pos == std::string_view::npos) {
          continue;
        }
        buffer = (buffer << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          r.body.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
      }
    }
    // Moved last, since the fields above are read from j; bytes_asked() still needs raw for
    // "dropped".
    r.raw = std::move(j);
    out.push_back(std::move(r));
  }
  return out;
}

FaultServer::FaultServer(FaultServerOptions options) : options_(std::move(options)) {
  set_routes(options_.routes);
  // The script gets max_lifetime and timeout gets 5 seconds more, so timeout is only a backstop:
  // for 60 seconds, the script is given 60, SIGTERM comes at 65 and SIGKILL at 70.
  std::vector<std::string> argv = {"timeout",
                                   "-k",
                                   "5",
                                   timeout_seconds(options_.max_lifetime + std::chrono::seconds(5)),
                                   "python3",
                                   fault_server_script().string(),
                                   "--config",
                                   (dir_ / "routes.json").string(),
                                   "--record",
                                   (dir_ / "requests.jsonl").string(),
                                   "--max-lifetime",
                                   timeout_seconds(options_.max_lifetime)};
  if (!options_.root.empty()) {
    argv.insert(argv.end(), {"--root", fs::absolute(options_.root).string()});
  }
  if (options_.https) {
    const TestCa& ca = test_ca();
    argv.insert(argv.end(), {"--cert", ca.cert_file.string(), "--key", ca.key_file.string()});
  }
  if (!process_.start(argv, true, dir_ / "stderr.log")) {
    ADD_FAILURE() << "could not start the fault server";
    return;
  }
  // No port is passed on the command line; the server's first output line is JSON that names it.
  // This avoids the race over free ports that NginxServer has to retry for.
  auto line = process_.read_line(std::chrono::seconds(15));
  if (line) {
    nlohmann::json j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_discarded() && j.contains("port")) {
      port_ = j["port"].get<std::uint16_t>();
      ok_ = true;
    }
  }
  if (!ok_) {
    ADD_FAILURE() << "the fault server did not report its port: " << line.value_or("")
                  << read_file(dir_ / "stderr.log");
    process_.stop();
  }
}

FaultServer::~FaultServer() {
  stop();
}

void FaultServer::stop() {
  process_.stop();
}

std::string FaultServer::url(std::string_view path) const {
  return std::string(options_.https ? "https://" : "http://") + host() + std::string(path);
}

std::string FaultServer::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string FaultServer::proxy_url() const {
  return "http://" + host();
}

void FaultServer::set_routes(const nlohmann::json& routes) {
  // Written beside and renamed over, so the server never reads half a file.
  const fs::path tmp = dir_ / "routes.json.tmp";
  // Replaces the whole set of routes, wrapped as an object with the key "routes". The temporary
  // file is in the same folder, so the rename stays on one filesystem and is atomic.
  write_file(tmp, nlohmann::json{{"routes", routes}}.dump());
  std::error_code ec;
  fs::rename(tmp, dir_ / "routes.json", ec);
  if (ec) {
    ADD_FAILURE() << "could not write the fault server's routes: " << ec.message();
  }
}

std::vector<RecordedRequest> FaultServer::requests() const {
  return read_recorded_requests(dir_ / "requests.jsonl");
}

// Counts everything in the record file, not just what arrives after the call: with 3 requests
// already recorded, waiting for one more means passing 4.
bool FaultServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for_change_in(
      dir_.path(), [&] { return requests().size() >= count; }, timeout);
}

}  // namespace kestrel::test
