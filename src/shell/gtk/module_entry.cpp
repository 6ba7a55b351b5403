// The entry point of the window module (window_module.h): the only symbol the executable looks
// up in it.
#include <string_view>

#include "shell/shell.h"
#include "shell/window_module.h"

// NOLINTNEXTLINE(readability-identifier-naming): a C name, looked up by the loader as it stands.
extern "C" __attribute__((visibility("default"))) kestrel::Shell* kestrel_window_make_shell(
    int interface, const char* build) {
  if (interface != kestrel::kWindowModuleInterface || build == nullptr ||
      std::string_view(build) != kestrel::window_module_build()) {
    return nullptr;
  }
  return kestrel::make_shell().release();
}
