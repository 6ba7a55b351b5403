/*
 * Checks one product file against a schema and prints the findings on standard output. The
 * arguments are read first, a folder is turned into the product.json inside it, and the checker
 * then returns a report whose warnings and errors are printed in that order. The checking rules
 * live behind product_check; the code here picks the inputs and turns the report into lines and an
 * exit status.
 */
#include <filesystem>
#include <iostream>

#include "product_schema.h"
#include "product_schema_text.h"
#include "verbs.h"

namespace kestrel::feed_tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelp =
    "Checks a product file (product/<product>/product.json, or the folder holding it) the way\n"
    "the build checks it when CMake configures: against the product schema built into this\n"
    "tool (product/product.schema.json), then the rules across fields and files: the derived\n"
    "names (identity.productName, identity.bundleIdentifier) may only be left out or equal\n"
    "what they derive from, the icon or a logo.png is in the folder, every slide picture the\n"
    "page does not draw itself (all but .png) is in page/glissa/, and every caption and welcome "
    "text has an English text.\n"
    "\n"
    "Each finding is one line on standard output, \"<file>: <field>: <rule>\", warnings as\n"
    "\"<file>: warning: <field>: <rule>\"; docs/product.md describes every field.\n"
    "\n"
    "Options:\n"
    "  --schema FILE  check against this schema instead of the built-in one\n"
    "\n"
    "Exit status: 0 when there is no error (warnings allowed), 1 otherwise.\n";

int product(std::span<const std::string> args) {
  std::string target;
  std::string schema_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--schema") {
      if (i + 1 >= args.size())
        return fail_with("--schema needs a file");
      // The increment consumes the value, so the loop does not see it again as an operand. When
      // --schema is repeated, the last one wins.
      schema_file = args[++i];
    } else if (auto bad =
                   take_operand(args[i], target, "product takes one product file or folder")) {
      return fail_with(*bad);
    }
  }
  if (target.empty())
    return fail_with("product needs a product file or folder (see --help)");
  fs::path file = target;
  std::error_code ec;
  // The overload taking an error_code does not throw. A path that is missing or can't be examined
  // counts as no folder and goes to the checker as typed.
  if (fs::is_directory(file, ec))
    file /= "product.json";

  product_check::Report report;
  if (schema_file.empty()) {
    // The two extra arguments mean no parser callback and no exceptions: malformed schema text
    // would give a discarded JSON value instead of a throw.
    report = product_check::check_product_file(
        file, nlohmann::json::parse(kProductSchemaText, nullptr, false));
  } else {
    report = product_check::check_product_file(file, fs::path(schema_file));
  }
  for (const auto& warning : report.warnings)
    std::cout << shown(warning) << "\n";
  for (const auto& error : report.errors)
    std::cout << shown(error) << "\n";
  // Warnings don't count here: a report with three warnings and no errors exits 0, one with a
  // single error exits 1.
  return report.errors.empty() ? 0 : 1;
}

}  // namespace

KESTREL_FEED_VERB(product, "product", "product <product.json or its folder> [--schema FILE]",
                  "check a product file against the product schema, as the build does", kHelp,
                  product);

}  // namespace kestrel::feed_tool
