/*
 * Reads a product file and its schema as JSON and turns every mismatch into a finding that names
 * the field and the rule. Checker walks schema and document together, calling itself for each
 * array element and object member, and gathers the findings in one list. When that walk gives no
 * error, a second pass compares fields with each other, with the product folder and with the
 * English texts. That order matters, because the second pass indexes straight into fields whose
 * presence it does not test. Both passes append to the same list, which is finally split into
 * error and warning lines.
 */
#include "product_schema.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace kestrel::product_check {
namespace {

using nlohmann::json;

std::string type_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    // The parser stores non-negative and negative whole numbers as different kinds, and both count
    // as "integer" here. A literal written 3.0 is stored as a float, so it is a "number" and does
    // not satisfy "integer".
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// The widening goes one way: 3 satisfies "number", but 3.5 does not satisfy "integer".
bool has_type(const json& value, const std::string& type) {
  const std::string actual = type_of(value);
  return actual == type || (type == "number" && actual == "integer");
}

std::string article(const std::string& type) {
  return (type == "integer" || type == "array" || type == "object") ? "an " + type : "a " + type;
}

// "identity.version", "glissa[2]", and ["odd key"] for keys that are not plain words.
std::string child_field(const std::string& parent, const std::string& key) {
  // Static, so the expression is compiled once and not for each key of the document.
  static const std::regex plain("^[A-Za-z_$][A-Za-z0-9_$-]*$");
  // A key that fails the test is quoted as JSON, so "odd key" under identity becomes identity["odd
  // key"], and dots or quotes inside a key cannot be mistaken for path separators.
  if (!std::regex_match(key, plain))
    return parent + "[" + json(key).dump() + "]";
  return parent.empty() ? key : parent + "." + key;
}

// One walk of one document. It keeps the schema root by reference for looking up "$defs", so the
// schema must outlive the checker.
class Checker {
 public:
  explicit Checker(const json& root) : root_(root) {}

  // Runs only for values the document holds; absent members are reported by check_object through
  // "required". The field is the path so far, extended at each level of the recursion.
  void check(const json& schema, const json& value, const std::string& field) {
    const json& node = resolve(schema);
    if (!node.is_object())
      return;
    // Being deprecated is only a warning, and the value still goes through all the checks below.
    if (node.value("deprecated", false)) {
      warn(field,
           "is read for one more release; " + node.value("x-instead", "see docs/product.md"));
    }
    // A value of the wrong type gets this one error and nothing more, since its limits, members or
    // pattern would only add noise about the same mistake.
    if (!check_type(node, value, field))
      return;
    check_enum(node, value, field);
    if (value.is_string())
      check_string(node, value.get<std::string>(), field);
    if (value.is_number())
      check_number(node, value, field);
    if (value.is_array())
      check_array(node, value, field);
    if (value.is_object())
      check_object(node, value, field);
  }

  std::vector<Finding> findings;

 private:
  // Follows "$ref" to its definition, which replaces the node whole: keywords written beside a
  // reference that resolves are not read. A reference that cannot be resolved gives back the node
  // that holds it.
  const json& resolve(const json& schema) const {
    const json* node = &schema;
    // The limit of 16 steps ends the loop when definitions refer to each other in a circle.
    for (int depth = 0; depth < 16 && node->is_object() && node->contains("$ref"); ++depth) {
      const std::string ref = (*node)["$ref"].get<std::string>();
      const std::string prefix = "#/$defs/";
      if (!ref.starts_with(prefix) || !root_.contains("$defs") ||
          !root_["$defs"].contains(ref.substr(prefix.size())))
        return *node;
      node = &root_["$defs"][ref.substr(prefix.size())];
    }
    return *node;
  }

  void error(const std::string& field, const std::string& rule) {
    findings.push_back({true, field, rule});
  }
  void warn(const std::string& field, const std::string& rule) {
    findings.push_back({false, field, rule});
  }

  // Returns whether the other checks may go on; a node without "type" accepts every kind. With the
  // types "string" and "null", the value 3 gives "must be a string or a null (found an integer)".
  bool check_type(const json& node, const json& value, const std::string& field) {
    if (!node.contains("type"))
      return true;
    std::vector<std::string> types;
    if (node["type"].is_array()) {
      for (const auto& t : node["type"])
        types.push_back(t.get<std::string>());
    } else {
      types.push_back(node["type"].get<std::string>());
    }
    for (const auto& t : types) {
      if (has_type(value, t))
        return true;
    }
    std::string wanted;
    for (const auto& t : types)
      wanted += (wanted.empty() ? "" : " or ") + article(t);
    error(field, "must be " + wanted + " (found " + article(type_of(value)) + ")");
    return false;
  }

  void check_enum(const json& node, const json& value, const std::string& field) {
    if (!node.contains("enum"))
      return;
    std::string choices;
    for (const auto& choice : node["enum"]) {
      // JSON equality compares numbers by value, so 1 matches a listed 1.0. The list of choices
      // built along the way is used only when nothing matches.
      if (choice == value)
        return;
      choices += (choices.empty() ? "" : ", ") + choice.dump();
    }
    error(field, "must be one of " + choices + " (found " + value.dump() + ")");
  }

