#include "feed/config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "core/log.h"
#include "core/utf8.h"
#include "feed/signature.h"
#include "feed/text.h"
#include "net/url.h"
#include "system/owned_files.h"

namespace kestrel {
namespace {

// A small document tree built from the parser's events, so that duplicate keys, aliases and depth
// are checked before anything is read from it. Aliases share the node they refer to.
struct YNode {
  enum class Kind { Null, Scalar, Sequence, Mapping } kind = Kind::Null;
  YAML::Mark mark;
  std::string value;
  bool plain = false;  // a plain (unquoted, untagged) scalar
  std::vector<std::shared_ptr<const YNode>> items;
  // Kept in document order and without repeats, because TreeBuilder refuses a key it has already
  // seen; field() can therefore take the first match.
  std::vector<std::pair<std::string, std::shared_ptr<const YNode>>> entries;
  // The initial 1 is the node itself: a list of three scalars weighs 4, and a mapping with one key
  // and a scalar value weighs 3, since keys count too.
  std::size_t weight = 1;  // nodes under this one, counting alias expansions
};
using NodePtr = std::shared_ptr<const YNode>;

// Thrown only inside this file and caught in read_config: the parser calls TreeBuilder back
// through void handlers (and throws its own errors), so a throw is the one way to stop it mid-way.
struct ReadError {
  std::string text;
};

std::string where(const YAML::Mark& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// A document that is not a valid download list. The reason is the cause as well as the text, so
// it survives the run's own display text ("Failed to parse yml") on the way to the user.
std::unexpected<Error> invalid_feed(const std::string& why) {
  return fail(why, ErrorKind::feed, why);
}

// A step of completion that failed on the document's content (an address that does not resolve)
// fails as such; a signature failure keeps its own kind.
template <class T>
Result<T> as_feed_content(Result<T> result) {
  if (!result && result.error().kind == ErrorKind::internal) {
    return invalid_feed(result.error().text());
  }
  return result;
}

class TreeBuilder : public YAML::EventHandler {
 public:
  NodePtr root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = std::make_shared<YNode>();
    n->mark = mark;
    finish(n, anchor);
  }

  // An anchor is recorded only when its node is complete, so in "&a [*a]" the alias finds nothing
  // and is refused. This keeps the tree free of cycles, which shared pointers would never release.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw ReadError{"YAML alias at " + where(mark) + " refers to its own node"};
    }
    // The whole weight of the shared node is charged although nothing is copied: ten aliases to a
    // list of weight 10 add 100. Nested aliases thus reach the limit through the size they would
    // expand to, not the few bytes they take in the text.
    add_weight(it->second->weight, mark);
    deliver(it->second, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The parser can hand back bytes that are not UTF-8 from text that is (it splits some line
    // breaks), and every value is later shown, logged or written as JSON.
    if (!is_valid_utf8(value)) {
      throw ReadError{"a value at " + where(mark) + " is not valid UTF-8 text"};
    }
    auto n = std::make_shared<YNode>();
    n->kind = YNode::Kind::Scalar;
    n->mark = mark;
    n->value = value;
    n->plain = tag == "?";
    finish(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YNode::Kind::Sequence, mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YNode::Kind::Mapping, mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    std::shared_ptr<YNode> node;
    // Zero means that the node has no anchor.
    YAML::anchor_t anchor = 0;
    std::optional<std::string> key;  // mappings: the key waiting for its value
    // Holds each key from the moment it is read, so a repeat is found without searching the
    // entries.
    std::set<std::string, std::less<>> keys;
  };

  void add_weight(std::size_t w, const YAML::Mark& mark) {
    total_ += w;
    // Exactly kMaxFeedNodes is still accepted. An alias never weighs more than what has already
    // been counted, so one step can at most double the total before this check stops it.
    if (total_ > kMaxFeedNodes) {
      throw ReadError{"feed document expands to more than " + std::to_string(kMaxFeedNodes) +
                      " YAML nodes (through aliases near " + where(mark) + ")"};
    }
  }

  void open(YNode::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    // Inside a mapping with no key waiting, the next node would be the key. A collection there is
    // refused as it opens, before its contents are read.
    if (!frames_.empty() && frames_.back().node->kind == YNode::Kind::Mapping &&
        !frames_.back().key) {
      throw ReadError{"a mapping key at " + where(mark) + " is not plain text"};
    }
    // Tested before the push, so at most kMaxFeedDepth collections are open at once. Scalars open
    // no frame and do not count.
    if (frames_.size() >= kMaxFeedDepth) {
      throw ReadError{"feed document nests deeper than " + std::to_string(kMaxFeedDepth) +
                      " levels at " + where(mark)};
    }
    // Charges the collection itself; its children are charged as they arrive, so close() must not
    // add anything.
    add_weight(1, mark);
    auto n = std::make_shared<YNode>();
    n->kind = kind;
    n->mark = mark;
    frames_.push_back(Frame{n, anchor, std::nullopt, {}});
  }

  void close() {
    // The frame leaves the stack before deliver() runs, so that the back of the stack is the
    // parent and not the collection being closed.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.node->kind == YNode::Kind::Mapping && f.key) {
      throw ReadError{"mapping at " + where(f.node->mark) + " ends after a key without value"};
    }
    // Only here is the weight final, and OnAlias charges that weight. Recording the anchor in
    // open() would also let a node refer to itself.
    if (f.anchor)
      anchors_[f.anchor] = f.node;
    deliver(f.node, f.node->mark);
  }

  void finish(const std::shared_ptr<YNode>& n, YAML::anchor_t anchor) {
    add_weight(1, n->mark);
    if (anchor)
      anchors_[anchor] = n;
    deliver(n, n->mark);
  }

  // In a mapping the calls alternate between key and value. For "a: 1" the first call stores "a"
  // as the waiting key, and the second adds the pair and clears the key.
  void deliver(const NodePtr& n, const YAML::Mark& mark) {
    if (frames_.empty()) {
      root = n;
      return;
    }
    Frame& parent = frames_.back();
    parent.node->weight += n->weight;
    if (parent.node->kind == YNode::Kind::Sequence) {
      parent.node->items.push_back(n);
      return;
    }
    if (!parent.key) {
      // open() has already refused collections written out as keys; what still arrives here is an
      // alias to one, which opens no frame.
      if (n->kind == YNode::Kind::Sequence || n->kind == YNode::Kind::Mapping) {
        throw ReadError{"a mapping key at " + where(mark) + " is not plain text"};
      }
      // Keys are compared by their text alone, so 1 and "1" are the same key, and a null key
      // equals an empty one.
      if (parent.keys.contains(n->value)) {
        throw ReadError{"duplicate key \"" + n->value + "\" at " + where(mark)};
      }
      parent.keys.insert(n->value);
      parent.key = n->value;
      return;
    }
    // Moving the text out leaves the optional set, so the reset is needed: without it the next key
    // would be taken for another value.
    parent.node->entries.emplace_back(std::move(*parent.key), n);
    parent.key.reset();
  }

  std::vector<Frame> frames_;
  std::map<YAML::anchor_t, NodePtr> anchors_;
  std::size_t total_ = 0;
};

NodePtr parse_tree(std::string_view text) {
  // Checked before the text is copied into the stream and parsed.
  if (text.size() > kMaxFeedBytes) {
    throw ReadError{"feed document is larger than " + std::to_string(kMaxFeedBytes) + " bytes"};
  }
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  TreeBuilder builder;
  try {
    if (!parser.HandleNextDocument(builder))
      throw ReadError{"feed document is empty"};
    // A separate builder takes what follows, so a second document cannot overwrite the first one's
    // root before it is refused.
    TreeBuilder second;
    if (parser.HandleNextDocument(second)) {
      throw ReadError{"feed document holds more than one YAML document"};
    }
  } catch (const YAML::Exception& e) {
    // ReadError does not derive from YAML::Exception, so the messages thrown above and by
    // TreeBuilder pass this handler unchanged.
    throw ReadError{"invalid YAML at " + where(e.mark) + ": " + e.msg};
  }
  if (!builder.root)
    throw ReadError{"feed document is empty"};
  return builder.root;
}

// The words complete the phrase "must be ..., found ..." in the error messages.
const char* kind_name(YNode::Kind k) {
  switch (k) {
    case YNode::Kind::Null:
      return "nothing";
    case YNode::Kind::Scalar:
      return "text";
    case YNode::Kind::Sequence:
      return "a list";
    case YNode::Kind::Mapping:
      return "a mapping";
  }
  return "?";
}

// A key written without a value is found and yields a Null node; only an absent key throws. Keys
// that no reader asks for are ignored. The reference points into the tree and lives only as long
// as its root.
const YNode& field(const YNode& map, std::string_view key) {
  for (const auto& [k, v] : map.entries) {
    if (k == key)
      return *v;
  }
  throw ReadError{"missing field \"" + std::string(key) + "\" in the mapping at " +
                  where(map.mark)};
}

// Takes the scalar's text as written, quoted or not, so a version 1.10 stays "1.10" and is never
// rounded as a number. A null reads as empty text; where that must not happen, required_text_field
// is used.
std::string text_field(const YNode& map, std::string_view key) {
  const YNode& n = field(map, key);
  if (n.kind == YNode::Kind::Null)
    return "";
  if (n.kind != YNode::Kind::Scalar) {
    throw ReadError{"field \"" + std::string(key) + "\" at " + where(n.mark) +
                    " must be text, found " + kind_name(n.kind)};
  }
  return n.value;
}

// A checksum or an address must be written out: a YAML null ("~", "null", nothing) reading as the
// empty text would silently turn verification off or name no file.
std::string required_text_field(const YNode& map, std::string_view key) {
  const YNode& n = field(map, key);
  // Only null is refused here. A quoted empty text passes, and check_urls and check_completed
  // decide later whether it is acceptable.
  if (n.kind == YNode::Kind::Null) {
    throw ReadError{"field \"" + std::string(key) + "\" at " + where(n.mark) +
                    " must be text, found nothing (null)"};
  }
  return text_field(map, key);
}

// Hexadecimal MD5 is compared as lower-case text further on; publishers also write it in capitals.
std::string normalized_checksum(std::string checksum) {
  // Only text of exactly 32 hexadecimal digits is changed. A Base64 checksum is case-sensitive, so
  // lowering its letters would turn it into a different digest.
  const bool hex =
      checksum.size() == 32 && std::all_of(checksum.begin(), checksum.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      });
  if (hex) {
    std::transform(checksum.begin(), checksum.end(), checksum.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
  }
  return checksum;
}

std::uint64_t size_field(const YNode& map, std::string_view key = "size") {
  const YNode& n = field(map, key);
  const std::string shown =
      n.kind == YNode::Kind::Scalar ? "\"" + n.value + "\"" : kind_name(n.kind);
  auto bad = [&] {
    return ReadError{"field \"" + std::string(key) + "\" at " + where(n.mark) +
                     " must be an unsigned integer, found " + shown};
  };
  if (n.kind != YNode::Kind::Scalar || !n.plain)
    throw bad();
  std::string_view digits = n.value;
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (digits.empty())
    throw bad();
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    throw bad();
  return value;
}

// Hands back the node it was given, so a caller can check and bind it in one expression; `what`
// names the place in the message.
const YNode& mapping(const YNode& n, const std::string& what) {
  if (n.kind != YNode::Kind::Mapping) {
    throw ReadError{what + " at " + where(n.mark) + " must be a mapping, found " +
                    kind_name(n.kind)};
  }
  return n;
}

// An empty list written as "[]" passes, but a key with nothing behind it is a null and is refused.
const YNode& list_field(const YNode& map, std::string_view key) {
  const YNode& n = field(map, key);
  if (n.kind != YNode::Kind::Sequence) {
    throw ReadError{"field \"" + std::string(key) + "\" at " + where(n.mark) +
                    " must be a list, found " + kind_name(n.kind)};
  }
  return n;
}

const YNode* optional_field(const YNode& map, std::string_view key) {
  for (const auto& [k, v] : map.entries) {
    if (k == key)
      return v.get();
  }
  return nullptr;
}

std::string sha256_hex_field(const YNode& map, std::string_view key) {
  std::string value = required_text_field(map, key);
  const bool hex = value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) {
    throw ReadError{"field \"" + std::string(key) + "\" at " + where(field(map, key).mark) +
                    " must be a SHA-256 in lowercase hexadecimal (64 characters)"};
  }
  return value;
}

// "chunked:" of a file entry; nothing when absent or of a format this installer does not read
// (the whole archive serves then, as it does for an installer older than the chunked form).
std::optional<ChunkedForm> chunked_field(const YNode& entry) {
  const YNode* n = optional_field(entry, "chunked");
  if (n == nullptr || n->kind == YNode::Kind::Null)
    return std::nullopt;
  const YNode& m = mapping(*n, "field \"chunked\"");
  const std::string format = text_field(m, "format");
  if (format != std::to_string(kChunkedFormat)) {
    KLOG_WARN("kestrel::parser",
              "chunked form of format {} at {} is not known; the whole archive is used", format,
              where(m.mark));
    return std::nullopt;
  }
  ChunkedForm c;
  c.format = kChunkedFormat;
  c.stream_url = required_text_field(m, "stream");
  c.stream_size = size_field(m, "streamSize");
  c.content_size = size_field(m, "contentSize");
  c.content_sha256 = sha256_hex_field(m, "contentSha256");
  c.index_url = required_text_field(m, "index");
  c.index_size = size_field(m, "indexSize");
  c.index_sha256 = sha256_hex_field(m, "indexSha256");
  return c;
}

Config to_config(const YNode& root) {
  const YNode& top = mapping(root, "the feed document");
  Config c;
  c.version = text_field(top, "version");
  const YNode& files = list_field(top, "files");
  for (std::size_t i = 0; i < files.items.size(); ++i) {
    const YNode& e = mapping(*files.items[i], "entry " + std::to_string(i + 1) + " of \"files\"");
    c.files.push_back(FileEntry{required_text_field(e, "url"), required_text_field(e, "sha512"),
                                size_field(e), chunked_field(e)});
  }
  const YNode& comps = list_field(top, "componments");
  if (comps.items.size() > kMaxFeedComponents) {
    throw ReadError{"the feed is too large: it lists " + std::to_string(comps.items.size()) +
                    " components, at most " + std::to_string(kMaxFeedComponents) + " are allowed"};
  }
  std::set<std::string, std::less<>> roles;
  for (std::size_t i = 0; i < comps.items.size(); ++i) {
    const YNode& e =
        mapping(*comps.items[i], "entry " + std::to_string(i + 1) + " of \"componments\"");
    Component comp{text_field(e, "role"),
                   text_field(e, "version"),
                   required_text_field(e, "url"),
                   normalized_checksum(required_text_field(e, "md5")),
                   size_field(e),
                   chunked_field(e)};
    // The installer's own entry and its cache folder live beside the components' folders.
    if (comp.role == kInstallerRole || comp.role == kInstallerCacheRole) {
      throw ReadError{"component at " + where(e.mark) + " has the reserved role \"" + comp.role +
                      "\""};
    }
    if (!roles.insert(comp.role).second) {
      throw ReadError{"component at " + where(e.mark) + " repeats the role \"" + comp.role + "\""};
    }
    c.componments.push_back(std::move(comp));
  }
  return c;
}

Component installer_component(const Config& c) {
  const FileEntry& f = c.files.front();
  return Component{std::string(kInstallerRole), c.version, f.url, f.sha512, f.size, f.chunked};
}

Result<void> check_urls(const Config& c) {
  if (c.files.empty())
    return invalid_feed("feed document has an empty \"files\" list");
  if (c.files.front().url.empty())
    return invalid_feed("the first entry of \"files\" has an empty url");
  for (const auto& comp : c.componments) {
    if (comp.url.empty())
      return invalid_feed("component \"" + comp.role + "\" has an empty url");
  }
  return {};
}

bool is_sha512_base64(std::string_view value) {
  // A SHA-512 is 64 bytes, that is 21 groups of three and one byte left over. Base64 turns this
  // into 22 groups of four characters, 88 in all, and the lone last byte leaves two "=" as
  // padding. Only the form is checked; nothing is decoded.
  if (value.size() != 88 || !value.ends_with("==")) {
    return false;
  }
  return std::all_of(value.begin(), value.end() - 2, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
  });
}

