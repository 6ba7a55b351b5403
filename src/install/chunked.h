// A file of the feed installed from its chunked form: the index fetched and checked against the
// feed, the chunks the machine already holds taken from seeds on disk, the rest fetched in
// ranges, and only verified bytes fed to the archive tool, which unpacks the stream (a tar on its
// standard input) into the staging folder while later chunks are still arriving. The commit is
// the journal's, as for a whole archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/run.h"
#include "feed/config.h"
#include "install/archive.h"
#include "net/http_client.h"
#include "stream/deliver.h"
#include "stream/index.h"

namespace kestrel {

inline constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{64} * 1024 * 1024;

// The index a chunked form names, fetched (at most its declared size) and checked against the
// feed's size and hash, then against the form's own sizes. Fails with kind checksum for an index
// that does not match, else with the fetch's failure.
Result<StreamIndex> fetch_stream_index(const HttpClient& client, const ChunkedForm& form,
                                       const RunContext* run);

struct ChunkedInstall {
  const ChunkedForm* form = nullptr;
  const StreamIndex* index = nullptr;
  std::string alternate_stream_url;  // the stream on the alternate host; empty: none
  std::filesystem::path local_dir;   // the resumable local copy in the cache (a folder)
  std::vector<Seed> seeds;
  const HttpClient* client = nullptr;
  const RunContext* run = nullptr;
  std::function<void(std::uint64_t delivered)> progress;
  std::function<void(std::uint64_t bytes)> found_on_disk;  // StreamJob::found_on_disk
};

// Unpacks the chunked form into `into` (an empty folder of a staging folder). The links the tool
// created are checked as for a whole archive (check_new_links). Fails with the delivery's failure
// (kind checksum naming the file and the offset for damaged bytes), the tool's, or the links'.
Result<StreamReport> unpack_chunked(const ArchiveTool& tool, const ChunkedInstall& install,
                                    const std::filesystem::path& into);

// Whether a failure of the chunked form leaves the whole archive worth a try: the form is
// missing or refused by the server before anything was unpacked. A damaged chunk, a full disk or
// a cancel is the run's failure, not the form's.
bool whole_archive_may_serve(const Error& failure);

}  // namespace kestrel
