#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/run_app.h"

#include "app/window.h"

int main(int argc, char** argv) {
  // A reader that goes away (`kestrel --silent | head -1`) must not kill an installation half-way:
  // writes to a closed pipe then fail with EPIPE, which the output code ignores. Programs this
  // process starts get the default back (run_process).
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const kestrel::Settings settings = kestrel::product_settings();
  return kestrel::run_app(
      std::move(args), settings,
      [](const kestrel::CliOptions& options, const kestrel::Settings& settings) {
        if (!kestrel::display_available()) {
          std::fprintf(stderr,
                       "%s: no display to open the installer window on; use --silent to install "
                       "without one (see --help)\n",
                       options.args.empty() ? "kestrel" : options.args.front().c_str());
          return 1;
        }
        auto shell = kestrel::make_shell();
        kestrel::ProductServices product(settings, {!options.no_launch, options.reinstall});
        kestrel::Commands commands(*shell, product.services(),
                                   kestrel::resolve_start_up(options, settings));
        kestrel::Dispatcher dispatcher(commands);
        return kestrel::run_window(*shell, dispatcher);
      });
}
