// Runs one system call of ours from where a test placed or isolated this program.
//   system_probe bundle-dir            prints get_app_bundle_dir() or "<none>"
//   system_probe writable-ro DIR       in a private mount namespace, bind-mounts DIR read-only
//                                      over itself and prints is_dir_writable(DIR); exit 77 when
//                                      the namespace or the mount is not allowed here
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "system/paths.h"

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "bundle-dir") {
    auto dir = kestrel::get_app_bundle_dir();
    std::printf("%s\n", dir ? dir->c_str() : "<none>");
    return 0;
  }
  if (cmd == "writable-ro" && argc == 3) {
    const char* dir = argv[2];
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      std::fprintf(stderr, "mount namespace not available: %s\n", std::strerror(errno));
      return 77;
    }
    std::printf("%s\n", kestrel::is_dir_writable(dir) ? "true" : "false");
    return 0;
  }
  std::fprintf(stderr, "usage: system_probe bundle-dir | writable-ro DIR\n");
  return 2;
}
