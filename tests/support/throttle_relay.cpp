/*
 * Forwards TCP connections made to a loopback port on to a target port, holding back only the
 * bytes that flow from server to client. One thread accepts; each connection then gets a relay
 * thread for the responses and a second one for the requests. The relay thread charges every chunk
 * it receives to a token bucket before sending it on, and that bucket is either common to all
 * connections or made for the one. The socket and thread lists are shared under one mutex, which
 * lets the destructor shut sockets down to unblock their threads and then join them.
 */
#include "support/throttle_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestrel::test {

// Tokens in bytes, refilled at the rate; a taker reserves what it takes even below zero and waits
// off the debt outside the lock, so takers are served in the order they came and the total rate is
// exact however many connections share the bucket.
class ThrottleRelay::Bucket {
 public:
  Bucket(double rate, const std::atomic<bool>& stopping)
      : rate_(rate),
        burst_(std::max(rate / 50, 16.0 * 1024)),
        level_(burst_),
        stamp_(Clock::now()),
        stopping_(stopping) {}

  // False once the relay stops.
  bool take(std::size_t n) {
    // At a rate of 100000 with 1000 tokens left, taking 2000 leaves -1000 and a wait of 10 ms; a
    // second take of 2000 at the same instant reaches -3000 and waits 30 ms.
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    level_ = std::min(burst_, level_ + std::chrono::duration<double>(now - stamp_).count() * rate_);
    stamp_ = now;
    level_ -= static_cast<double>(n);
    const double debt = -level_;
    if (debt <= 0) {
      return !stopping_.load();
    }
    // The throttle itself: the wait is what it is for, and a stop ends it early.
    const auto until = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(debt / rate_));
    lock.unlock();
    std::unique_lock wait_lock(wait_mutex_);
    wake_.wait_until(wait_lock, until, [this] { return stopping_.load(); });
    return !stopping_.load();
  }

  // Call after the stop flag is set. Taking the mutex means a taker has either yet to test the
  // flag or is already waiting, so the notification cannot fall between its test and its sleep.
  void wake() {
    std::lock_guard lock(wait_mutex_);
    wake_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  const double rate_;
  const double burst_;
  double level_;
  Clock::time_point stamp_;
  const std::atomic<bool>& stopping_;
  std::mutex mutex_;
  std::mutex wait_mutex_;
  std::condition_variable wake_;
};

namespace {

constexpr int kUpstreamBuffer = 64 * 1024;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // Set before connecting, so that the window stays small: the server then runs only a little
  // ahead of what the throttled client received, as over a real link.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUpstreamBuffer, sizeof kUpstreamBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ThrottleRelay::ThrottleRelay(std::uint16_t target_port, Mode mode, double rate)
    : target_port_(target_port), mode_(mode), rate_(rate) {
  if (mode_ == Mode::shared) {
    shared_bucket_ = std::make_shared<Bucket>(rate_, stopping_);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port is left at 0, so bind picks a free one and getsockname reads back which.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ADD_FAILURE() << "the relay cannot listen on 127.0.0.1: " << std::strerror(errno);
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
    }
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottleRelay::~ThrottleRelay() {
  stopping_.store(true);
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  // The accept thread has been joined, so no further thread or client can be added. The threads
  // are moved out and joined without the lock because each relay needs it to finish.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : sockets_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    threads = std::move(threads_);
  }
  if (shared_bucket_) {
    shared_bucket_->wake();
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Closed only after the join, so the accept loop never calls accept4 on a descriptor number that
  // has been reused.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
}

void ThrottleRelay::accept_loop() {
  while (!stopping()) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A signal or a client that gave up early is no reason to stop accepting; other errors, such
      // as the one the destructor's shutdown causes, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping()) {
      ::close(client);
      return;
    }
    ++accepted_;
    const std::size_t open = ++open_;
    std::size_t most = most_.load();
    // A failed exchange reloads the current peak into most, so the loop ends once the peak is
    // stored or is already as high.
    while (open > most && !most_.compare_exchange_weak(most, open)) {
    }
    sockets_.push_back(client);
    threads_.emplace_back([this, client] { relay(client); });
  }
}

void ThrottleRelay::relay(int client) {
  const int server = connect_to(target_port_);
  {
    std::lock_guard lock(mutex_);
    if (server >= 0) {
      sockets_.push_back(server);
    }
    // The destructor may have gone through the socket list while this connection was being made;
    // this shutdown covers the socket it missed.
    if (stopping() && server >= 0) {
      ::shutdown(server, SHUT_RDWR);
    }
  }
  if (server >= 0) {
    auto bucket =
        mode_ == Mode::shared ? shared_bucket_ : std::make_shared<Bucket>(rate_, stopping_);
    // Requests go up unthrottled on a thread of their own.
    std::thread up([client, server] {
      char buffer[16 * 1024];
      for (;;) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0 || !write_all(server, buffer, static_cast<std::size_t>(n))) {
          break;
        }
      }
      ::shutdown(server, SHUT_WR);
    });
    // About 20 ms of data per read, within 1 KiB to 16 KiB: a rate of 200000 gives 4000 bytes.
    const std::size_t chunk =
        std::clamp<std::size_t>(static_cast<std::size_t>(rate_ / 50), 1024, 16 * 1024);
    std::vector<char> buffer(chunk);
    for (;;) {
      const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || !bucket->take(static_cast<std::size_t>(n)) ||
          !write_all(client, buffer.data(), static_cast<std::size_t>(n))) {
        break;
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    // Both sockets are shut down first, so a request thread blocked in recv or send returns and
    // can be joined.
    up.join();
  }
  std::lock_guard lock(mutex_);
  // Removed under the lock before closing, so the destructor cannot shut down an unrelated socket
  // that got the same number.
  std::erase(sockets_, client);
  std::erase(sockets_, server);
  ::close(client);
  if (server >= 0) {
    ::close(server);
  }
  --open_;
}

}  // namespace kestrel::test
