#include <cstdio>
#include <string>

#include "core/log.h"
#include "shell/shell.h"

namespace kestrel {

int run_window(Shell& shell, CommandHandler handler, const StartOptions& options) {
  auto failed = [](const Error& error) {
    KLOG_ERROR("kestrel", "{}: {}", kRunFailedMessage, error.text());
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kRunFailedMessage.size()),
                 kRunFailedMessage.data(), error.text().c_str());
    return 1;
  };
  if (auto started = shell.start(std::move(handler)); !started) {
    return failed(started.error());
  }
  if (auto created = shell.create_window(options.main); !created) {
    return failed(created.error());
  }
  // The set-up step: the installer window must exist before the trace window is made.
  if (!shell.has_window(options.main.label)) {
    return failed(Error("no window labelled " + options.main.label));
  }
  if (auto created = shell.create_window(options.tracer); !created) {
    return failed(created.error());
  }
  KLOG_DEBUG("kestrel", "windows {} and {} created", options.main.label, options.tracer.label);
  shell.run();
  return 0;
}

}  // namespace kestrel