// The file an address or path names, for messages; the whole address (without userinfo) when it
// names none.
std::string file_name_of(const std::string& url) {
  if (auto name = get_filename_from_url(url)) {
    return *name;
  }
  const auto slash = url.find_last_of('/');
  return redact_userinfo(slash == std::string::npos ? url : url.substr(slash + 1));
}

// After completion: every address is distinct (two components would otherwise share one download)
// and, online, is an http or https address; with `require_checksums`, everything is verified.
Result<void> check_completed(const Config& c, bool online, bool require_checksums) {
  std::set<std::string, std::less<>> urls;
  for (const auto& comp : c.componments) {
    if (online) {
      auto url = Url::parse(comp.url);
      if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
        return invalid_feed("component \"" + comp.role + "\" has the address \"" +
                            redact_userinfo(comp.url) + "\", which is not http or https");
      }
    }
    if (!urls.insert(comp.url).second) {
      return invalid_feed("component \"" + comp.role +
                          "\" has the same url as another component: " + redact_userinfo(comp.url));
    }
    if (require_checksums && comp.md5.empty()) {
      return invalid_feed("component \"" + comp.role +
                          "\" has no checksum, but the feed must be verified");
    }
    // A signature vouches for the digests it covers: MD5 collisions are cheap to make.
    if (require_checksums && !is_sha512_base64(comp.md5)) {
      std::string why = "component \"" + comp.role + "\" (" + file_name_of(comp.url) +
                        ") is verified by MD5 only, but a signed feed must give every file a "
                        "SHA-512 (Base64, 88 characters); publish the feed again with "
                        "\"kestrel-feed make\"";
      return fail(why, ErrorKind::signature, why);
    }
  }
  return {};
}

}  // namespace

