// The transfer engine: creates the target file and fills it from one ranged stream per part of
// the plan, all running at once. A file is complete only when every part is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "download/part.h"
#include "net/http_client.h"

namespace kestrel {

// Each written chunk's length goes to `byte_counts` (a bounded channel, so a slow reader slows
// the parts down); the channel closes when this call and all its parts have returned. Succeeds
// only when every part wrote all its bytes; otherwise fails with the first part's cause (or the
// file's, when it cannot be created, in which case no request is made).
Result<void> download_file_concurrent(const HttpClient& client, std::string url,
                                      HttpHeaders extra_headers, std::filesystem::path path,
                                      std::uint64_t total_size, Sender<std::uint64_t> byte_counts,
                                      const DownloadLimits& limits = {},
                                      StallClock* stall = nullptr);

}  // namespace kestrel