  void check_string(const json& node, const std::string& text, const std::string& field) {
    if (node.contains("minLength") && text.size() < node["minLength"].get<std::size_t>()) {
      // With a minimum of 1 the only text that can fail is the empty one, hence the plainer
      // wording.
      error(field, node["minLength"].get<std::size_t>() == 1
                       ? "must not be empty"
                       : "must be at least " + node["minLength"].dump() + " characters long");
    }
    if (node.contains("maxLength") && text.size() > node["maxLength"].get<std::size_t>())
      error(field, "must be at most " + node["maxLength"].dump() + " characters long");
    if (!node.contains("pattern"))
      return;
    const std::regex pattern(node["pattern"].get<std::string>(), std::regex::ECMAScript);
    // A search, not a full match: a pattern must carry its own ^ and $ to cover the whole text.
    // "[0-9]+" alone would accept "a1b".
    if (!std::regex_search(text, pattern)) {
      const std::string rule = node.contains("x-rule")
                                   ? node["x-rule"].get<std::string>()
                                   : "must match " + node["pattern"].get<std::string>();
      error(field, rule + " (found " + json(text).dump() + ")");
    }
  }

  void check_number(const json& node, const json& value, const std::string& field) {
    // Both limits are inclusive and compared as doubles, while the message prints the number as
    // the document holds it.
    const double v = value.get<double>();
    if (node.contains("minimum") && v < node["minimum"].get<double>())
      error(field, "must be at least " + node["minimum"].dump() + " (found " + value.dump() + ")");
    if (node.contains("maximum") && v > node["maximum"].get<double>())
      error(field, "must be at most " + node["maximum"].dump() + " (found " + value.dump() + ")");
  }

  void check_array(const json& node, const json& value, const std::string& field) {
    if (node.contains("minItems") && value.size() < node["minItems"].get<std::size_t>())
      error(field, "must have at least " + node["minItems"].dump() + " entries");
    if (node.contains("maxItems") && value.size() > node["maxItems"].get<std::size_t>())
      error(field, "must have at most " + node["maxItems"].dump() + " entries");
    if (!node.contains("items"))
      return;
    // Elements are checked even when the count was wrong, so one run reports both. The third
    // element of appResource.glissa is named appResource.glissa[2].
    for (std::size_t i = 0; i < value.size(); ++i)
      check(node["items"], value[i], field + "[" + std::to_string(i) + "]");
  }

  void check_object(const json& node, const json& value, const std::string& field) {
    // Only presence counts here: a required key holding null passes this test and is left to its
    // own type check. The error carries the missing child's path, not the parent's.
    for (const auto& key : node.value("required", json::array())) {
      if (!value.contains(key.get<std::string>()))
        error(child_field(field, key.get<std::string>()), "is required but missing");
    }
    const json properties = node.value("properties", json::object());
    // The library keeps object members sorted by key, so findings follow that order and not the
    // order in the file.
    for (const auto& [key, child] : value.items()) {
      const std::string child_name = child_field(field, key);
      // A listed property takes precedence over "additionalProperties". An unlisted key is refused
      // when that keyword is false, checked when it is a schema, and accepted silently when it is
      // true or absent.
      if (properties.contains(key)) {
        check(properties[key], child, child_name);
      } else if (node.contains("additionalProperties")) {
        const json& extra = node["additionalProperties"];
        if (extra.is_boolean() && !extra.get<bool>())
          error(child_name, "is not a field of the product file (misspelt?)");
        else if (extra.is_object())
          check(extra, child, child_name);
      }
    }
  }

  const json& root_;
};

// Gives an empty string when a step is missing, when something on the way is not an object, or
// when the end is not a string, so callers cannot tell an absent field from an empty one.
std::string text_at(const json& document, std::initializer_list<const char*> path) {
  const json* node = &document;
  for (const char* key : path) {
    if (!node->is_object() || !node->contains(key))
      return {};
    node = &(*node)[key];
  }
  return node->is_string() ? node->get<std::string>() : std::string();
}

// A field that may be given only as what it is derived from.
void check_derived(const json& document, std::initializer_list<const char*> field,
                   const std::string& field_name, const std::string& expected,
                   const std::string& rule, std::vector<Finding>& out) {
  const std::string given = text_at(document, field);
  // Empty stands for left out, which is allowed. With appInfo.name "Demo", a given "Demo Setup" is
  // an error because "Demo Installer" is expected.
  if (!given.empty() && given != expected) {
    out.push_back({true, field_name,
                   rule + ": " + json(expected).dump() + " (found " + json(given).dump() + ")"});
  }
}

void check_files(const json& document, const std::filesystem::path& dir,
                 std::vector<Finding>& out) {
  std::error_code ec;
  std::string icon = text_at(document, {"identity", "icon"});
  if (icon.empty())
    icon = "logo.icns";
  // The error code overload does not throw; a path that cannot be examined counts as not there.
  if (!std::filesystem::exists(dir / icon, ec) && !std::filesystem::exists(dir / "logo.png", ec)) {
    out.push_back({true, "identity.icon",
                   "names " + icon + ", which is not in " + dir.string() +
                       ", and there is no logo.png to make it from"});
  }
  // A .png slide the folder does not have is drawn from the theme by the page build; a picture
  // of any other kind can only be the maker's own file.
  const json& slides = document["appResource"]["glissa"];
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string image = slides[i].value("image", "");
    // The ending is compared with case: "a.png" passes without a look at the folder, while "a.jpg"
    // and "a.PNG" must exist under page/glissa.
    if (!image.ends_with(".png") && !std::filesystem::exists(dir / "page" / "glissa" / image, ec)) {
      out.push_back({true, "appResource.glissa[" + std::to_string(i) + "].image",
                     "names " + image + ", which is not in " + (dir / "page/glissa").string() +
                         " (the page draws only .png slides itself)"});
    }
  }
}

