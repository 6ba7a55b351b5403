// The two events that report an installation run to the page: install_state_changed, many times
// per run, and install_finished, once at its end. The JSON forms are read by the page: every key
// is always present, an absent value is null, progress keeps a decimal point (50.0) and a
// progress that is not finite (0 of 0 bytes) is null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/error.h"
#include "core/redact.h"  // redact_userinfo_in_text: every cause shown, logged or posted

namespace kestrel {

inline constexpr std::string_view kInstallStateChanged = "install_state_changed";
inline constexpr std::string_view kInstallFinished = "install_finished";

// Declared in this order; only the first three are emitted by the installer.
enum class InstallState { Parsing, Downloading, Installing, Startup, Error, Complete, Quit };

// "Parsing", "Downloading", ...
std::string_view install_state_name(InstallState state);

struct InstallStatePayload {
  InstallState state = InstallState::Parsing;
  std::optional<std::string> role;
  std::optional<double> progress;  // percentage, 0 to 100
  std::optional<std::uint64_t> total_bytes;
  // Of the bytes `progress` counts, those on disk before this attempt (download progress only);
  // the key is written only when set, so every other payload keeps its four keys.
  std::optional<std::uint64_t> resumed_bytes = std::nullopt;
  // On "Installing": the connections each file's download took ("app 8, ffmpeg 4"), for the
  // statistics of the step; the key is written only when set.
  std::optional<std::string> connections = std::nullopt;
};

// NOLINTNEXTLINE(bugprone-exception-escape): clang-tidy 16 misreads the implicit members.
struct InstallResult {
  bool error = false;
  std::optional<std::string> message;                // the failure's text; absent on success
  std::optional<std::string> kind = std::nullopt;    // to_string(ErrorKind); absent on success
  std::optional<std::string> detail = std::nullopt;  // the first specific cause without address
                                                     // credentials; absent when the error has none
  // {"host","issuer","required_bytes","status","url","file","app_url"}, each only when known;
  // null when none is.
  nlohmann::ordered_json context = nullptr;
};

// The payload of a failed run: message, kind, detail and context taken from the error.
InstallResult failure_result(const Error& error);

// {"state":..,"role":..,"progress":..,"total_bytes":..[,"resumed_bytes":..]} in this key order.
nlohmann::ordered_json to_json(const InstallStatePayload& payload);
// {"error":..,"message":..,"kind":..,"detail":..,"context":..}
nlohmann::ordered_json to_json(const InstallResult& result);

// The compact JSON text of a payload, exactly as the page receives it.
std::string to_json_text(const InstallStatePayload& payload);
std::string to_json_text(const InstallResult& result);

// Percentage of part in whole: part is capped at whole, so the result never exceeds 100; a whole
// of 0 gives NaN, which the JSON form writes as null.
double percentage(std::uint64_t part, std::uint64_t whole, double scale = 100.0);

// Emit without waiting for the page; emitting cannot fail.
void emit_state(AppHandle& app, const InstallStatePayload& payload);
void emit_state(AppHandle& app, InstallState state, std::optional<std::string> role = std::nullopt,
                std::optional<double> progress = std::nullopt,
                std::optional<std::uint64_t> total_bytes = std::nullopt);
void emit_finished(AppHandle& app, const InstallResult& result);

}  // namespace kestrel
