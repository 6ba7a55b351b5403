/*
 * Packs a release archive's content into a chunk stream with an index, and later proves that the
 * pair still belongs to the archive. Writing and checking share one unpacking step, so both see
 * the same choice of top-level entries. The check goes from cheap to costly: index hash, sizes,
 * every stored chunk, and last a fresh unpacking compared by chunk id. The update size is worked
 * out from two indexes alone, without touching a stream.
 */
#include "chunked_form.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "install/archive.h"
#include "stream/chunk_codec.h"
#include "stream/pack.h"
#include "stream/plan.h"
#include "system/disk.h"
#include "system/owned_files.h"

namespace kestrel::feed_tool {
namespace fs = std::filesystem;
namespace {

// The archive unpacked into a scratch folder, removed again when this goes.
struct Unpacked {
  StagingDir scratch;
  // Names relative to the scratch folder, so they are of use only while this object lives.
  std::vector<std::string> entries;
};

// Asked only about top-level names; the same names deeper inside an entry are not filtered here.
bool is_mac_metadata(const std::string& name) {
  return name == "__MACOSX" || name == ".DS_Store";
}

Result<Unpacked> unpack(const fs::path& archive, ArchiveRole role) {
  Unpacked out;
  // Stored in the result before extraction, so that a failure further down also removes the
  // folder.
  out.scratch = KESTREL_TRY(make_staging_dir(fs::temp_directory_path(), "kestrel-feed-chunks-"));
  KESTREL_TRY(
      extract_archive(default_archive_tool(), archive.string(), out.scratch.path().string()));
  for (const std::string& name : KESTREL_TRY(top_level_entries(out.scratch.path()))) {
    // From "X.app" and "notes.txt" an application takes only "X.app", a component both. The
    // staging lock's name is kept out of a component's stream.
    const bool wanted = role == ArchiveRole::application
                            ? name.ends_with(".app")
                            : !is_mac_metadata(name) && name != kStagingLock;
    if (wanted) {
      out.entries.push_back(name);
    }
  }
  // Also reached when the archive has entries but the role wants none of them, such as an
  // application archive without an ".app".
  if (out.entries.empty()) {
    return fail("The archive holds nothing to install", ErrorKind::archive, archive.string());
  }
  return out;
}

// Only the last extension goes: "x-1.2.zip" gives "x-1.2.kstream". A name without a dot is kept
// whole, because substr then takes everything.
fs::path beside(const fs::path& archive, std::string_view extension) {
  const std::string name = archive.filename().string();
  return archive.parent_path() / (name.substr(0, name.rfind('.')) + std::string(extension));
}

// Loads the whole file into memory. An empty file is not an error here; the callers' size check or
// parser has to judge it.
Result<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail("The release's chunked form could not be read", ErrorKind::archive,
                "cannot open " + path.string());
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::unexpected<Error> mismatch(const fs::path& archive, std::string what) {
  return fail("The chunked form does not match its archive", ErrorKind::archive,
              archive.filename().string() + ": " + std::move(what) +
                  " (make the chunked form again with make --chunked)");
}

}  // namespace

Result<ChunkedFiles> write_chunked_form(const fs::path& archive, ArchiveRole role, int level) {
  const Unpacked unpacked = KESTREL_TRY(unpack(archive, role));
  const fs::path stream_path = beside(archive, ".kstream");
  const fs::path index_path = beside(archive, ".kindex");
  // hardware_concurrency may return 0 when the count is unknown, and packing needs at least one
  // thread.
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  const PackedStream packed = KESTREL_TRY(
      pack_stream(unpacked.scratch.path(), unpacked.entries, stream_path, level, threads));
  // Serialised once, so that the bytes written and the size and hash reported come from the same
  // buffer.
  const std::vector<std::uint8_t> index = serialize_index(packed.index);
  // Renamed into place like the feed that names it: a link at its name is replaced, not followed.
  if (auto written = write_file_atomically(
          index_path, std::string_view(reinterpret_cast<const char*>(index.data()), index.size()));
      !written) {
    return fail("The chunk index could not be written", written.error().kind,
                written.error().detail);
  }
  ChunkedFiles files;
  files.stream_file = stream_path.filename().string();
  files.index_file = index_path.filename().string();
  // The index's names are easy to mix up: packed_size is the compressed file, stream_size the
  // content before compression.
  files.stream_size = packed.index.packed_size;
  files.index_size = index.size();
  files.content_size = packed.index.stream_size;
  files.content_sha256 = to_hex(packed.stream_hash);
  files.index_sha256 = to_hex(sha256_of(index));
  files.chunks = packed.index.chunks.size();
  return files;
}

Result<StreamIndex> read_index_file(const fs::path& path) {
  const auto bytes = KESTREL_TRY(read_bytes(path));
  return parse_index(bytes);
}

Result<void> check_chunked_form(const fs::path& archive, ArchiveRole role,
                                const ChunkedFiles& expected) {
  // Joining with an absolute path yields that path alone, so an absolute name in `expected` is not
  // looked for beside the archive.
  const fs::path index_path = archive.parent_path() / expected.index_file;
  const auto index_bytes = KESTREL_TRY(read_bytes(index_path));
  // Compared before parsing, so a stale or damaged index is reported as a mismatch rather than as
  // a parse error.
  if (index_bytes.size() != expected.index_size ||
      to_hex(sha256_of(index_bytes)) != expected.index_sha256) {
    return mismatch(archive, expected.index_file + " is not the index the feed names");
  }
  const StreamIndex index = KESTREL_TRY(parse_index(index_bytes));
  const auto stream = KESTREL_TRY(read_bytes(archive.parent_path() / expected.stream_file));
  // File, index and feed must all agree on the packed size: 900 bytes on disk and in the index
  // still fail if the feed says 950.
  if (stream.size() != index.packed_size || index.packed_size != expected.stream_size ||
      index.stream_size != expected.content_size) {
    return mismatch(archive, expected.stream_file + " does not have the size its index names");
  }
  // Every chunk opens and the whole stream hashes as the feed says...
  Sha256Builder whole;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const ChunkRecord& chunk = index.chunks[i];
    auto opened =
        open_chunk(chunk, i, std::span(stream).subspan(chunk.packed_offset, chunk.packed_size));
    if (!opened) {
      return mismatch(archive, opened.error().detail);
    }
    // The hash covers the uncompressed chunks joined together, so they must be added in index
    // order.
    whole.update(*opened);
  }
  if (to_hex(whole.finish()) != expected.content_sha256) {
    return mismatch(archive, "the stream's content hash is not the feed's");
  }
  // ...and it is what the archive holds today, chunk for chunk.
  const Unpacked unpacked = KESTREL_TRY(unpack(archive, role));
  // Counts the chunks matched so far and is also the zero-based position of the one expected next.
  std::size_t next = 0;
  auto scanned =
      scan_chunks(unpacked.scratch.path(), unpacked.entries,
                  [&](const Sha256& id, std::span<const std::uint8_t>) -> Result<void> {
                    // The bound is tested first, because an archive that has grown yields more
                    // chunks than the index can be asked for.
                    if (next >= index.chunks.size() || index.chunks[next].id != id) {
                      return fail("differs", ErrorKind::archive,
                                  fmt::format("chunk {} differs from the archive", next));
                    }
                    ++next;
                    return {};
                  });
  if (!scanned) {
    return mismatch(archive, scanned.error().detail);
  }
  // Catches an archive that has shrunk, where every chunk seen did match: 7 matches against an
  // index of 10 end here.
  if (next != index.chunks.size()) {
    return mismatch(
        archive, fmt::format("the archive ends after chunk {} of {}", next, index.chunks.size()));
  }
  return {};
}

std::uint64_t update_bytes(const StreamIndex& previous, const StreamIndex& next) {
  std::set<Sha256> held;
  for (const ChunkRecord& chunk : previous.chunks) {
    held.insert(chunk.id);
  }
  std::vector<bool> needed(next.chunks.size());
  for (std::size_t i = 0; i < needed.size(); ++i) {
    // Only the id counts, not the position: with A, B, C held, a next release of C, A, D needs
    // just D.
    needed[i] = held.count(next.chunks[i].id) == 0;
  }
  std::uint64_t bytes = 0;
  for (const FetchRange& range : plan_ranges(next, needed)) {
    // The end is exclusive. A merged range includes the held chunks in its gap, so two needed
    // chunks of 100 bytes around a held one of 10 count as 210 when merged.
    bytes += range.end - range.begin;
  }
  return bytes;
}

}  // namespace kestrel::feed_tool