// The page shows a message key itself when no locale has its text: a mistake worth a warning.
void check_texts(const json& document, std::vector<Finding>& out) {
  const json& resource = document["appResource"];
  // Without an "en" locale this is an empty object, so each key gathered below gets its warning.
  const json english = resource["locale"].value("en", json::object());
  std::vector<std::pair<std::string, std::string>> keys;
  for (std::size_t i = 0; i < resource["glissa"].size(); ++i) {
    keys.emplace_back("appResource.glissa[" + std::to_string(i) + "].name",
                      resource["glissa"][i].value("name", ""));
  }
  for (const char* part : {"title", "subtitle"}) {
    keys.emplace_back(std::string("appResource.welcome.") + part + ".value",
                      resource["welcome"][part].value("value", ""));
  }
  // Every finding here is a warning, so a missing text alone does not make the product file fail.
  for (const auto& [field, key] : keys) {
    if (!english.contains(key)) {
      out.push_back({false, field,
                     "the message key " + json(key).dump() +
                         " has no text in appResource.locale.en; the page would show the key"});
    }
  }
}

}  // namespace

// The schema serves twice, as the root for "$ref" lookups and as the node the walk starts from.
// The empty path stands for the document itself.
std::vector<Finding> check_schema(const nlohmann::json& schema, const nlohmann::json& document) {
  Checker checker(schema);
  checker.check(schema, document, "");
  return checker.findings;
}

// Call it only after check_schema gave no error: the file and text checks index constant JSON with
// [], which does not check that a key exists.
std::vector<Finding> check_rules(const nlohmann::json& document,
                                 const std::filesystem::path& product_dir) {
  std::vector<Finding> out;
  const std::string name = text_at(document, {"appInfo", "name"});
  const std::string app_id = text_at(document, {"appInfo", "appId"});
  check_derived(document, {"identity", "productName"}, "identity.productName", name + " Installer",
                "must be appInfo.name + \" Installer\", or left out", out);
  check_derived(document, {"identity", "bundleIdentifier"}, "identity.bundleIdentifier",
                app_id + ".installer", "must be appInfo.appId + \".installer\", or left out", out);
  check_files(document, product_dir, out);
  check_texts(document, out);
  return out;
}

namespace {

std::optional<json> read_json(const std::filesystem::path& file, std::string& problem) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    problem = "cannot be read";
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, a syntax error yields a discarded value instead of a throw. An
  // empty file ends here too.
  json parsed = json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) {
    problem = "is not valid JSON";
    return std::nullopt;
  }
  return parsed;
}

std::string line(const std::filesystem::path& file, const Finding& f) {
  return file.string() + ": " + (f.error ? "" : "warning: ") +
         (f.field.empty() ? "" : f.field + ": ") + f.rule;
}

}  // namespace

Report check_product_file(const std::filesystem::path& product_json,
                          const std::filesystem::path& schema_file) {
  std::string problem;
  // The schema is read first; when that fails, the one error names the schema file and the product
  // file is not opened.
  const auto schema = read_json(schema_file, problem);
  if (!schema) {
    Report report;
    report.errors.push_back(schema_file.string() + ": " + problem);
    return report;
  }
  return check_product_file(product_json, *schema);
}

Report check_product_file(const std::filesystem::path& product_json, const nlohmann::json& schema) {
  Report report;
  std::string problem;
  const auto document = read_json(product_json, problem);
  if (!document) {
    report.errors.push_back(product_json.string() + ": " + problem);
    return report;
  }
  auto findings = check_schema(schema, *document);
  // Warnings do not count, so a file that still uses a deprecated field gets the rules as well.
  const bool shape_ok =
      std::none_of(findings.begin(), findings.end(), [](const Finding& f) { return f.error; });
  // The rules read fields the schema vouches for: only a well-shaped file gets them.
  if (shape_ok) {
    // The product folder is the one holding the file. For a bare "product.json" this path is
    // empty, and the lookups are relative to the current directory.
    auto more = check_rules(*document, product_json.parent_path());
    findings.insert(findings.end(), more.begin(), more.end());
  }
  for (const auto& f : findings)
    (f.error ? report.errors : report.warnings).push_back(line(product_json, f));
  return report;
}

}  // namespace kestrel::product_check
