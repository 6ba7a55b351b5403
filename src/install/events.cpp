#include "install/events.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrel {

std::string_view install_state_name(InstallState state) {
  switch (state) {
    case InstallState::Parsing:
      return "Parsing";
    case InstallState::Downloading:
      return "Downloading";
    case InstallState::Installing:
      return "Installing";
    case InstallState::Startup:
      return "Startup";
    case InstallState::Error:
      return "Error";
    case InstallState::Complete:
      return "Complete";
    case InstallState::Quit:
      return "Quit";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "Parsing";
}

nlohmann::ordered_json to_json(const InstallStatePayload& payload) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = install_state_name(payload.state);
  out["role"] = payload.role ? nlohmann::ordered_json(*payload.role) : nullptr;
  // nlohmann writes a whole double as 50.0 and the shortest round-trip form otherwise; a
  // non-finite value is spelled out as null rather than left to the library.
  out["progress"] = payload.progress && std::isfinite(*payload.progress)
                        ? nlohmann::ordered_json(*payload.progress)
                        : nullptr;
  out["total_bytes"] = payload.total_bytes ? nlohmann::ordered_json(*payload.total_bytes) : nullptr;
  if (payload.resumed_bytes) {
    out["resumed_bytes"] = *payload.resumed_bytes;
  }
  if (payload.connections) {
    out["connections"] = *payload.connections;
  }
  return out;
}

nlohmann::ordered_json to_json(const InstallResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["error"] = result.error;
  out["message"] = result.message ? nlohmann::ordered_json(*result.message) : nullptr;
  out["kind"] = result.kind ? nlohmann::ordered_json(*result.kind) : nullptr;
  out["detail"] = result.detail ? nlohmann::ordered_json(*result.detail) : nullptr;
  // An empty object or a value that is not an object also becomes null, so a reader never meets
  // "{}" here.
  out["context"] = result.context.is_object() && !result.context.empty()
                       ? result.context
                       : nlohmann::ordered_json(nullptr);
  return out;
}

InstallResult failure_result(const Error& error) {
  InstallResult result;
  result.error = true;
  result.message = error.message;
  result.kind = std::string(to_string(error.kind));
  if (!error.detail.empty()) {
    result.detail = redact_userinfo_in_text(error.detail);
  }
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  if (error.host) {
    context["host"] = redact_userinfo_in_text(*error.host);
  }
  if (error.issuer) {
    context["issuer"] = *error.issuer;
  }
  if (error.required_bytes) {
    context["required_bytes"] = *error.required_bytes;
  }
  if (error.status) {
    context["status"] = *error.status;
  }
  // Addresses are outside input that the page shows and opens: never with credentials.
  if (error.url) {
    context["url"] = redact_userinfo_in_text(*error.url);
  }
  if (error.file) {
    context["file"] = *error.file;
  }
  if (error.app_url) {
    context["app_url"] = redact_userinfo_in_text(*error.app_url);
  }
  if (!context.empty()) {
    result.context = std::move(context);
  }
  return result;
}

std::string to_json_text(const InstallStatePayload& payload) {
  // -1 means no line breaks or indentation. With the replace handler, invalid UTF-8 in a string
  // becomes U+FFFD; the default handler would throw.
  return to_json(payload).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json_text(const InstallResult& result) {
  return to_json(result).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

double percentage(std::uint64_t part, std::uint64_t whole, double scale) {
  if (whole == 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Capping comes before the division: 150 of 100 counts as 100 of 100. With a scale of 90, 1 of 3
  // gives about 30.
  const std::uint64_t capped = part < whole ? part : whole;
  return static_cast<double>(capped) / static_cast<double>(whole) * scale;
}

void emit_state(AppHandle& app, const InstallStatePayload& payload) {
  app.emit(kInstallStateChanged, to_json(payload));
}

void emit_state(AppHandle& app, InstallState state, std::optional<std::string> role,
                std::optional<double> progress, std::optional<std::uint64_t> total_bytes) {
  emit_state(app, InstallStatePayload{state, std::move(role), progress, total_bytes, std::nullopt});
}

void emit_finished(AppHandle& app, const InstallResult& result) {
  app.emit(kInstallFinished, to_json(result));
}

}  // namespace kestrel