Result<Config> read_config(std::string_view yaml_text) {
  try {
    return to_config(*parse_tree(yaml_text));
  } catch (const ReadError& e) {
    return invalid_feed(e.text);
  } catch (const std::exception& e) {
    return invalid_feed(std::string("cannot read feed document: ") + e.what());
  }
}

namespace {

Result<Config> complete_fetched(std::string_view text, std::string_view feed_url,
                                std::string_view fallback_url, bool require_checksums) {
  Config config = KESTREL_TRY(read_config(text));
  KESTREL_TRY(check_urls(config));

  auto base = Url::parse(feed_url);
  if (!base && !fallback_url.empty())
    base = Url::parse(fallback_url);
  if (!base)
    base = Url::parse("https://feed-base.invalid/");

  auto absolute = [&](const std::string& url) {
    return as_feed_content(convert_to_absolute_url(*base, url));
  };
  auto& main_file = config.files.front();
  main_file.url = KESTREL_TRY(absolute(main_file.url));
  config.componments.push_back(installer_component(config));
  for (auto& comp : config.componments) {
    comp.url = KESTREL_TRY(absolute(comp.url));
    if (comp.chunked) {
      comp.chunked->stream_url = KESTREL_TRY(absolute(comp.chunked->stream_url));
      comp.chunked->index_url = KESTREL_TRY(absolute(comp.chunked->index_url));
    }
  }
  KESTREL_TRY(check_completed(config, true, require_checksums));
  return config;
}

// The cause names the document as well, so support knows which feed to look at.
template <class T>
Result<T> naming_document(Result<T> result, std::string_view where) {
  if (!result && result.error().kind == ErrorKind::feed) {
    result.error().detail += ": " + std::string(where);
  }
  return result;
}

}  // namespace

