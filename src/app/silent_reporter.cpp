#include "app/silent_reporter.h"

#include <chrono>

#include "app/dispatcher.h"
#include "core/log.h"

namespace kestrel {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Reporter::Reporter(Dispatcher& dispatcher, const PageConfig& page, std::string device_id,
                   std::string trace_url)
    : dispatcher_(dispatcher),
      page_(page),
      device_id_(std::move(device_id)),
      trace_url_(std::move(trace_url)),
      worker_(spawn([this] { run(); })) {}

Reporter::~Reporter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
}

void Reporter::report(const std::string& state, const std::string& detail) {
  std::lock_guard lock(mutex_);
  if (state == last_) {
    return;
  }
  last_ = state;
  queue_.emplace_back(state, detail);
  changed_.notify_all();
}

void Reporter::wait_idle() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  // The dispatcher hands the statistics record to a task of its own; sent means posted.
  dispatcher_.wait_for_statistics();
}

void Reporter::run() {
  for (;;) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    std::string url;
    if (!trace_url_.empty()) {
      url = trace_url_ + "?state=" + item.first + "&nocache=" + std::to_string(now_ms());
    }
    auto answer = dispatcher_.call("post_state_to_tracer", {{"state", item.first},
                                                            {"appId", page_.app_id},
                                                            {"business", page_.business},
                                                            {"deviceId", device_id_},
                                                            {"detail", item.second},
                                                            {"url", url}});
    if (!answer) {
      KLOG_WARN("kestrel", "can not postStateToTracker: {}", answer.error().text());
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

std::string error_report_detail(std::string_view message, std::string_view kind) {
  return std::string(message) + " [" + std::string(kind) + "]";
}

}  // namespace kestrel
