#include "system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stop_token>
#include <system_error>

#include "system/platform.h"

namespace kestrel {
namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

class SpawnResources {
 public:
  SpawnResources() = default;
  ~SpawnResources() {
    for (int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;

  int fds[4] = {-1, -1, -1, -1};  // out read, out write, err read, err write
};

// The program path as execv needs it: a name without a slash is looked up in PATH (the first
// executable regular file), as posix_spawnp and the shell do.
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return name;  // execv then fails with ENOENT, as posix_spawnp would
    }
    dirs.remove_prefix(colon + 1);
  }
}

// The child side of run_process. Never returns.
[[noreturn]] void child_exec(const char* program, char* const* argv, int in_fd, int out_fd,
                             int err_fd, int status_fd, const char* working_dir, int parent) {
  // Between fork and exec nothing can be reported but the errno through the status pipe; a
  // parent that misses it sees the child exit with 127.
  auto die = [status_fd](int err) {
    (void)!::write(status_fd, &err, sizeof err);
    ::_exit(127);
  };
  if (!platform::bind_child_to_parent(parent)) {
    ::_exit(127);
  }
  // The child starts with default signal handling whatever this process has set up (an ignored
  // SIGPIPE included, which would otherwise be inherited through exec).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &action, nullptr);  // fails only for SIGKILL and SIGSTOP
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);  // cannot fail with a valid set
  const int input = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    die(errno);
  }
  if (working_dir != nullptr && ::chdir(working_dir) != 0) {
    die(errno);
  }
  ::execv(program, argv);
  die(errno);
  ::_exit(127);
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The argv as execv takes it, pointing into `argv`. Built before fork: after it the child may
// only make async-signal-safe calls.
std::vector<char*> exec_argv(std::span<const std::string> argv) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    cargv.push_back(const_cast<char*>(a.c_str()));
  }
  cargv.push_back(nullptr);
  return cargv;
}

// Reads the errno the child writes when its exec fails; EOF (the pipe closed by a successful exec)
// reads as 0.
int exec_error(int status_fd) {
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(status_fd, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof exec_errno) ? exec_errno : 0;
}

// Forks the child and returns once its exec has worked: its pid, or why it could not start (the
// child is reaped then). The write ends of the output pipes are closed here, so the reader sees
// EOF when the child is done.
Result<pid_t> start_child(std::span<const std::string> argv, const ProcessOptions& options,
                          SpawnResources& res) {
  const std::string program = resolve_program(argv[0]);
  std::vector<char*> cargv = exec_argv(argv);
  int status_pipe[2] = {-1, -1};  // the child writes its exec errno here; EOF means exec worked
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return fail(errno_text(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return fail(errno_text(err));
  }
  if (pid == 0) {
    child_exec(program.c_str(), cargv.data(), options.stdin_fd, res.fds[1], res.fds[3],
               status_pipe[1], options.working_dir ? options.working_dir->c_str() : nullptr,
               static_cast<int>(parent));
  }
  ::close(status_pipe[1]);
  platform::child_started(static_cast<int>(pid));
  const int exec_errno = exec_error(status_pipe[0]);
  ::close(status_pipe[0]);
  if (exec_errno != 0) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    platform::child_ended(static_cast<int>(pid));
    return fail(errno_text(exec_errno));
  }
  close_fd(res.fds[1]);
  close_fd(res.fds[3]);
  return pid;
}

// Reads whatever one ready pipe holds into `into`; closes the pipe at its end or on an error.
void read_ready(int& fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close_fd(fd);
  }
}

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none (the
// output's end then stands for the child's).
int child_end_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Once the child has ended, what it wrote is all in the pipes: read it up to their end or until
// they are empty. A program it started may still hold the pipes open (an application launched by
// an opener) and is not waited for.
void drain_ended(SpawnResources& res, ProcessOutput& output) {
  char buffer[65536];
  for (int* fd : {&res.fds[0], &res.fds[2]}) {
    if (*fd < 0) {
      continue;
    }
    std::string& into = fd == &res.fds[0] ? output.out : output.err;
    (void)::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the end, nothing more for now, or an error: nothing the child wrote is left
      }
    }
    close_fd(*fd);
  }
}

// Collects standard output and error until the child has ended (or, without an end descriptor,
// until it closes both); past the timeout the child is killed and the output marked timed out.
void collect_output(SpawnResources& res, pid_t pid, const ProcessOptions& options,
                    ProcessOutput& output) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  const int ended_fd = child_end_fd(pid);
  while (res.fds[0] >= 0 || res.fds[2] >= 0) {
    pollfd pfds[3] = {{res.fds[0], POLLIN, 0}, {res.fds[2], POLLIN, 0}, {ended_fd, POLLIN, 0}};
    int wait_ms = -1;
    if (options.timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        output.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    if (::poll(pfds, 3, wait_ms) < 0) {
      if (errno == EINTR) {
        continue;
      }
      ::kill(pid, SIGKILL);
      break;
    }
    if (pfds[0].fd >= 0 && pfds[0].revents != 0) {
      read_ready(res.fds[0], output.out);
    }
    if (pfds[1].fd >= 0 && pfds[1].revents != 0) {
      read_ready(res.fds[2], output.err);
    }
    if (ended_fd >= 0 && pfds[2].revents != 0) {
      drain_ended(res, output);
    }
  }
  if (ended_fd >= 0) {
    ::close(ended_fd);
  }
}

// Waits for the child to end and records how: its exit code or the signal that ended it.
Result<ProcessOutput> reap(pid_t pid, ProcessOutput output) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      platform::child_ended(static_cast<int>(pid));
      return fail(errno_text(errno));
    }
  }
  platform::child_ended(static_cast<int>(pid));
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.term_signal = WTERMSIG(status);
  }
  return output;
}

}  // namespace

Result<ProcessOutput> run_process(std::span<const std::string> argv,
                                  const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    return fail("no program given");
  }
  SpawnResources res;
  if (::pipe2(&res.fds[0], O_CLOEXEC) != 0 || ::pipe2(&res.fds[2], O_CLOEXEC) != 0) {
    return fail(errno_text(errno));
  }
  auto started = start_child(argv, options, res);
  if (options.stdin_fd >= 0) {
    // Only the child may hold the read end now: a writer must see EPIPE, not fill a pipe that
    // nobody reads, once the child has ended.
    ::close(options.stdin_fd);
  }
  const pid_t pid = KESTREL_TRY(std::move(started));
  ProcessOutput output;
  std::atomic<bool> stopped{false};
  {
    // The child is not reaped before the callback is gone, so its pid cannot have been reused
    // when the kill is sent.
    const std::stop_callback on_stop(options.stop, [pid, &stopped] {
      stopped = true;
      ::kill(pid, SIGKILL);
    });
    collect_output(res, pid, options, output);
  }
  output.stopped = stopped;
  close_fd(res.fds[0]);
  close_fd(res.fds[2]);
  return reap(pid, std::move(output));
}

std::string render_argv(std::span<const std::string> argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    bool plain = !word.empty();
    for (char c : word) {
      const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') ||
                        std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
      if (!safe) {
        plain = false;
        break;
      }
    }
    if (plain) {
      out += word;
      continue;
    }
    out.push_back('\'');
    for (char c : word) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  return out;
}

namespace {

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(std::span<const std::string> argv,
                            const ProcessOptions& options) override {
    return run_process(argv, options);
  }
};

}  // namespace

ProcessRunner& system_process_runner() {
  static SystemProcessRunner runner;
  return runner;
}

}  // namespace kestrel
