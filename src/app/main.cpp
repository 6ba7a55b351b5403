#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/run_app.h"

#include "app/window.h"
#include "core/log.h"
#if defined(KESTREL_WINDOW_MODULE)
#include "shell/window_module.h"
#endif

namespace {

// The shell for window mode; nothing on failure, which has been reported then.
std::unique_ptr<kestrel::Shell> window_shell(const char* program) {
#if defined(KESTREL_WINDOW_MODULE)
  auto loaded = kestrel::load_window_module();
  if (!loaded) {
    KLOG_ERROR("kestrel", "{}", loaded.error().text());
    std::fprintf(stderr, "%s: %s\n", program, loaded.error().text().c_str());
    return nullptr;
  }
  return std::move(*loaded);
#else
  (void)program;
  return kestrel::make_shell();
#endif
}

}  // namespace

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
        const char* program = options.args.empty() ? "kestrel" : options.args.front().c_str();
        if (!kestrel::display_available()) {
          std::fprintf(stderr,
                       "%s: no display to open the installer window on; use --silent to install "
                       "without one (see --help)\n",
                       program);
          return 1;
        }
        auto shell = window_shell(program);
        if (!shell) {
          return 1;
        }
        kestrel::ProductServices product(settings, {!options.no_launch, options.reinstall});
        kestrel::Commands commands(*shell, product.services(),
                                   kestrel::resolve_start_up(options, settings));
        kestrel::Dispatcher dispatcher(commands);
        return kestrel::run_window(*shell, dispatcher);
      });
}
