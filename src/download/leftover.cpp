/*
 * Deletes through remove_owned and absorbs its error, so callers carry on either way.
 */
#include "download/leftover.h"

#include "core/log.h"
#include "system/owned_files.h"

namespace kestrel {

void remove_leftover(const std::filesystem::path& path, const std::filesystem::path& owned_root) {
  auto removed = remove_owned(path, owned_root);
  if (!removed) {
    const Error& e = removed.error();
    // An empty detail is replaced by the text, which then appears twice.
    KLOG_WARN("kestrel::download", "{}, left in place: {}", e.text(),
              e.detail.empty() ? e.text() : e.detail);
  }
}

}  // namespace kestrel
