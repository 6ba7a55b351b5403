#include "system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace kestrel {
namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

class SpawnResources {
 public:
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  int fds[4] = {-1, -1, -1, -1};  // out read, out write, err read, err write
};

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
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
  posix_spawn_file_actions_addopen(&res.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&res.actions, res.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&res.actions, res.fds[3], STDERR_FILENO);
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&res.actions, options.working_dir->c_str());
  }
  // The child starts with default signal handling whatever this process has set up.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&res.attr, &all);
  posix_spawnattr_setsigmask(&res.attr, &none);
  posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    cargv.push_back(const_cast<char*>(a.c_str()));
  }
  cargv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &res.actions, &res.attr, cargv.data(), environ);
  if (rc != 0) {
    return fail(errno_text(rc));
  }
  close_fd(res.fds[1]);
  close_fd(res.fds[3]);

  ProcessOutput output;
  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();
  char buffer[65536];
  while (res.fds[0] >= 0 || res.fds[2] >= 0) {
    pollfd pfds[2] = {{res.fds[0], POLLIN, 0}, {res.fds[2], POLLIN, 0}};
    int wait_ms = -1;
    if (options.timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        output.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    const int ready = ::poll(pfds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(pfds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? output.out : output.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(res.fds[i == 0 ? 0 : 2]);
      }
    }
  }
  close_fd(res.fds[0]);
  close_fd(res.fds[2]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(errno_text(errno));
    }
  }
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.term_signal = WTERMSIG(status);
  }
  return output;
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
