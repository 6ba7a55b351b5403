// Times nothing itself: prints the installer's own digest of a file so run.sh can time it
// against `openssl dgst` under the same conditions.
#include <cstdio>
#include <string>

#include "download/checksum.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "md5" && std::string(argv[1]) != "sha512")) {
    std::fprintf(stderr, "usage: %s md5|sha512 FILE\n", argv[0]);
    return 2;
  }
  const bool md5 = std::string(argv[1]) == "md5";
  auto sum = md5 ? kestrel::calc_md5(argv[2], false) : kestrel::calc_sha512(argv[2], false);
  if (!sum) {
    std::fprintf(stderr, "%s\n", sum.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", sum->c_str());
  return 0;
}
