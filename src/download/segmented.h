// The transfer engine: fills the target file from one ranged stream per part of the plan, all
// running at once; the first part runs on the caller's thread. A file is complete only when every
// part is.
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

// Where the parts of an interrupted download go on: one offset per part of the plan, and the
// validator sent as If-Range.
struct ResumePoint {
  std::vector<std::uint64_t> offsets;
  std::string if_range;
};

// Every written chunk is counted on `progress` (whose bounded channel slows the parts down when
// its reader falls behind) and, with a journal, recorded in the control file. Without `resume`
// the file is created or truncated; with it, the file is opened as it is and each part goes on
// from its offset. Succeeds only when every part wrote all its bytes; otherwise fails with the
// first part's cause (or the file's, when it cannot be opened, in which case no request is made).
// Every part's requests are charged to the clock of `run` and end once it is cancelled. With
// `digest`, every write is told to it (see download/stream_digest.h).
Result<void> download_file_concurrent(
    const HttpClient& client, const std::string& url, const HttpHeaders& extra_headers,
    const std::filesystem::path& path, std::uint64_t total_size, ProgressCounter& progress,
    const RunContext& run, const DownloadLimits& limits = {}, ResumeJournal* journal = nullptr,
    const ResumePoint* resume = nullptr, StreamDigest* digest = nullptr);

}  // namespace kestrel
