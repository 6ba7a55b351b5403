// A scripted HTTP server on 127.0.0.1 for tests that need byte-level control of an exchange
// (stalls, drips, exact headers, a forward proxy that only records). Each connection runs the
// handler once per request it reads; every request head is recorded. Everything stops when the
// server is destroyed: the accept loop polls a stop flag, and open sockets are shut down.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::test {

struct ScriptRequest {
  std::string head;  // request line and headers, CRLFs kept
  std::string body;

  std::string line() const { return head.substr(0, head.find("\r\n")); }
  // The request target (second word of the request line).
  std::string target() const {
    auto l = line();
    auto a = l.find(' ');
    auto b = l.find(' ', a + 1);
    return l.substr(a + 1, b - a - 1);
  }
  bool has_header(const std::string& name) const { return header_at(name).has_value(); }
  std::string header(const std::string& name) const {
    auto start = header_at(name);
    if (!start)
      return {};
    auto end = head.find("\r\n", *start);
    std::string v = head.substr(*start, end - *start);
    while (!v.empty() && v.front() == ' ')
      v.erase(0, 1);
    return v;
  }

 private:
  // Where the value of the first header of that name starts (the name in any case).
  std::optional<std::size_t> header_at(const std::string& name) const {
    std::string lower_head;
    for (char c : head)
      lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string needle = "\r\n";
    for (char c : name)
      needle += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    needle += ":";
    auto at = lower_head.find(needle);
    if (at == std::string::npos)
      return std::nullopt;
    return at + needle.size();
  }
};

class ScriptConnection {
 public:
  explicit ScriptConnection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // False when the peer closed or the server is stopping.
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sleeps in small steps so a stopping server is not held up.
  void pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool stopping() const { return stop_; }
  void close() { ::shutdown(fd_, SHUT_RDWR); }

  bool read_request(ScriptRequest& out) {
    out = {};
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill())
        return false;
    }
    auto end = buffer_.find("\r\n\r\n") + 4;
    out.head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    size_t length = 0;
    auto cl = out.header("Content-Length");
    if (!cl.empty())
      length = std::stoul(cl);
    while (buffer_.size() < length) {
      if (!fill())
        return false;
    }
    out.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return true;
  }

 private:
  bool fill() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0)
        return false;
      if (r == 0)
        continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0)
        return false;
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  int fd_;
  const std::atomic<bool>& stop_;
  std::string buffer_;
};

// Returning false from the handler closes the connection.
using ScriptHandler = std::function<bool(const ScriptRequest&, ScriptConnection&)>;

class ScriptServer {
 public:
  explicit ScriptServer(ScriptHandler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("script server: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_)
      t.join();
    for (int fd : fds_)
      ::close(fd);
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<ScriptRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0)
        continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    ScriptConnection conn(fd, stop_);
    ScriptRequest req;
    while (!stop_ && conn.read_request(req)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      if (!handler_(req, conn))
        break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  ScriptHandler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<ScriptRequest> requests_;
};

// A complete response with Content-Length; `extra` holds further header lines ending in CRLF.
inline std::string http_response(int status, const std::string& body,
                                 const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

}  // namespace kestrel::test
