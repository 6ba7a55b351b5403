#include "stream/canonical_tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestrel {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kOctalSizeLimit = 077777777777ULL;  // 11 octal digits

struct Member {
  std::string name;  // relative, '/'-separated; folders end with '/'
  char type = '0';   // '0' file, '2' link, '5' folder
  std::uint32_t mode = 0644;
  std::uint64_t size = 0;
  std::string target;  // of a link
  fs::path source;
};

std::unexpected<Error> read_failure(const fs::path& path, std::error_code ec) {
  return fail("A file of the release could not be read", ErrorKind::internal,
              ec.message() + ": " + path.string());
}

void put_octal(std::array<std::uint8_t, kBlock>& block, std::size_t at, std::size_t width,
               std::uint64_t value) {
  // width - 1 digits and a NUL, as every tar reader expects.
  for (std::size_t i = width - 1; i-- > 0;) {
    block[at + i] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  block[at + width - 1] = 0;
}

void put_text(std::array<std::uint8_t, kBlock>& block, std::size_t at, std::size_t width,
              const std::string& text) {
  std::memcpy(block.data() + at, text.data(), std::min(width, text.size()));
}

std::array<std::uint8_t, kBlock> header_block(const std::string& name, char type,
                                              std::uint32_t mode, std::uint64_t size,
                                              const std::string& target) {
  std::array<std::uint8_t, kBlock> block{};
  put_text(block, 0, 100, name);
  put_octal(block, 100, 8, mode);
  put_octal(block, 108, 8, 0);
  put_octal(block, 116, 8, 0);
  put_octal(block, 124, 12, size);
  put_octal(block, 136, 12, 0);
  std::memset(block.data() + 148, ' ', 8);
  block[156] = static_cast<std::uint8_t>(type);
  put_text(block, 157, 100, target);
  put_text(block, 257, 6, std::string("ustar\0", 6));
  put_text(block, 263, 2, "00");
  std::uint32_t sum = 0;
  for (std::uint8_t byte : block) {
    sum += byte;
  }
  put_octal(block, 148, 7, sum);
  block[155] = ' ';
  return block;
}

// One pax record: "<length> <key>=<value>\n", where the length counts itself.
std::string pax_record(const std::string& key, const std::string& value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) {
    ++length;
  }
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

Result<void> write_padding(TarSink& sink, std::uint64_t size) {
  static constexpr std::array<std::uint8_t, kBlock> kZeros{};
  const std::size_t tail = size % kBlock;
  if (tail == 0) {
    return {};
  }
  return sink.write(std::span(kZeros).first(kBlock - tail));
}

Result<void> write_headers(TarSink& sink, const Member& m) {
  std::string pax;
  if (m.name.size() > 100) {
    pax += pax_record("path", m.name);
  }
  if (m.target.size() > 100) {
    pax += pax_record("linkpath", m.target);
  }
  if (m.size > kOctalSizeLimit) {
    pax += pax_record("size", std::to_string(m.size));
  }
  if (!pax.empty()) {
    const auto block = header_block("././@PaxHeader", 'x', 0644, pax.size(), {});
    KESTREL_TRY(sink.write(block));
    KESTREL_TRY(
        sink.write(std::span(reinterpret_cast<const std::uint8_t*>(pax.data()), pax.size())));
    KESTREL_TRY(write_padding(sink, pax.size()));
  }
  const std::uint64_t size_field = m.size > kOctalSizeLimit ? 0 : m.size;
  return sink.write(header_block(m.name, m.type, m.mode, size_field, m.target));
}

// Opened before any header of the member is written, so that a file that cannot be read can still
// be left out whole. Never blocks: a FIFO put in the file's place since it was looked at is
// refused, not waited on.
Result<int> open_content(const Member& m) {
  const int fd = ::open(m.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return read_failure(m.source, std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("The release holds a file that an application bundle cannot hold",
                ErrorKind::archive, "not a file, folder or link: " + m.source.string());
  }
  return fd;
}

// Writes the member's data from `fd` (which it closes) and the padding after it.
Result<void> write_content(TarSink& sink, const Member& m, int fd) {
  std::vector<std::uint8_t> buffer(std::size_t{256} * 1024);
  std::uint64_t left = m.size;
  Result<void> outcome;
  while (left > 0 && outcome) {
    const ssize_t got = ::read(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
    if (got <= 0) {
      // A file that shrank while being packed would leave a tar whose sizes lie.
      outcome =
          read_failure(m.source, std::error_code(got < 0 ? errno : EIO, std::generic_category()));
      break;
    }
    outcome = sink.write(std::span(buffer).first(static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  KESTREL_TRY(std::move(outcome));
  return write_padding(sink, m.size);
}

Result<Member> describe(const fs::path& root, const std::string& name) {
  Member m;
  m.source = root / name;
  struct stat st {};
  if (::lstat(m.source.c_str(), &st) != 0) {
    return read_failure(m.source, std::error_code(errno, std::generic_category()));
  }
  m.name = name;
  if (S_ISDIR(st.st_mode)) {
    m.type = '5';
    m.mode = 0755;
    m.name += '/';
  } else if (S_ISREG(st.st_mode)) {
    m.mode = (st.st_mode & 0111) != 0 ? 0755 : 0644;
    m.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    m.type = '2';
    m.mode = 0777;
    std::error_code ec;
    m.target = fs::read_symlink(m.source, ec).string();
    if (ec) {
      return read_failure(m.source, ec);
    }
  } else {
    return fail("The release holds a file that an application bundle cannot hold",
                ErrorKind::archive, "not a file, folder or link: " + m.source.string());
  }
  return m;
}

// A member that cannot be serialised: the whole tar fails, or, with `skipped`, the member is told
// of and left out.
Result<void> refuse_or_skip(const Error& error, const fs::path& path,
                            const SkippedMember& skipped) {
  if (!skipped) {
    return std::unexpected(error);
  }
  // The details name the path at their end; the listener is handed it on its own.
  std::string why = error.detail;
  const std::string tail = ": " + path.string();
  if (why.size() > tail.size() && why.ends_with(tail)) {
    why.resize(why.size() - tail.size());
  }
  skipped(path, why);
  return {};
}

// Every name below the folder `dir` (relative to `root`), links not followed. A folder that
// cannot be listed fails the listing, or with `skipped` keeps only what was listed of it.
Result<void> list_folder(const fs::path& root, const fs::path& dir, std::vector<std::string>& names,
                         const SkippedMember& skipped) {
  std::error_code ec;
  fs::directory_iterator it(root / dir, ec);
  std::vector<fs::path> folders;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = dir / it->path().filename();
    names.push_back(name.generic_string());
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      folders.push_back(name);
    }
  }
  if (ec) {
    KESTREL_TRY(refuse_or_skip(read_failure(root / dir, ec).error(), root / dir, skipped));
  }
  for (const fs::path& folder : folders) {
    KESTREL_TRY(list_folder(root, folder, names, skipped));
  }
  return {};
}

Result<std::vector<std::string>> list_names(const fs::path& root,
                                            const std::vector<std::string>& entries,
                                            const SkippedMember& skipped) {
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    names.push_back(entry);
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(root / entry, ec))) {
      KESTREL_TRY(list_folder(root, entry, names, skipped));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// One member: its headers and, for a file, its data. Nothing at all when it is left out.
Result<void> write_member(const fs::path& root, const std::string& name, TarSink& sink,
                          const SkippedMember& skipped) {
  auto member = describe(root, name);
  if (!member) {
    return refuse_or_skip(member.error(), root / name, skipped);
  }
  int fd = -1;
  if (member->type == '0') {
    auto opened = open_content(*member);
    if (!opened) {
      return refuse_or_skip(opened.error(), member->source, skipped);
    }
    fd = *opened;
  }
  sink.member();
  if (auto headers = write_headers(sink, *member); !headers) {
    if (fd >= 0) {
      ::close(fd);
    }
    return headers;
  }
  if (fd >= 0) {
    sink.content(member->size);
    KESTREL_TRY(write_content(sink, *member, fd));
  }
  return {};
}

}  // namespace

Result<void> write_canonical_tar(const fs::path& root, const std::vector<std::string>& entries,
                                 TarSink& sink, const SkippedMember& skipped) {
  const auto names = KESTREL_TRY(list_names(root, entries, skipped));
  for (const std::string& name : names) {
    KESTREL_TRY(write_member(root, name, sink, skipped));
  }
  static constexpr std::array<std::uint8_t, 2 * kBlock> kEnd{};
  sink.member();
  return sink.write(kEnd);
}

}  // namespace kestrel
