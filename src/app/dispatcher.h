// The command surface the page reaches: a command name and a JSON object of named arguments in,
// one JSON answer or an error text out. One table names every command, whether it runs off the
// delivering thread, and its handler, which decodes the arguments and calls Commands. It knows no
// window: the shell delivers calls and runs every command for which is_async() is true off its
// own thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/error.h"

namespace kestrel {

class Dispatcher {
 public:
  explicit Dispatcher(Commands& commands) : commands_(commands) {}

  // False for "log", "write_extra_app_info" and "post_state_to_tracer", which run on the
  // delivering thread: the trace window follows the page's reports in the order they were sent.
  // post_state_to_tracer only logs and navigates there; its statistics record goes to a task of
  // its own, so the delivering thread never waits for the network. True for every other name,
  // unknown ones included (their answer does not wait either).
  static bool is_async(std::string_view command);

  // Runs the command to its end. Unknown commands fail with "command X not found"; a missing or
  // mistyped argument fails with a text naming the key and the command, and nothing runs.
  // "quit_app" does not return in the installer: it ends the process through AppHandle::exit.
  Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args);

 private:
  Commands& commands_;
};

}  // namespace kestrel
