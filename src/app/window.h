// The installer's window start-up: the shell's event loop with the dispatcher as the handler of
// the page's commands.
#pragma once

#include "app/dispatcher.h"
#include "shell/shell.h"

namespace kestrel {

// main() needs the shell before the commands (they keep the shell's AppHandle), as the window
// runner it hands to run_app (on Linux the shell comes from load_window_module(), so that only
// window mode loads the window libraries; shell/window_module.h):
//   auto shell = kestrel::make_shell();
//   kestrel::ProductServices product(settings);
//   kestrel::Commands commands(*shell, product.services(), resolve_start_up(options, settings));
//   kestrel::Dispatcher dispatcher(commands);
//   return kestrel::run_window(*shell, dispatcher);
inline int run_window(Shell& shell, Dispatcher& dispatcher, const StartOptions& options = {}) {
  return run_window(
      shell,
      CommandHandler{
          .is_async = [](std::string_view command) { return Dispatcher::is_async(command); },
          .call = [&dispatcher](
                      std::string_view command,
                      const nlohmann::json& args) { return dispatcher.call(command, args); }},
      options);
}

}  // namespace kestrel
