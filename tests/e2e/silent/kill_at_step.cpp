// Linked only into the test build of the installer (kestrel-killable): when KESTREL_TEST_KILL_AT
// names a step of the commit ("journal", "aside-0", "in-0", ..., "records", "committed",
// "rolled-back", "cleanup"), the process kills itself with SIGKILL there, as a crash or a power cut
// would end it. The shipped binary has no such hook.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "install/journal.h"

namespace {

void kill_at(std::string_view step) {
  if (const char* at = std::getenv("KESTREL_TEST_KILL_AT"); at != nullptr && step == at) {
    ::kill(::getpid(), SIGKILL);
  }
}

// Set before main runs, so no run of this binary can begin without it.
[[maybe_unused]] const bool kHookSet = [] {
  kestrel::set_commit_step_hook(&kill_at);
  return true;
}();

}  // namespace
