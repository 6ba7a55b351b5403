// The product file check on its own, for CMake to compile and run when the build is configured
// (cmake/product.cmake): product_check PRODUCT_JSON SCHEMA_JSON. Prints one line per finding,
// "error: ..." or "warning: ...", and exits 1 when there is an error.
#include <cstdio>

#include "product_schema.cpp"  // one file, so that CMake's try_run can build it as it is

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: product_check PRODUCT_JSON SCHEMA_JSON\n", stderr);
    return 2;
  }
  const auto report = kestrel::product_check::check_product_file(std::filesystem::path(argv[1]),
                                                                 std::filesystem::path(argv[2]));
  for (const auto& warning : report.warnings)
    std::printf("warning: %s\n", warning.c_str());
  for (const auto& error : report.errors)
    std::printf("error: %s\n", error.c_str());
  return report.errors.empty() ? 0 : 1;
}
