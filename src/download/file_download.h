// Downloads one address into a directory: names the file after the address, probes the size,
// hands the bytes to the transfer engine and relays its progress. Content is not verified here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/run.h"
#include "download/checksum.h"
#include "download/part.h"
#include "download/progress.h"
#include "net/http_client.h"

namespace kestrel {

// The last segment of the address's path, still percent-encoded (non-ASCII bytes are encoded as
// a URL parser would), without query or fragment, lower-cased. Fails for an address that does not
// parse as an absolute http(s) URL, and for one whose path ends in "/" (there is no file name).
Result<std::string> get_file_name(std::string_view url);

// Size probe: a GET for "bytes=0-0" whose body is never read. Tried again as the retry policy's
// table says (a failed send, 408, 429 or 5xx after its jittered delay or the Retry-After the run
// can afford; any other status ends the probe), until three requests failed in a row with no
// other request to the host answered meanwhile (download/part.h: FailureStreak). Gives the complete
// length of a 206's Content-Range or a 2xx's Content-Length; none when the server does not say (no
// error: the file is then one open stream). Fails for a non-2xx status with kind http, for failed
// sends with the first transport cause, for a length over limits.max_size with kind size. Charged
// to the clock of `run`.
Result<std::optional<std::uint64_t>> probe_size(const HttpClient& client, const std::string& url,
                                                const HttpHeaders& extra_headers,
                                                const RunContext& run,
                                                const DownloadLimits& limits = {});

// Returns the path of the written file ({dir}/{get_file_name(url)}) once every byte of every
// part is in and its length is the announced one. Progress goes to the run's progress channel
// (RunContext::progress; none: nowhere) as (role, bytes
// received so far in this call), at most every 50 ms or MiB per part and always with the final
// count; bytes that an earlier attempt left for this call to go on with count as received at once.
// Otherwise fails with "download error" whose kind and detail keep the first specific cause
// (refused, timeout, disk_full, http, size...).
//
// A download of known size whose server names a validator (strong ETag or Last-Modified) keeps
// its state in "{file}.kestrel-part" (download/resume.h). A failure that a later attempt may cure
// (the retry policy says retry: network, timeout, proxy, HTTP 408/429/5xx) keeps the partial file
// and its control file, and the next call for the same address and size goes on from there,
// asking with If-Range; a server whose file changed answers 200 and the download starts again
// from zero once. Any other failure deletes both; success deletes the control file.
Result<std::string> download_file(std::string_view role, std::string_view url, std::string_view dir,
                                  const HttpClient& client, const HttpHeaders& extra_headers,
                                  const RunContext& run, const DownloadLimits& limits = {});

// A downloaded file and its checksum in the form `kind` called for, computed while the bytes
// came (download/stream_digest.h); none when it could not be (the caller hashes the file).
struct DownloadedFile {
  std::string path;
  std::optional<std::string> checksum;
};

// download_file, hashing the file as it is written.
Result<DownloadedFile> download_file_hashed(std::string_view role, std::string_view url,
                                            std::string_view dir, const HttpClient& client,
                                            const HttpHeaders& extra_headers, const RunContext& run,
                                            const DownloadLimits& limits, ChecksumKind kind);

}  // namespace kestrel
