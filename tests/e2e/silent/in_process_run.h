// The whole silent run inside the test's own process, for the cases the shipped binary cannot be
// pointed at: its hosts and budgets are fixed when it is built.
#pragma once

#include <string>

#include "core/settings.h"

namespace kestrel::e2e {

// A whole silent run inside this process, as `kestrel --silent --feed-url feed_url` with
// `settings`, whose hosts and budgets a test may point anywhere (the shipped binary's are fixed at
// build time), with its terminal output captured.
struct InProcessRun {
  int code = -1;
  std::string out;
  std::string err;
};
InProcessRun run_silent_in_process(const Settings& settings, const std::string& feed_url);

// The settings such runs start from: no signing keys, no statistics, a bug-report host nobody
// listens on, short retries.
Settings in_process_settings();

}  // namespace kestrel::e2e
