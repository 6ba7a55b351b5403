// The product file (product/<product>/product.json) checked against product/product.schema.json
// and against the rules a schema cannot state (names derived from others, files the product
// folder must hold). Used by `kestrel-feed product` and, compiled on its own by CMake when the
// build is configured (product_check_main.cpp), by the build itself, so both refuse the same
// files with the same words. Depends on nlohmann json and the standard library only.
//
// The schema subset read: type (one or a list), properties, required, additionalProperties
// (false or a schema), items, minItems, maxItems, enum, pattern (ECMAScript), minLength,
// maxLength, minimum, maximum, $ref to "#/$defs/<name>", and "deprecated" with "x-instead" (a
// warning saying what to do instead). "x-rule" on a node words its pattern for people.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrel::product_check {

struct Finding {
  bool error = true;  // false: a warning, the file is still used
  std::string field;  // "appResource.glissa[2].pos.left"; "" for the document itself
  std::string rule;   // "must be an integer (found a string)"
};

// The document against the schema.
std::vector<Finding> check_schema(const nlohmann::json& schema, const nlohmann::json& document);

// The rules across fields and files, for a document the schema accepted: the derived names, when
// given, equal what they derive from; the icon or a logo.png to make it from is in the folder;
// every slide picture is under page/glissa/; captions and welcome texts have an English text.
std::vector<Finding> check_rules(const nlohmann::json& document,
                                 const std::filesystem::path& product_dir);

// Both checks on a file: each finding as one line "{file}: {field}: {rule}" (warnings as
// "{file}: warning: {field}: {rule}"). A file that cannot be read or parsed is one error line.
struct Report {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
Report check_product_file(const std::filesystem::path& product_json,
                          const std::filesystem::path& schema_file);
Report check_product_file(const std::filesystem::path& product_json, const nlohmann::json& schema);

}  // namespace kestrel::product_check
