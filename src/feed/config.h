// The feed document ("latest-mac.yml"): which version the installer installs and which files make
// it up. Reading is strict: every field is required, a key repeated in one mapping is an error at
// any depth, "size" must be an unsigned integer, and keys the records do not name are ignored.
// Errors name the key and the line. Outside input is bounded before any tree is built: the text
// size, the nesting depth and the number of nodes that YAML aliases expand to are limited, and an
// alias that refers to its own node is refused.
//
// Completion turns the file addresses into absolute addresses (online) or local paths (offline)
// and appends the synthetic "installer" component built from the first "files" entry, so a
// completed Config always ends with exactly one component of role "installer".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/settings.h"

namespace kestrel {

// The chunked form of a file ("chunked:" under its feed entry): its content as one canonical
// stream of independently compressed chunks, and the index that vouches for every chunk. An
// installer that does not know `format` uses the whole archive instead.
struct ChunkedForm {
  std::uint32_t format = 0;
  std::string stream_url;          // "stream": the compressed chunks, back to back
  std::uint64_t stream_size = 0;   // "streamSize"
  std::uint64_t content_size = 0;  // "contentSize": the uncompressed stream
  std::string content_sha256;      // "contentSha256": of the uncompressed stream, hex
  std::string index_url;           // "index"
  std::uint64_t index_size = 0;    // "indexSize"
  std::string index_sha256;        // "indexSha256": of the index file, hex
  bool operator==(const ChunkedForm&) const = default;
};

// The stream format this installer reads.
inline constexpr std::uint32_t kChunkedFormat = 1;

struct FileEntry {
  std::string url;
  std::string sha512;  // Base64, 88 characters
  std::uint64_t size = 0;
  std::optional<ChunkedForm> chunked;

  bool operator==(const FileEntry&) const = default;
};

struct Component {
  std::string role;
  std::string version;
  std::string url;
  std::string md5;  // 32 hex digits: MD5; other non-empty: Base64 SHA-512; empty: not verified
  std::uint64_t size = 0;
  std::optional<ChunkedForm> chunked;

  bool operator==(const Component&) const = default;
};

struct Config {
  std::string version;
  std::vector<FileEntry> files;
  std::vector<Component> componments;

  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kInstallerRole = "installer";
// The folder the downloads go to, beside the components' own folders: no component may take it.
inline constexpr std::string_view kInstallerCacheRole = "installer-cache";
// Limits for outside input; a real feed is a few kilobytes with a few dozen nodes.
inline constexpr std::size_t kMaxFeedBytes = std::size_t{8} * 1024 * 1024;
inline constexpr std::size_t kMaxFeedNodes = 100000;  // counting what aliases expand to
inline constexpr std::size_t kMaxFeedDepth = 64;
inline constexpr std::size_t kMaxFeedComponents = 256;

// A document that is not a valid download list fails with kind feed, the reason as its text and
// as its cause; completion and the offline reading add the document's address or path to the
// cause. Failures to obtain the document keep their own kinds (network, permission, signature).
//
// Reads the document into a Config, without completion. Beyond the shape, a feed is refused when it
// lists more than kMaxFeedComponents components, repeats a role, gives a component the role
// "installer" or "installer-cache", or leaves a url, md5 or sha512 null. A 32-digit hexadecimal md5
// is lower-cased.
Result<Config> read_config(std::string_view yaml_text);

// Completion of a fetched document: reads `text`, resolves the addresses against `feed_url` (or,
// when that is not an absolute address, `fallback_url`, or a placeholder on a host that never
// resolves) and appends the installer component. Every completed address must be http or https and
// differ from the others; with `require_checksums` (a signed feed) every component, the installer
// included, must carry a checksum. Logs
// "parse {feed_url} finish, verison {version}, component count {n}" (the address without userinfo).
Result<Config> complete_fetched_config(std::string_view text, std::string_view feed_url,
                                       std::string_view fallback_url,
                                       bool require_checksums = false);

// Offline: reads the document at `path` and replaces every address by the file of the same name
// in the document's directory. An address without a final file name is an error. With signing keys
// in `settings`, the file is accepted only with a valid signature in the file beside it
// ({path}.sig), checked on the bytes as read, and every component must carry a checksum.
Result<Config> parse_yml_from_file(const std::filesystem::path& path, const Settings& settings);

// The first component whose role equals `role` byte for byte, or null.
const Component* find_component(const Config& config, std::string_view role);

// The serialized form, keys in document order: {"version", "files", "componments"}.
nlohmann::ordered_json to_json(const Config& config);

}  // namespace kestrel
