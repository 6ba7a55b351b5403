// Reading back what our code compressed: a test compares the text, not the bytes, since the
// bytes may differ with zlib's version and settings. Callers link ZLIB::ZLIB.
#pragma once

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace kestrel::test {

// The text of the single gzip member `data` holds (at most 1 MiB); fails the current test when
// it is damaged, cut short, or followed by anything.
inline std::string gunzip(const std::string& data) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u);  // a single member, nothing after it
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

}  // namespace kestrel::test
