// Progress of one download: the parts of a transfer add what they write to one counter, which
// sends (role, bytes received so far) straight to the run's progress channel. A person reads a
// few updates a second, so a message goes out at most every 50 ms or every MiB per counter, plus
// the final count; the counts a receiver sees never go down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/channel.h"
#include "core/error.h"
#include "core/run.h"

namespace kestrel {

class ProgressCounter {
 public:
  static constexpr std::chrono::milliseconds kInterval{50};
  static constexpr std::uint64_t kStep = 1 << 20;

  // Without a sender nobody listens: the counts go nowhere and add() never fails.
  ProgressCounter(std::string role, std::optional<ProgressSender> progress)
      : role_(std::move(role)), progress_(std::move(progress)) {}
  ProgressCounter(const ProgressCounter&) = delete;
  ProgressCounter& operator=(const ProgressCounter&) = delete;

  // Counts `n` more bytes; may send. Safe from several parts at once. False once the receiver of
  // the progress channel is gone (the part should stop: nobody waits for the file any more).
  bool add(std::uint64_t n);
  // Sends the count now unless it was the last one sent. False when the receiver is gone.
  bool flush();
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  bool send_locked();

  std::string role_;
  std::optional<ProgressSender> progress_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> next_step_{0};  // send once received_ reaches this
  std::atomic<Clock::rep> next_time_{0};     // ... or once the clock does
  std::mutex send_mutex_;                    // keeps the counts sent in order
  std::uint64_t last_sent_ = 0;
  bool sent_any_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace kestrel
