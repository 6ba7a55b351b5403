// Log lines go to standard output and to one log file per product, in the format
// "[yyyy-mm-dd][HH:MM:SS][LEVEL][target] message" with UTC time. The log file is what a failed
// run uploads, so its place and format are part of the installer's outside behaviour.
//
// Every line is escaped (escape_control, core/escape.h) and has the userinfo of every address in
// it removed (redact_userinfo_in_text) here, so no caller can log a control character or a
// password.
// Writing is safe from any thread; a line is always written whole. Writing never fails towards
// the caller. Before init() (and in tests that never call it) lines go to standard output only.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"

namespace kestrel::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Debug when some argument equals "--debug" exactly (any position), Info otherwise.
Level threshold_from_args(std::span<const std::string> args);

// ~/Library/Logs/<bundle id>/<product name>.log under the given home.
std::filesystem::path log_file_path(const std::filesystem::path& home,
                                    std::string_view bundle_identifier,
                                    std::string_view product_name);

// Creates the log folder with its parents, deletes a log file larger than 40 000 bytes left by an
// earlier run, opens the file for appending and attaches standard output. Fails when the folder
// cannot be created or the file cannot be opened; the caller must then stop.
Result<void> init(const std::filesystem::path& log_file, Level threshold);

// Where the lines go besides the file, and whether the file is the installer's own.
struct Outputs {
  enum class Console { standard_output, standard_error, none };
  Console console = Console::standard_output;
  // An administrator's file (--log): appended to whatever its size, never deleted.
  bool keep_whole = false;
};
Result<void> init(const std::filesystem::path& log_file, Level threshold, Outputs outputs);

// Detaches the file (tests, and the end of the process). Lines go to standard output only after.
void shutdown();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// The file lines are written to, or empty before init().
std::filesystem::path current_file();

}  // namespace kestrel::log

// The threshold is tested before the arguments are formatted, so lines below it cost nothing.
#define KLOG(level, target, ...)                                        \
  do {                                                                  \
    if (::kestrel::log::enabled(level)) {                               \
      ::kestrel::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
    }                                                                   \
  } while (false)

#define KLOG_ERROR(target, ...) KLOG(::kestrel::log::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::kestrel::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::kestrel::log::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::kestrel::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_TRACE(target, ...) KLOG(::kestrel::log::Level::Trace, target, __VA_ARGS__)
