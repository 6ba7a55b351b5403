#include "download/progress.h"

namespace kestrel {

Result<void> relay_progress(Receiver<std::uint64_t> byte_counts, const std::string& role,
                            ProgressSender& progress) {
  std::uint64_t received = 0;
  while (auto n = byte_counts.receive()) {
    received += *n;
    if (!progress.send({role, received})) {
      return fail("progress channel closed: the receiver is gone");
    }
  }
  return {};
}

}  // namespace kestrel
