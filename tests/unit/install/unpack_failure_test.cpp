#include <gtest/gtest.h>

#include "install/archive.h"

namespace kestrel {
namespace {

// What 7z prints when unpacking fails decides who is told to act: a full disk (bytes or inodes,
// seen from the real tool on a tmpfs with 20 inodes) is the user's to free, anything else the
// archive's.
TEST(UnpackFailure, KindFollowsWhatTheToolSaid) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"inodes or bytes out", "Sub items Errors: 42\n",
       "ERROR: Cannot open output file : errno=28 : No space left on device : out/f9\n",
       ErrorKind::disk_full},
      {"quota", "", "ERROR: Cannot open output file : errno=122 : Disk quota exceeded : out/f\n",
       ErrorKind::disk_full},
      {"said on standard output", "ERROR: No space left on device : out/big\n", "",
       ErrorKind::disk_full},
      {"damaged data", "", "ERROR: Data Error : app/Contents/Info.plist\n", ErrorKind::archive},
      {"not an archive", "", "ERROR: a.7z\nCan not open the file as archive\n", ErrorKind::archive},
      {"nothing said", "", "", ErrorKind::archive},
  };
  for (const auto& c : cases) {
    ProcessOutput output;
    output.exit_code = 2;
    output.out = c.out;
    output.err = c.err;
    EXPECT_EQ(unpack_failure_kind(output), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace kestrel
