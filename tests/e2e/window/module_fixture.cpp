// Stand-ins for a broken or foreign window module, built in the variants the module tests plant
// beside a copy of the installer (window_module_test.cpp).
#include <cstdio>
#include <cstdlib>

namespace {

// A copy loaded from where outside input points would leave this mark.
__attribute__((constructor)) void mark_loaded() {
  if (const char* mark = std::getenv("KESTREL_FIXTURE_MARK")) {
    if (std::FILE* file = std::fopen(mark, "w")) {
      std::fclose(file);
    }
  }
}

}  // namespace

#if defined(KESTREL_FIXTURE_UNRESOLVED)
// Stands for a name the executable no longer exports.
extern "C" void* kestrel_fixture_missing();
#endif

#if defined(KESTREL_FIXTURE_NO_ENTRY)
extern "C" __attribute__((visibility("default"))) int kestrel_window_other() {
  return 0;
}
#else
// Refuses every executable, as a module of another build does.
extern "C" __attribute__((visibility("default"))) void* kestrel_window_make_shell(int,
                                                                                  const char*) {
#if defined(KESTREL_FIXTURE_UNRESOLVED)
  return kestrel_fixture_missing();
#else
  return nullptr;
#endif
}
#endif
