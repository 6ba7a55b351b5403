#include "system/privileged.h"

#include "core/escape.h"
#include "core/log.h"
#include "system/platform.h"

namespace kestrel {

std::vector<std::string> osascript_privileged_argv(std::string_view command,
                                                   std::span<const std::string> arguments) {
  // Each word reaches the administrator shell through `quoted form of`, which single-quotes it
  // for sh, so nothing in a path can end the word or start shell syntax.
  std::string script =
      "do shell script (quoted form of " + applescript_string_literal(command) + ")";
  for (const std::string& arg : arguments) {
    script += " & \" \" & (quoted form of " + applescript_string_literal(arg) + ")";
  }
  script += " with administrator privileges";
  return {"osascript", "-e", std::move(script)};
}

std::vector<std::string> pkexec_privileged_argv(std::string_view command,
                                                std::span<const std::string> arguments) {
  std::vector<std::string> argv{"pkexec", std::string(command)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

Result<std::string> execute_command_with_gui_sudo(ProcessRunner& runner, std::string_view command,
                                                  std::vector<std::string> arguments) {
  const std::vector<std::string> argv = platform::privileged_argv(command, arguments);
  KLOG_INFO("kestrel::util", "sudo command : {}", render_argv(argv));
  auto ran = runner.run(argv, {});
  if (!ran) {
    return fail("Failed to execute command: " + ran.error().text());
  }
  const ProcessOutput& out = *ran;
  if (out.success()) {
    return utf8_lossy(out.out);
  }
  std::string err = utf8_lossy(out.err);
  if (err.empty()) {
    // Without this a failure would reach the caller as an empty text.
    err = out.term_signal != 0 ? "command ended by signal " + std::to_string(out.term_signal)
                               : "command exited with code " + std::to_string(out.exit_code);
  }
  return fail(std::move(err));
}

}  // namespace kestrel
