// One task that runs jobs one at a time, in the order they were handed over: for work its callers
// must not wait for (a post to a slow server) that must still neither overlap nor reorder.
// Its end can be bounded: drain_for() waits a limited time, then drops the jobs still waiting and
// raises the cut flag, which a job in flight watches to give up early.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/channel.h"
#include "core/log.h"
#include "core/task.h"

namespace kestrel {

class SerialWorker {
 public:
  using Job = std::function<void()>;

  // Watches the flag drain_for() raises to cut the job in flight.
  using OnStart = std::function<void(const std::atomic<bool>& cut)>;

  // `name` names the worker in its log lines. Beyond `capacity` waiting jobs, post() waits for
  // room and try_post() refuses. `on_start` runs first on the worker's own task: a network client
  // told to watch the cut flag there ends the request in flight once a drain gives up.
  explicit SerialWorker(std::string name, std::size_t capacity = 64, OnStart on_start = {})
      : name_(std::move(name)),
        capacity_(capacity == 0 ? 1 : capacity),
        on_start_(std::move(on_start)) {
    auto [sender, receiver] = make_channel<Item>(capacity_);
    sender_.emplace(std::move(sender));
    task_ = spawn([this, receiver = std::move(receiver)]() mutable { work(receiver); });
  }

  // Every job handed over still runs (a drain first bounds that), then the task ends.
  ~SerialWorker() {
    sender_.reset();
    if (auto ended = task_.join(); !ended) {
      KLOG_WARN("kestrel", "{}: {}", name_, ended.error().text());
    }
  }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `job`, waiting while `capacity` jobs wait. Concurrent callers may interleave; each
  // caller's own jobs run in the order it posted them.
  void post(Job job) {
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(mutex_);
      seq = posted_++;
    }
    if (!sender_->send(Item{seq, std::move(job)})) {
      mark_done();  // the task is gone: nothing will run it
    }
  }

  // Queues `job` unless `capacity` jobs already wait; false (the job dropped) when full, so a
  // caller never waits for a stuck job.
  bool try_post(Job job) {
    std::lock_guard lock(mutex_);
    if (posted_ - received_ >= capacity_) {
      return false;
    }
    // Under the lock, with fewer than `capacity` in the channel: this send never waits.
    if (!sender_->send(Item{posted_, std::move(job)})) {
      return false;
    }
    ++posted_;
    return true;
  }

  // Returns once every job handed over so far has run (or was dropped by a drain).
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ == posted_; });
  }

  // Waits at most `limit` for every job handed over to run. Past that, drops the jobs still
  // waiting, raises the cut flag for the one in flight and waits at most `grace` for it to end.
  // Returns how many jobs were not run to their end: 0 when the worker was idle in time.
  std::size_t drain_for(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit, [this] { return finished_ == posted_; })) {
      return 0;
    }
    const auto left = static_cast<std::size_t>(posted_ - finished_);
    drop_below_ = posted_;
    if (running_) {
      cut_ = true;
      cut_.notify_all();
    }
    changed_.wait_for(lock, grace, [this] { return !running_; });
    return left;
  }

 private:
  struct Item {
    std::uint64_t seq = 0;
    Job job;
  };

  void work(Receiver<Item>& receiver) {
    if (on_start_) {
      on_start_(cut_);
    }
    while (auto item = receiver.receive()) {
      bool run = false;
      {
        std::lock_guard lock(mutex_);
        ++received_;
        run = item->seq >= drop_below_;
        running_ = run;
        cut_ = false;  // a cut was meant for the job before this one
      }
      if (run) {
        run_one(item->job);
      }
      item.reset();  // what the job holds goes before it counts as done
      mark_done();
    }
  }

  // A job that throws is logged; the jobs after it still run.
  void run_one(Job& job) {
    try {
      job();
    } catch (const std::exception& e) {
      KLOG_WARN("kestrel", "{}: a job failed: {}", name_, e.what());
    } catch (...) {
      KLOG_WARN("kestrel", "{}: a job failed", name_);
    }
  }

  void mark_done() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      ++finished_;
    }
    changed_.notify_all();
  }

  std::string name_;
  std::size_t capacity_;
  OnStart on_start_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t posted_ = 0;    // jobs handed over
  std::uint64_t received_ = 0;  // taken from the channel by the task
  std::uint64_t finished_ = 0;  // run or dropped
  std::uint64_t drop_below_ = 0;
  bool running_ = false;
  std::atomic<bool> cut_{false};
  std::optional<Sender<Item>> sender_;
  Task<void> task_;  // last: started once everything it uses is in place
};

}  // namespace kestrel
