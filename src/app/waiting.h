// The waiting state: after a while without a byte the run names the host it is waiting for, so a
// frozen bar reads as "the server is silent" rather than "the installer hangs".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrel {

// Sent once when the run starts waiting ({"host":"dl.example.com"}) and once when bytes flow
// again ({"host":null}).
inline constexpr std::string_view kWaitingEvent = "install_waiting";

inline nlohmann::ordered_json waiting_payload(const std::optional<std::string>& host) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["host"] = host ? nlohmann::ordered_json(*host) : nlohmann::ordered_json();
  return payload;
}

// "Waiting for dl.example.com…", the page's text.
inline std::string waiting_line(std::string_view host) {
  return "Waiting for " + std::string(host) + "\u2026";
}

}  // namespace kestrel
