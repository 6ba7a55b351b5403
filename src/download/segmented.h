// The transfer engine: creates the target file and fills it from one ranged stream per part of
// the plan, all running at once. It never judges whether the file is complete; the caller's
// checksum does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/channel.h"
#include "core/error.h"
#include "net/http_client.h"

namespace kestrel {

// Each written chunk's length goes to `byte_counts` (a bounded channel, so a slow reader slows
// the parts down); the channel closes when this call and all its parts have returned. Fails when
// the file cannot be created (no request is made) or a part ended abnormally; a part's own error
// (disk full, channel closed) stops that part only and is not reported here.
Result<void> download_file_concurrent(const HttpClient& client, std::string url,
                                      HttpHeaders extra_headers, std::filesystem::path path,
                                      std::uint64_t total_size, Sender<std::uint64_t> byte_counts);

}  // namespace kestrel
