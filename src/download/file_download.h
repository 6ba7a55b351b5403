// Downloads one address into a directory: names the file after the address, probes the size,
// hands the bytes to the transfer engine and relays its progress. Content is not verified here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"
#include "download/progress.h"

namespace kestrel {

// The last segment of the address's path, still percent-encoded (non-ASCII bytes are encoded as
// a URL parser would), without query or fragment, lower-cased. Fails for an address that does not
// parse as an absolute http(s) URL, and for one whose path ends in "/" (there is no file name).
Result<std::string> get_file_name(std::string_view url);

// Size probe: a GET whose body is never read. Up to three sends; the first response ends the
// probe. A 2xx gives its Content-Length (0 when absent or not a number), anything else -1, as do
// three failed sends.
std::int64_t probe_total_size(const HttpClient& client, const std::string& url,
                              const HttpHeaders& extra_headers);

// Returns the path of the written file ({dir}/{get_file_name(url)}), which may be short when
// parts gave up: the caller's checksum decides. Every chunk written sends (role, bytes received
// so far in this call) on `progress`. Fails with "download error" when the probe finds no size or
// no file was written, with the progress channel's error when its receiver is gone, and with the
// engine's error when it ended abnormally.
Result<std::string> download_file(std::string_view role, std::string_view url, std::string_view dir,
                                  const HttpClient& client, const HttpHeaders& extra_headers,
                                  ProgressSender progress);

}  // namespace kestrel
