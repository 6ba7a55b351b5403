// One ranged stream of a transfer: requests "bytes={offset}-{end}", writes every accepted chunk
// at its offset and reports its length, and on a broken body asks again for the rest from the
// offset reached. At most three attempts, counting failed sends, broken bodies and refused
// responses alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"
#include "net/http_client.h"
#include "download/storage.h"

namespace kestrel {

inline constexpr std::uint32_t kPartAttempts = 3;

// Checks a response to "Range: bytes={offset}-{end}" (end 0: open range) before any byte of it is
// written: a 206 whose Content-Range starts at `offset` and does not end past `end`, or a 200 when
// `offset` is 0 (a server that ignores Range sends the whole file, which belongs at 0). Returns
// how many body bytes may be written (the length of the announced range; no limit for a 200), or
// why the response is refused. An error page or a misplaced range never becomes file content.
Result<std::uint64_t> check_part_response(long status,
                                          const std::optional<std::string>& content_range,
                                          std::uint64_t offset, std::uint64_t end);

// Fails only when the file cannot be written or `byte_counts` has no receiver; a part that used
// its attempts without finishing returns success and leaves a gap for the checksum to find.
Result<void> download_part(const HttpClient& client, const std::string& url,
                           const HttpHeaders& extra_headers, std::uint64_t start, std::uint64_t end,
                           const std::shared_ptr<FileStorage>& file,
                           Sender<std::uint64_t> byte_counts);

}  // namespace kestrel