Result<Config> complete_fetched_config(std::string_view text, std::string_view feed_url,
                                       std::string_view fallback_url, bool require_checksums) {
  Config config =
      KESTREL_TRY(naming_document(complete_fetched(text, feed_url, fallback_url, require_checksums),
                                  redact_userinfo(feed_url)));
  KLOG_INFO("kestrel::parser", "parse {} finish, verison {}, component count {}",
            redact_userinfo(feed_url), config.version, config.componments.size());
  return config;
}

namespace {

// The document's bytes, refused when it is larger than a feed can be. Opened without blocking
// and only as a regular file: an offline folder is outside input like any server.
Result<std::string> read_feed_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxFeedBytes);
  // Not the document's content: the reason is kept, the kind stays ours (reading is not writing,
  // so the folder-permission advice would mislead).
  if (!text) {
    const std::string why = "cannot read " + path.string() + ": " + text.error().detail;
    return fail(why, ErrorKind::internal, why);
  }
  if (!*text) {
    const std::string why = "cannot read " + path.string() + ": No such file or directory";
    return fail(why, ErrorKind::internal, why);
  }
  if ((*text)->size() > kMaxFeedBytes)
    return invalid_feed("feed document is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
  return std::move(**text);
}

// The signature file beside the feed, or nothing when there is none; reading stops a little past
// the longest a signature file may be, so the parser names the size as what is wrong. A
// signature that cannot be read as a regular file (a FIFO) is read as an empty one: refused.
std::optional<std::string> read_signature_beside(const std::filesystem::path& path) {
  auto text =
      read_regular_file(path.string() + std::string(kSignatureSuffix), kMaxSignatureFileBytes);
  if (!text)
    return std::string();
  return *text;
}

