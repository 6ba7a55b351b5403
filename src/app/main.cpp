#include <string>
#include <vector>

#include "app/cli.h"

#if KESTREL_HAVE_SHELL
#include "app/dispatcher.h"
#include "shell/shell.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#if KESTREL_HAVE_SHELL
  return kestrel::run_app(std::move(args), [] {
    auto shell = kestrel::make_shell();
    kestrel::Dispatcher dispatcher(*shell);
    return kestrel::run_window(*shell, dispatcher);
  });
#else
  return kestrel::run_app(std::move(args), nullptr);
#endif
}
