// Silent mode: one installation without a window, for unattended deployment and for the
// end-to-end tests. It plays the page's part with the same commands: log, init, the state reports
// (post_state_to_tracer), install through the install service, and the run's events as values.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

#include "app/admin_setup.h"
#include "app/cli.h"
#include "app/commands.h"
#include "app/run_result.h"
#include "app/silent_display.h"
#include "app/silent_events.h"
#include "app/silent_reporter.h"
#include "core/settings.h"

namespace kestrel {

// The configuration of this build's page.
PageConfig page_config();

// Runs one installation with the real installer and returns the exit code: 0 on success (or when
// everything was installed already), exit_code_for(the failure's kind) with failure_text on
// standard error. SIGINT and SIGTERM cancel the run (kind cancelled, kExitCancelled). The result
// file, when one is asked for, is written at the end whatever happened.
int run_silent(const AdminSetup& setup);

struct SilentOutput {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool terminal = false;  // draw a bar in place; plain lines otherwise
  bool quiet = false;     // only the result: no bar, no progress lines
};

// What the driver is asked beyond the page's flow, and what it tells back.
struct SilentRequest {
  std::optional<std::filesystem::path> install_dir;  // checked as the setup view checks it
  RunResult* result = nullptr;                       // filled with what the driver knows
};

// The page's flow over `commands`, whose AppHandle is `handle`: returns 0 on success, or
// exit_code_for(kind) after writing failure_text to `err`.
int drive_installation(Commands& commands, SilentHandle& handle, const PageConfig& page,
                       const SilentOutput& output, const SilentRequest& request = {});

// Writes the result file; a failure is told on standard error and in the log, and changes no exit
// code.
void write_result_file(const std::filesystem::path& path, const RunResult& result);

// A progress line's figures after the bar: "12 MB of 83 MB, 2 min left". Nothing for an unknown
// total; no time left before anything arrived.
std::string progress_figures(std::uint64_t received, std::uint64_t total, double seconds);

}  // namespace kestrel
