#include "stream/pipe_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <system_error>

namespace kestrel {

PipeSink::~PipeSink() {
  (void)finish();
}  // an abandoned sink still reaps its program

Result<void> PipeSink::start(std::vector<std::string> argv, ProcessOptions options) {
  int fds[2] = {-1, -1};
  // Both ends close on exec, so no other child (nor the program itself, past its standard
  // input) keeps the write end open and the program sees the end of its input when we close it.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail("The unpacker could not be started", ErrorKind::internal,
                std::error_code(errno, std::generic_category()).message());
  }
  write_fd_ = fds[1];
  options.stdin_fd = fds[0];
  runner_ = std::thread(
      [this, argv = std::move(argv), options] { outcome_ = run_process(argv, options); });
  return {};
}

namespace {

// A program that ended early must not end this process too: SIGPIPE is held back on this thread
// while it writes, and taken off again if the write raised it, so the write fails with EPIPE.
class HeldSigpipe {
 public:
  HeldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~HeldSigpipe() {
    const timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HeldSigpipe(const HeldSigpipe&) = delete;
  HeldSigpipe& operator=(const HeldSigpipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

}  // namespace

Result<void> PipeSink::write(std::span<const std::uint8_t> bytes) {
  if (write_fd_ < 0) {
    return fail("The unpacker is not running", ErrorKind::internal);
  }
  const HeldSigpipe held;
  while (!bytes.empty()) {
    const ssize_t put = ::write(write_fd_, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      return fail("The unpacker stopped reading", ErrorKind::archive,
                  std::error_code(errno, std::generic_category()).message());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

Result<ProcessOutput> PipeSink::finish() {
  if (write_fd_ >= 0) {
    ::close(write_fd_);
    write_fd_ = -1;
  }
  if (runner_.joinable()) {
    runner_.join();
  }
  return outcome_;
}

}  // namespace kestrel
