// The kept-alive connections of one HTTP client, so that the size probe, the parts and the
// retries of a download do not each pay for a new TCP connection and a new TLS handshake.
//
// curl keeps a finished transfer's connection in the cache of the multi handle that ran it. The
// pool holds those multi handles while no request runs on them, and lends each request one of its
// own: a request takes an idle one that last talked to the same server through the same proxy
// (so it finds its connection there), else a fresh one. A multi handle is lent to one request at
// a time, so requests that run at once never share a connection: each part is a TCP connection of
// its own, which is what makes parts faster behind servers that cap each connection, and an
// HTTP/2 server can never fold them into streams of one connection (multiplexing is also turned
// off on every handle, so this holds even where curl would otherwise wait to multiplex). curl's
// shared connection cache (CURLSH with CURL_LOCK_DATA_CONNECT) was not used: curl does not support
// sharing connections between threads that run transfers at the same time.
//
// What the multi handles do share, under a lock per kind of data, is the TLS session cache and
// the DNS cache: a part that needs a new connection to a server another request talked to resumes
// that TLS session instead of a full handshake.
//
// A handle goes back to the pool only after a request that curl completed cleanly (the answer
// read to its end); after an abandoned, cancelled, cut, timed-out or failed transfer the handle
// and every connection it holds are closed, so a connection is never reused in an unknown state.
// Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::curl {

class ConnectionPool;

// Where a connection goes: the server's scheme, host and port and the proxy in between (its
// host and port only: the key stays free of credentials).
std::string connection_key(std::string_view url, std::string_view proxy);

// A multi handle lent to one request. Given back to the pool on destruction when keep() was
// called, closed with its connections otherwise. Movable, not copyable.
class Lease {
 public:
  Lease() = default;
  ~Lease();
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  CURLM* multi() const { return multi_; }
  CURLSH* share() const;
  explicit operator bool() const { return multi_ != nullptr; }
  // The request talked to this server (connection_key) on the handle: a later request for it is
  // lent this handle first.
  void note(std::string key);
  // The request ended cleanly: its connections may serve the next request.
  void keep() { keep_ = true; }

 private:
  friend class ConnectionPool;
  void release();

  std::shared_ptr<ConnectionPool> pool_;
  CURLM* multi_ = nullptr;
  std::vector<std::string> keys_;
  bool keep_ = false;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  static std::shared_ptr<ConnectionPool> create();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A handle for a request whose first hop goes to `key` (connection_key). An empty lease when
  // curl could not make one.
  Lease lend(std::string_view key);
  CURLSH* share() const { return share_; }

  // How many handles wait idle, for tests of the pool's bounds.
  std::size_t idle_count() const;

 private:
  struct Idle {
    CURLM* multi;
    std::vector<std::string> keys;
    std::chrono::steady_clock::time_point since;
  };

  ConnectionPool();
  friend class Lease;
  void give_back(CURLM* multi, std::vector<std::string> keys);
  // Closes idle handles whose connections curl would no longer reuse; called under mutex_.
  void drop_stale(std::chrono::steady_clock::time_point now);

  static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock_data(CURL*, curl_lock_data data, void* user);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> data_locks_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;  // the most recently given back last
};

}  // namespace kestrel::curl
