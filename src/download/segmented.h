// The transfer engine: fills the target file from one ranged stream per part, all running at
// once, each on a thread of its own while the caller's thread watches them. Parts start from the
// part plan (or where an earlier run stopped) and more are added while the file downloads where
// the host's connections show that they pay, or take over what a finished file leaves (see
// download/host_connections.h). A file is complete only when every part is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "download/part.h"
#include "download/progress.h"
#include "download/resume.h"
#include "download/stream_digest.h"
#include "net/http_client.h"

namespace kestrel {

// Where the parts of an interrupted download go on: its parts (ranges tiling the file in order,
// each with the offset reached), and the validator sent as If-Range.
struct ResumePoint {
  std::vector<ResumePart> parts;
  std::string if_range;
};

// How many connections one transfer used: the most parts that ran at once, and all it ran.
struct TransferReport {
  std::size_t most_parts = 0;
  std::size_t parts = 0;
};

// Every written chunk is counted on `progress` (whose bounded channel slows the parts down when
// its reader falls behind) and, with a journal, recorded in the control file, split parts too.
// Without `resume` the file is created or truncated and cut as plan_parts says; with it, the file
// is opened as it is and each unfinished part goes on from its offset. Succeeds only when every
// part wrote all its bytes; otherwise fails with the first part's cause (or the file's, when it
// cannot be opened, in which case no request is made). Every part's requests are charged to the
// clock of `run` and end once it is cancelled; the run's other transfers to the same host share
// the connection rule with this one (limits.connections tunes it). With `digest`, every write is
// told to it (see download/stream_digest.h). Logs "download {url} ({size} bytes) over {n}
// connections" at the end, n the most parts at once, and fills `report` when given.
Result<void> download_file_concurrent(
    const HttpClient& client, const std::string& url, const HttpHeaders& extra_headers,
    const std::filesystem::path& path, std::uint64_t total_size, ProgressCounter& progress,
    const RunContext& run, const DownloadLimits& limits = {}, ResumeJournal* journal = nullptr,
    const ResumePoint* resume = nullptr, StreamDigest* digest = nullptr,
    TransferReport* report = nullptr);

}  // namespace kestrel
