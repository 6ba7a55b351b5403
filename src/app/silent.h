// Silent mode: one installation without a window, for unattended deployment and for the
// end-to-end tests. It plays the page's part with the same commands: log, init, the state reports
// (post_state_to_tracer), install through the install service, and the run's events as values.
#pragma once

#include <cstdio>

#include "app/cli.h"
#include "app/commands.h"
#include "app/silent_display.h"
#include "app/silent_events.h"
#include "app/silent_reporter.h"
#include "core/settings.h"

namespace kestrel {

// The configuration of this build's page.
PageConfig page_config();

// Runs one installation with the real installer and returns the exit code: 0 on success,
// exit_code_for(the failure's kind) with failure_text on standard error.
int run_silent(const CliOptions& options, const Settings& settings);

struct SilentOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool terminal = false;  // draw a bar in place; plain lines otherwise
};

// The page's flow over `commands`, whose AppHandle is `handle`: returns 0 on success, or
// exit_code_for(kind) after writing failure_text to `err`.
int drive_installation(Commands& commands, SilentHandle& handle, const PageConfig& page,
                       const SilentOutput& output);

}  // namespace kestrel
