#include <string>
#include <vector>

#include "app/cli.h"

#include "app/window.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kestrel::run_app(std::move(args), [] {
    auto shell = kestrel::make_shell();
    kestrel::Dispatcher dispatcher(*shell);
    return kestrel::run_window(*shell, dispatcher);
  });
}
