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

inline ProgramRun run_feed_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KESTREL_FEED_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_without_proxies(argv);
}

}  // namespace kestrel::test