// Every address becomes the file of the same name in the document's directory.
Result<void> localize_urls(Config& config, const std::filesystem::path& dir) {
  auto local = [&](const std::string& url, const std::string& what) -> Result<std::string> {
    auto name = get_filename_from_url(url);
    if (!name) {
      return invalid_feed(what + " has no file name in its url \"" + url +
                          "\" (offline feeds name files by absolute addresses)");
    }
    return (dir / *name).string();
  };
  for (auto& comp : config.componments) {
    // Beside the feed the archive itself is at hand: nothing to gain from its chunks.
    comp.chunked.reset();
    comp.url = KESTREL_TRY(local(comp.url, "component \"" + comp.role + "\""));
  }
  config.files.front().chunked.reset();
  config.files.front().url =
      KESTREL_TRY(local(config.files.front().url, "the first entry of \"files\""));
  return {};
}

}  // namespace

namespace {

Result<Config> read_offline(const std::filesystem::path& path, const std::string& text,
                            bool require_checksums) {
  if (!is_valid_utf8(text))
    return invalid_feed("the feed document is not valid UTF-8 text");
  Config config = KESTREL_TRY(read_config(text));
  KESTREL_TRY(check_urls(config));
  KESTREL_TRY(localize_urls(config, path.parent_path()));
  config.componments.push_back(installer_component(config));
  KESTREL_TRY(check_completed(config, false, require_checksums));
  return config;
}

}  // namespace

