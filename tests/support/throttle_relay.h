// A TCP relay on 127.0.0.1 that throttles what a server sends back: each accepted connection
// through a token bucket of its own (a server or mirror that caps every connection), or all of
// them through one shared bucket (one slow link). Requests pass unthrottled. The bucket holds at
// most a fiftieth of a second of its rate (at least 16 KiB), so no connection starts ahead of it,
// and the relay reads from the server only what the bucket lets through, with a small receive
// buffer, so the server stays close to what the client got.
//
// Everything runs on threads of the test process; the destructor closes every socket and joins
// them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel::test {

class ThrottleRelay {
 public:
  enum class Mode { each_connection, shared };

  // Forwards to 127.0.0.1:`target_port`, letting `rate` bytes per second through per connection
  // or in all. ok() is false (and the test failed) when it cannot listen.
  ThrottleRelay(std::uint16_t target_port, Mode mode, double rate);
  ~ThrottleRelay();
  ThrottleRelay(const ThrottleRelay&) = delete;
  ThrottleRelay& operator=(const ThrottleRelay&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Connections accepted so far, and the most open at once.
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t most_at_once() const { return most_.load(); }

  class Bucket;

 private:
  void accept_loop();
  void relay(int client);
  bool stopping() const { return stopping_.load(); }

  std::uint16_t target_port_;
  Mode mode_;
  double rate_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<Bucket> shared_bucket_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> most_{0};
  std::mutex mutex_;
  std::vector<int> sockets_;  // every open socket, shut down on stop
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kestrel::test
