#include "net/connection_pool.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "net/url.h"

namespace kestrel::curl {
namespace {

using Clock = std::chrono::steady_clock;

// More idle handles than requests that ever run at once only hold sockets open.
constexpr std::size_t kMaxIdle = 16;
// curl reuses no connection idle for longer than this (CURLOPT_MAXAGE_CONN's default, 118 s):
// a handle left idle that long holds only connections it would close on the next request.
constexpr auto kStaleAfter = std::chrono::seconds(118);
// Connections one handle keeps: one per hop of a redirect chain, as curl keeps for one transfer.
constexpr long kConnectionsPerHandle = 4;

std::string lowercase_scheme(std::string_view url) {
  const auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

CURLM* new_multi() {
  CURLM* multi = curl_multi_init();
  if (multi != nullptr) {
    // One transfer at a time per handle already keeps requests on separate connections; this
    // keeps curl from ever folding a transfer into another's HTTP/2 connection on its own.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnectionsPerHandle);
  }
  return multi;
}

}  // namespace

std::string connection_key(std::string_view url, std::string_view proxy) {
  std::string key = lowercase_scheme(url) + "://" + host_of(url).value_or(std::string());
  if (!proxy.empty())
    key += " via " + lowercase_scheme(proxy) + "://" + host_of(proxy).value_or(std::string());
  return key;
}

// ---------------------------------------------------------------------------------------------

Lease::~Lease() {
  release();
}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      multi_(std::exchange(other.multi_, nullptr)),
      keys_(std::move(other.keys_)),
      keep_(std::exchange(other.keep_, false)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    multi_ = std::exchange(other.multi_, nullptr);
    keys_ = std::move(other.keys_);
    keep_ = std::exchange(other.keep_, false);
  }
  return *this;
}

CURLSH* Lease::share() const {
  return pool_ ? pool_->share() : nullptr;
}

void Lease::note(std::string key) {
  if (std::find(keys_.begin(), keys_.end(), key) == keys_.end())
    keys_.push_back(std::move(key));
}

void Lease::release() {
  if (multi_ == nullptr)
    return;
  if (keep_ && pool_)
    pool_->give_back(multi_, std::move(keys_));
  else
    curl_multi_cleanup(multi_);
  multi_ = nullptr;
  keys_.clear();
  keep_ = false;
  pool_.reset();
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<ConnectionPool> ConnectionPool::create() {
  return std::shared_ptr<ConnectionPool>(new ConnectionPool());
}

ConnectionPool::ConnectionPool() : share_(curl_share_init()) {
  if (share_ == nullptr)
    return;  // requests then go without shared sessions, as they would with a fresh handle
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock_data);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock_data);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

ConnectionPool::~ConnectionPool() {
  // Every lease holds the pool, so no easy handle uses the share any more.
  for (auto& idle : idle_)
    curl_multi_cleanup(idle.multi);
  if (share_ != nullptr)
    curl_share_cleanup(share_);
}

void ConnectionPool::lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* pool = static_cast<ConnectionPool*>(user);
  pool->data_locks_[static_cast<std::size_t>(data) % pool->data_locks_.size()].lock();
}

void ConnectionPool::unlock_data(CURL*, curl_lock_data data, void* user) {
  auto* pool = static_cast<ConnectionPool*>(user);
  pool->data_locks_[static_cast<std::size_t>(data) % pool->data_locks_.size()].unlock();
}

Lease ConnectionPool::lend(std::string_view key) {
  Lease lease;
  {
    std::lock_guard lock(mutex_);
    drop_stale(Clock::now());
    // The most recently given back first: its connection is the likeliest to be still open.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (std::find(it->keys.begin(), it->keys.end(), key) != it->keys.end()) {
        lease.multi_ = it->multi;
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (lease.multi_ == nullptr)
    lease.multi_ = new_multi();
  if (lease.multi_ != nullptr)
    lease.pool_ = shared_from_this();
  return lease;
}

void ConnectionPool::give_back(CURLM* multi, std::vector<std::string> keys) {
  std::vector<CURLM*> closing;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    idle_.push_back(Idle{multi, std::move(keys), now});
    while (idle_.size() > kMaxIdle) {
      closing.push_back(idle_.front().multi);
      idle_.erase(idle_.begin());
    }
    drop_stale(now);
  }
  // Closing connections (a TLS close_notify each) needs no lock held.
  for (CURLM* m : closing)
    curl_multi_cleanup(m);
}

void ConnectionPool::drop_stale(Clock::time_point now) {
  auto stale = [now](const Idle& idle) { return now - idle.since >= kStaleAfter; };
  for (auto& idle : idle_) {
    if (stale(idle))
      curl_multi_cleanup(idle.multi);
  }
  std::erase_if(idle_, stale);
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace kestrel::curl
