// The command surface the page reaches: a command name and a JSON object of named arguments in,
// one JSON answer or an error text out. It knows no window: the shell (or silent mode) delivers
// calls and runs every command for which is_async() is true off its own thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "core/error.h"

namespace kestrel {

class Dispatcher {
 public:
  explicit Dispatcher(AppHandle& app);

  // False for "log" and "write_extra_app_info", which run on the delivering thread.
  static bool is_async(std::string_view command);

  // Runs the command to its end. Unknown commands fail with "command X not found"; a missing or
  // mistyped argument fails with a text naming the key and the command.
  Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args);

 private:
  AppHandle& app_;
};

}  // namespace kestrel
