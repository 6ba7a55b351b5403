/*
 * Counts bytes with atomics alone and takes the mutex only once a message may be due; a failed
 * send sets closed_, which later add() calls report as false.
 */
#include "download/progress.h"

namespace kestrel {

bool ProgressCounter::add(std::uint64_t n) {
  const std::uint64_t now_received = received_.fetch_add(n, std::memory_order_relaxed) + n;
  if (closed_.load(std::memory_order_relaxed)) {
    return false;
  }
  const auto now = Clock::now().time_since_epoch().count();
  // Both thresholds start at 0, so the first call sends; after a count of 3,000,000 the next is
  // due at 4,048,576 bytes or 50 ms later.
  if (now_received < next_step_.load(std::memory_order_relaxed) &&
      now < next_time_.load(std::memory_order_relaxed)) {
    return true;
  }
  std::lock_guard lock(send_mutex_);
  return send_locked();
}

bool ProgressCounter::flush() {
  std::lock_guard lock(send_mutex_);
  if (sent_any_ && last_sent_ == received()) {
    return !closed_.load();
  }
  return send_locked();
}

bool ProgressCounter::send_locked() {
  // Read under the lock: a count read later is never smaller, so the messages only go up.
  const std::uint64_t count = received();
  // A part that waited for the mutex may find its bytes already sent; sent_any_ lets a first count
  // of 0 through.
  if (sent_any_ && count == last_sent_) {
    return !closed_.load();
  }
  next_step_.store(count + kStep, std::memory_order_relaxed);
  next_time_.store((Clock::now() + kInterval).time_since_epoch().count(),
                   std::memory_order_relaxed);
  if (progress_ && !progress_->send({role_, count})) {
    closed_.store(true);
    return false;
  }
  last_sent_ = count;
  sent_any_ = true;
  return true;
}

}  // namespace kestrel
