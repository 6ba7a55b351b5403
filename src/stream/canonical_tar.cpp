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

Result<void> write_content(TarSink& sink, const Member& m) {
  const int fd = ::open(m.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return read_failure(m.source, std::error_code(errno, std::generic_category()));
  }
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

Result<std::vector<std::string>> list_names(const fs::path& root,
                                            const std::vector<std::string>& entries) {
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    names.push_back(entry);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root / entry, ec))) {
      continue;
    }
    fs::recursive_directory_iterator it(root / entry, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().lexically_relative(root).generic_string());
    }
    if (ec) {
      return read_failure(root / entry, ec);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

Result<void> write_canonical_tar(const fs::path& root, const std::vector<std::string>& entries,
                                 TarSink& sink) {
  const auto names = KESTREL_TRY(list_names(root, entries));
  for (const std::string& name : names) {
    const Member member = KESTREL_TRY(describe(root, name));
    sink.member();
    KESTREL_TRY(write_headers(sink, member));
    if (member.type == '0') {
      sink.content(member.size);
      KESTREL_TRY(write_content(sink, member));
    }
  }
  static constexpr std::array<std::uint8_t, 2 * kBlock> kEnd{};
  sink.member();
  return sink.write(kEnd);
}

}  // namespace kestrel
