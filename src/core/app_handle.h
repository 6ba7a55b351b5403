// What the commands and the installation run need from the application shell. The GTK shell
// implements it for the windows; silent mode and tests implement it without any window.
// Every method may be called from any thread; implementations hand the work to the thread that
// owns the windows.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrel {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTracerWindow = "TRACER_WINDOW";

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers a named event with its payload to every window's page. The payload is ordered so
  // the page receives the keys in the order they were written (see install/events.h).
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Runs a script in the page of the window with that label, fire and forget.
  virtual void eval(std::string_view window_label, const std::string& script) = 0;
  // Closes the window with that label; the process keeps running.
  virtual void close_window(std::string_view window_label) = 0;
  // Ends the process at once with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace kestrel
