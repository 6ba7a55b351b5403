#include "core/run.h"

namespace kestrel {

RunContext::RunContext(RunClock::Limits limits, std::stop_token cancel, RunClock::Now now)
    : clock_(limits, std::move(now)), cancel_(std::move(cancel)) {}

Error RunContext::cancelled_error(std::string_view where) {
  const std::string text = "the installation was cancelled";
  return Error(text, ErrorKind::cancelled, where.empty() ? text : text + ": " + std::string(where));
}

void RunContext::report_progress_to(std::optional<ProgressSender> sender) {
  std::optional<ProgressSender> previous;
  {
    std::lock_guard lock(progress_mutex_);
    previous = std::exchange(progress_, std::move(sender));
  }
  // Released outside the lock: the last sender of a channel wakes its receiver.
}

std::optional<ProgressSender> RunContext::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void RunContext::note_connections(std::string_view role, std::size_t connections) const {
  std::lock_guard lock(connections_mutex_);
  connections_.insert_or_assign(std::string(role), connections);
}

std::string RunContext::connections_summary() const {
  std::lock_guard lock(connections_mutex_);
  std::string out;
  for (const auto& [role, count] : connections_) {
    out += (out.empty() ? "" : ", ") + role + " " + std::to_string(count);
  }
  return out;
}

}  // namespace kestrel
