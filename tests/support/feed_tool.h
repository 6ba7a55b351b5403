// Runs the release engineers' tool, kestrel-feed, the way they run it: the built binary with the
// given words, to its end, the developer's proxy variables cleared. A test target that includes
// this defines KESTREL_FEED_TOOL as the binary's path (and depends on the kestrel-feed target).
#pragma once

#include <string>
#include <vector>

#include "support/test_servers.h"

#ifndef KESTREL_FEED_TOOL
#error "define KESTREL_FEED_TOOL as the path of the kestrel-feed binary for this test target"
#endif

namespace kestrel::test {

// The tool keeps its log under $XDG_STATE_HOME: each test process gives it a folder of its own,
// so no test writes into the home of whoever runs the tests.
inline const fs::path& feed_tool_state_dir() {
  static const TempDir dir("kestrel-feed-state");
  return dir.path();
}

// The argv that runs the tool with `args` and that state folder.
inline std::vector<std::string> feed_tool_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "XDG_STATE_HOME=" + feed_tool_state_dir().string(),
                                KESTREL_FEED_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline ProgramRun run_feed_tool(const std::vector<std::string>& args) {
  return run_without_proxies(feed_tool_argv(args));
}

}  // namespace kestrel::test
