// Progress of one download: the engine's per-chunk byte counts are summed and relayed as
// (role, bytes received so far) messages on the run's progress channel.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/channel.h"
#include "core/error.h"

namespace kestrel {

using ProgressMessage = std::pair<std::string, std::uint64_t>;
using ProgressSender = Sender<ProgressMessage>;

// Forwards until every sender of `byte_counts` is gone. Fails when `progress` has no receiver
// any more; `byte_counts` is taken over and closed on return either way, so writers waiting on
// a full channel are released and stop.
Result<void> relay_progress(Receiver<std::uint64_t> byte_counts, const std::string& role,
                            ProgressSender& progress);

}  // namespace kestrel