Result<Config> parse_yml_from_file(const std::filesystem::path& path, const Settings& settings) {
  KLOG_INFO("kestrel::parser", "start get feed info from {}", path.string());
  const std::string text = KESTREL_TRY(naming_document(read_feed_file(path), path.string()));
  const auto keys = KESTREL_TRY(configured_feed_keys(settings));
  if (!keys.empty()) {
    // The signature covers the bytes exactly as they are on disk.
    KESTREL_TRY(check_feed_signature(text, read_signature_beside(path), keys, path.string()));
  }
  Config config =
      KESTREL_TRY(naming_document(read_offline(path, text, !keys.empty()), path.string()));
  KLOG_INFO("kestrel::parser", "parse {} finish, verison {}, component count {}", path.string(),
            config.version, config.componments.size());
  return config;
}

// Returns null when no component has the role. The pointer leads into `config` and is lost once
// its component list changes. The installer is found only in a completed Config, because
// read_config does not add it.
const Component* find_component(const Config& config, std::string_view role) {
  for (const auto& c : config.componments) {
    if (c.role == role)
      return &c;
  }
  return nullptr;
}

nlohmann::ordered_json to_json(const Config& config) {
  nlohmann::ordered_json j;
  j["version"] = config.version;
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : config.files) {
    j["files"].push_back({{"url", f.url}, {"sha512", f.sha512}, {"size", f.size}});
  }
  j["componments"] = nlohmann::ordered_json::array();
  for (const auto& c : config.componments) {
    j["componments"].push_back({{"role", c.role},
                                {"version", c.version},
                                {"url", c.url},
                                {"md5", c.md5},
                                {"size", c.size}});
    if (c.chunked) {
      j["componments"].back()["chunked"] = {{"format", c.chunked->format},
                                            {"stream", c.chunked->stream_url},
                                            {"streamSize", c.chunked->stream_size},
                                            {"contentSize", c.chunked->content_size},
                                            {"contentSha256", c.chunked->content_sha256},
                                            {"index", c.chunked->index_url},
                                            {"indexSize", c.chunked->index_size},
                                            {"indexSha256", c.chunked->index_sha256}};
    }
  }
  return j;
}

}  // namespace kestrel
