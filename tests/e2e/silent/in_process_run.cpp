#include "in_process_run.h"

#include <cstdio>

#include "app/commands.h"
#include "app/services.h"
#include "app/silent.h"
#include "support/test_servers.h"

namespace kestrel::e2e {

namespace {

std::string read_all(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) {
    text.append(buffer, n);
  }
  return text;
}

}  // namespace

Settings in_process_settings() {
  Settings settings = product_settings();
  settings.feed_signing_keys.clear();
  settings.statistics_hosts.clear();
  settings.bug_report_host = "127.0.0.1:" + std::to_string(test::free_port());
  settings.retry_delays = {std::chrono::milliseconds(10)};
  return settings;
}

InProcessRun run_silent_in_process(const Settings& settings, const std::string& feed_url) {
  CliOptions options;
  options.silent = true;
  options.feed_url = feed_url;
  SilentHandle handle;
  ProductServices product(settings);
  Commands commands(handle, product.services(), resolve_start_up(options, settings));
  SilentOutput output;
  output.out = std::tmpfile();
  output.err = std::tmpfile();
  InProcessRun run;
  run.code = drive_installation(commands, handle, page_config(), output);
  run.out = read_all(output.out);
  run.err = read_all(output.err);
  std::fclose(output.out);
  std::fclose(output.err);
  return run;
}

}  // namespace kestrel::e2e
