// Runs one command with administrator rights after the system's graphical password prompt.
//
// The command and each argument are kept as separate words all the way down: on macOS each is
// written into the AppleScript as a string literal and passed through `quoted form of`, so the
// administrator shell sees it as one word whatever it contains; on Linux `pkexec` receives them
// as its own argv. Callers pass plain paths; they must not pre-quote them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "system/process.h"

namespace kestrel {

// {"osascript", "-e", "do shell script (quoted form of \"rm\") & \" \" & (quoted form of
// \"-rf\") ... with administrator privileges"}.
std::vector<std::string> osascript_privileged_argv(std::string_view command,
                                                   std::span<const std::string> arguments);

// {"pkexec", command, arguments...}.
std::vector<std::string> pkexec_privileged_argv(std::string_view command,
                                                std::span<const std::string> arguments);

// Logs "sudo command : {argv as text}" at info (target "kestrel::util"), runs the platform's
// privileged argv with `runner` and waits. The shipped installer passes system_process_runner();
// tests pass a fake, as the real prompt needs a desktop session. Success: its standard output.
// Failure: "Failed to execute command: {reason}" when it could not be started, otherwise its
// standard error (a cancelled prompt included). Output that is not valid UTF-8 gets U+FFFD. Errors
// are not logged here.
Result<std::string> execute_command_with_gui_sudo(ProcessRunner& runner, std::string_view command,
                                                  std::vector<std::string> arguments);

}  // namespace kestrel
