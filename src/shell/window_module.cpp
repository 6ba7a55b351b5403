#include "shell/window_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "system/platform.h"

namespace kestrel {

namespace {

using MakeShell = Shell* (*)(int, const char*);

Error damaged(const std::filesystem::path& module, std::string_view cause) {
  return Error("the installer's window module " + module.string() + " is missing or damaged (" +
               std::string(cause) + "); reinstall, or use --silent to install without a window");
}

}  // namespace

Result<std::unique_ptr<Shell>> load_window_module() {
  const std::optional<std::filesystem::path> exe = platform::current_exe();
  if (!exe) {
    return fail(damaged(kWindowModuleFile, "the installer cannot tell where its own file is"));
  }
  const std::filesystem::path module = exe->parent_path() / kWindowModuleFile;
  // dlopen would also take a folder's error text or search the library path for a bare name; a
  // regular file at this absolute path is the only thing it may load.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(module, ec);
  if (!std::filesystem::exists(status)) {
    return fail(damaged(module, "no such file"));
  }
  if (!std::filesystem::is_regular_file(status)) {
    return fail(damaged(module, "not a regular file"));
  }
  // Every symbol is bound now, so a module that does not fit this executable fails here with the
  // missing name rather than crashing at its first call.
  void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    std::string cause = error != nullptr ? error : "it cannot be loaded";
    // The loader's text starts with the path, which the message already names.
    if (const std::string prefix = module.string() + ": "; cause.starts_with(prefix)) {
      cause.erase(0, prefix.size());
    }
    return fail(damaged(module, cause));
  }
  auto make = reinterpret_cast<MakeShell>(dlsym(library, kWindowModuleEntry));
  if (make == nullptr) {
    return fail(damaged(module, std::string("it has no ") + kWindowModuleEntry));
  }
  const std::string build = window_module_build();
  Shell* shell = make(kWindowModuleInterface, build.c_str());
  if (shell == nullptr) {
    return fail(damaged(module, "it belongs to another build than " + build));
  }
  return std::unique_ptr<Shell>(shell);
}

}  // namespace kestrel
