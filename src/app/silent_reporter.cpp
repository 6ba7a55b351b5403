#include "app/silent_reporter.h"

#include <chrono>

#include "app/commands.h"

namespace kestrel {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Reporter::Reporter(Commands& commands, const PageConfig& page, std::string device_id,
                   std::string trace_url)
    : commands_(commands),
      page_(page),
      device_id_(std::move(device_id)),
      trace_url_(std::move(trace_url)),
      // A report only hands its record to the statistics task, so this queue stays short; a caller
      // that finds it full waits rather than lose a state.
      worker_("state reports") {}

void Reporter::report(const std::string& state, const std::string& detail) {
  // Held while posting, so the order of the queue is the order in which `last_` changed.
  std::lock_guard lock(mutex_);
  if (state == last_) {
    return;
  }
  last_ = state;
  worker_.post([this, state, detail] { send(state, detail); });
}

void Reporter::wait_idle() {
  worker_.wait_idle();
  // The statistics record goes to a task of its own; sent means posted.
  commands_.wait_for_statistics();
}

void Reporter::send(const std::string& state, const std::string& detail) {
  std::string url;
  if (!trace_url_.empty()) {
    url = trace_url_ + "?state=" + state + "&nocache=" + std::to_string(now_ms());
  }
  commands_.post_state(StateReport{.state = state,
                                   .app_id = page_.app_id,
                                   .device_id = device_id_,
                                   .url = url,
                                   .business = page_.business,
                                   .detail = detail});
}

std::string error_report_detail(std::string_view message, std::string_view kind) {
  return std::string(message) + " [" + std::string(kind) + "]";
}

}  // namespace kestrel
