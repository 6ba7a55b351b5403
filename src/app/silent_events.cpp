#include "app/silent_events.h"

#include <chrono>
#include <utility>

#include "core/log.h"

namespace kestrel {
namespace {

std::optional<InstallState> state_named(std::string_view name) {
  for (int s = 0; s <= static_cast<int>(InstallState::Quit); ++s) {
    if (install_state_name(static_cast<InstallState>(s)) == name) {
      return static_cast<InstallState>(s);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<InstallStatePayload> read_state_payload(const nlohmann::ordered_json& payload) {
  if (!payload.is_object() || !payload.contains("state") || !payload["state"].is_string()) {
    return std::nullopt;
  }
  const auto state = state_named(payload["state"].get_ref<const std::string&>());
  if (!state) {
    return std::nullopt;
  }
  InstallStatePayload read{*state, std::nullopt, std::nullopt, std::nullopt};
  const auto role = payload.value("role", nlohmann::ordered_json());
  const auto progress = payload.value("progress", nlohmann::ordered_json());
  const auto total = payload.value("total_bytes", nlohmann::ordered_json());
  if (role.is_string()) {
    read.role = role.get<std::string>();
  }
  if (progress.is_number()) {
    read.progress = progress.get<double>();
  }
  if (total.is_number_unsigned()) {
    read.total_bytes = total.get<std::uint64_t>();
  }
  const auto resumed = payload.value("resumed_bytes", nlohmann::ordered_json());
  if (resumed.is_number_unsigned()) {
    read.resumed_bytes = resumed.get<std::uint64_t>();
  }
  const auto connections = payload.value("connections", nlohmann::ordered_json());
  if (connections.is_string()) {
    read.connections = connections.get<std::string>();
  }
  return read;
}

// Far more than a run emits between two reads by the driver: emit never waits in practice.
constexpr std::size_t kQueuedEvents = 4096;

SilentHandle::SilentHandle() : SilentHandle(make_channel<SilentEvent>(kQueuedEvents)) {}

SilentHandle::SilentHandle(std::pair<Sender<SilentEvent>, Receiver<SilentEvent>> channel)
    : events_in_(std::move(channel.first)), events_out_(std::move(channel.second)) {}

void SilentHandle::queue(SilentEvent event) {
  // The receiver lives as long as the handle: a send cannot fail.
  events_in_.send(std::move(event));
}

void SilentHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (event != kInstallStateChanged) {
    KLOG_DEBUG("kestrel", "silent mode has no reader for the event {}", event);
    return;
  }
  if (auto state = read_state_payload(payload)) {
    queue(std::move(*state));
  } else {
    KLOG_DEBUG("kestrel", "silent mode: unreadable {} {}", event, payload.dump());
  }
}

void SilentHandle::waiting(const std::optional<std::string>& host) {
  queue(RunWaiting{host});
}

void SilentHandle::already_installed(const std::string& release) {
  std::lock_guard lock(mutex_);
  found_installed_ = release;
}

std::optional<std::string> SilentHandle::found_installed() const {
  std::lock_guard lock(mutex_);
  return found_installed_;
}

void SilentHandle::finished(const InstallResult& result) {
  queue(result);
}

void SilentHandle::call_returned() {
  queue(CallReturned{});
}

void SilentHandle::eval(std::string_view window_label, const std::string& script) {
  KLOG_DEBUG("kestrel", "no window {} in silent mode; not run: {}", window_label, script);
}

void SilentHandle::close_window(std::string_view) {}

void SilentHandle::exit(int code) {
  KLOG_DEBUG("kestrel", "exit({}) ignored in silent mode", code);
}

std::optional<SilentEvent> SilentHandle::next_event(std::chrono::milliseconds timeout) {
  std::optional<SilentEvent> event;
  if (events_out_.receive_until(std::chrono::steady_clock::now() + timeout, event) !=
      Receiver<SilentEvent>::Wait::message) {
    return std::nullopt;
  }
  return event;
}

}  // namespace kestrel
