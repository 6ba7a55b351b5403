// A private X server and the processes a window test runs on it. Xvfb picks a free display
// itself (-displayfd), so parallel tests never collide; everything is stopped by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

// A child with its own environment additions; standard output (and error, merged) read by line.
// It leads its own process group, which kill_now() ends as a whole; wrap long-lived commands in
// `timeout` so they also end should the test process die.
class Process {
 public:
  Process() = default;
  ~Process() { kill_now(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             bool merge_stderr = true) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0) {
      return false;
    }
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      if (merge_stderr) {
        dup2(fds[1], 2);
      }
      for (const auto& [name, value] : env) {
        if (value.empty()) {
          unsetenv(name.c_str());
        } else {
          setenv(name.c_str(), value.c_str(), 1);
        }
      }
      std::vector<char*> args;
      for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    return true;
  }

  // The next output line, or nullopt when none came within `timeout` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (fd_ < 0) {
        return std::nullopt;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        if (!pending_.empty()) {
          std::string line;
          line.swap(pending_);
          return line;
        }
        return std::nullopt;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The exit code (128 + signal for a signal), or nullopt while still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_) {
      return status_;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        ended_ = std::chrono::steady_clock::now();
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
      usleep(20000);
    }
  }

  void kill_now() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_, ended_;
};

class Xvfb {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 1024;

  Xvfb() {
    // Xvfb writes the display number it chose to fd 1, which is our pipe; `timeout` ends it
    // even if this test process dies first.
    if (!process_.start({"timeout", "300", "Xvfb", "-displayfd", "1", "-screen", "0",
                         std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                         "-nolisten", "tcp", "-noreset"},
                        {}, false)) {
      return;
    }
    auto line = process_.read_line(std::chrono::seconds(20));
    if (line && !line->empty()) {
      display_ = ":" + *line;
    }
  }

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  Process process_;
  std::string display_;
};

}  // namespace kestrel::test
