/*
 * Parses value-type texts such as array<integer?> into JSON descriptions and renders a projection
 * record as a JSON object. package_center_value_type_at_depth() chooses the form by its prefix;
 * frames and objects go to their own builders, which split the inside with
 * package_center_object_fields() and call back one level deeper for the type of each field. A
 * failure inside a nested type travels up unchanged as an error text. The parser works on views
 * into the caller's text, which must stay alive during the call. package_center_projection_value()
 * needs the parser only when an optional flag is set.
 */
#include "package_center/projection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "package_center/field_rules.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {
namespace {

using json::Array;
using json::Object;
using json::Value;
using Converted = std::expected<Value, std::string>;

constexpr std::string_view kNestingLimitText =
    "Package Center value type exceeds the V6 nesting limit";
constexpr std::string_view kNestingInvalidText = "Package Center object nesting is invalid";
constexpr std::array<std::string_view, 5> kScalarNames = {"number", "integer", "boolean", "string",
                                                          "bytes"};
// A subset of the scalar names: string and bytes cannot be dense elements.
constexpr std::array<std::string_view, 3> kDenseElements = {"integer", "boolean", "number"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

std::string_view trim(std::string_view text) {
  return trim_unicode_whitespace(text);
}

// Members in key order, the form every object built here takes.
Value sorted(Object object) {
  Value value(std::move(object));
  json::sort_keys(value);
  return value;
}

// Splits at the first ':'; nothing when there is none.
std::optional<std::pair<std::string_view, std::string_view>> split_colon(std::string_view text) {
  // The first colon is the right one because the type may hold more: row:object{a:integer} splits
  // into row and object{a:integer}.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

// longer_than is the length of open, which leaves room for the closing character, so the
// subtraction in inside() cannot wrap. Only the two ends are examined; what lies between is left
// to the next parser.
bool wrapped(std::string_view base, std::string_view open, char close, std::size_t longer_than) {
  return base.starts_with(open) && base.size() > longer_than && base.back() == close;
}

std::string_view inside(std::string_view base, std::size_t open_size) {
  return base.substr(open_size, base.size() - open_size - 1);
}

// The element and the whole have separate marks: dense<integer?>? arrives as integer? with
// nullable true and sets both element_nullable and nullable. The element is matched as written, so
// blanks around it are refused.
Converted dense_type(std::string_view element, bool nullable) {
  bool element_nullable = element.ends_with('?');
  if (element_nullable) element.remove_suffix(1);
  if (!one_of(element, kDenseElements)) {
    return std::unexpected(
        fmt::format("Package Center discovered unsupported dense element type `{}`", element));
  }
  return sorted({{"kind", "dense"},
                 {"element", element},
                 {"shape", Array{Value(nullptr)}},
                 {"element_nullable", element_nullable},
                 {"nullable", nullable}});
}

// Columns go into an array in the order of the text. Each is parsed one level below the frame, so
// a frame at the deepest permitted level cannot hold a column.
Converted frame_type(std::string_view columns_text, bool nullable, std::size_t depth) {
  if (nullable) {
    return std::unexpected(std::string(
        "Package Center fixed-schema Frames are non-nullable; make individual columns nullable "
        "instead"));
  }
  auto fields = package_center_object_fields(columns_text);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Array columns;
  std::set<std::string_view> names;
  for (std::string_view field : *fields) {
    auto parts = split_colon(field);
    if (!parts) return std::unexpected(std::string("Package Center Frame columns use name:type"));
    std::string_view name = trim(parts->first);
    if (!package_center_identifier(name)) {
      return std::unexpected(
          fmt::format("Package Center Frame column `{}` is not a valid identifier", name));
    }
    // The views in the set point into columns_text, which outlives it. A repeated name is reported
    // before its type is parsed.
    if (!names.insert(name).second) {
      return std::unexpected(fmt::format("Package Center Frame column `{}` is duplicated", name));
    }
    auto value = package_center_value_type_at_depth(trim(parts->second), depth + 1);
    if (!value) return value;
    // The type was parsed in full, so x:array<integer> gets this far and is refused for its kind,
    // while x:integer? is accepted because nullability does not change the kind.
    const Value* kind = value->find("kind");
    if (kind == nullptr || *kind != Value("scalar")) {
      return std::unexpected(fmt::format(
          "Package Center Frame column `{}` must be number, integer, boolean, string, or bytes",
          name));
    }
    columns.push_back(sorted({{"name", name}, {"value", std::move(*value)}, {"optional", false}}));
  }
  // Reached with no columns for frame{} or a blank inside, where the split yields no fields.
  if (columns.empty()) {
    return std::unexpected(std::string("Package Center Frame schema requires at least one column"));
  }
  Value schema = sorted({{"columns", std::move(columns)}, {"additionalColumns", "reject"}});
  return sorted({{"kind", "frame"}, {"nullable", false}, {"schema", std::move(schema)}});
}

// Unlike a frame, an object takes any value type for a field and may be empty: object{} gives an
// empty schema. Fields become members keyed by name and are sorted, so their order in the text is
// not kept.
Converted object_type(std::string_view fields_text, bool nullable, std::size_t depth) {
  if (nullable) {
    return std::unexpected(std::string(
        "Package Center objects are closed and non-nullable; make individual fields nullable "
        "instead"));
  }
  auto fields = package_center_object_fields(fields_text);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Object schema;
  for (std::string_view field : *fields) {
    auto parts = split_colon(field);
    if (!parts) return std::unexpected(std::string("Package Center object fields use name:type"));
    std::string_view name = trim(parts->first);
    if (!package_center_identifier(name)) {
      return std::unexpected(
          fmt::format("Package Center object field `{}` is not a valid identifier", name));
    }
    auto value = package_center_value_type_at_depth(trim(parts->second), depth + 1);
    if (!value) return value;
    // Members are simply appended, so a repeated name has to be searched for. The type is parsed
    // first here, and a bad type is therefore reported ahead of the repetition.
    bool repeated = std::any_of(schema.begin(), schema.end(),
                                [&](const json::Member& m) { return m.first == name; });
    if (repeated) {
      return std::unexpected(fmt::format("Package Center object field `{}` is duplicated", name));
    }
    schema.emplace_back(std::string(name), std::move(*value));
  }
  return sorted({{"kind", "object"}, {"schema", sorted(std::move(schema))}});
}

}  // namespace

std::string default_projection_call_style() {
  return "static";
}
std::string default_projection_execution() {
  return "pure";
}
std::string default_projection_result_adapter() {
  return "direct";
}

std::expected<Value, std::string> package_center_value_type(std::string_view text) {
  return package_center_value_type_at_depth(trim(text), 0);
}

// Recursive core of the parser. For array<integer?>? the last mark makes the array nullable, the
// inside integer? is parsed at depth + 1, and its own mark makes the scalar nullable. Blanks at
// the ends are not removed here; callers that allow them trim first.
std::expected<Value, std::string> package_center_value_type_at_depth(std::string_view text,
                                                                     std::size_t depth) {
  // Depth 32 is still accepted: 32 arrays around a scalar put the scalar at depth 32 and pass,
  // while a 33rd array fails. An empty text, such as the inside of array<>, gets the same answer.
  if (text.empty() || depth > kValueTypeMaxDepth) {
    return std::unexpected(std::string(kNestingLimitText));
  }
  std::string_view base = text;
  bool nullable = base.ends_with('?');
  if (nullable) base.remove_suffix(1);
  if (wrapped(base, "dense<", '>', 6)) return dense_type(inside(base, 6), nullable);
  if (wrapped(base, "array<", '>', 6)) {
    auto element = package_center_value_type_at_depth(inside(base, 6), depth + 1);
    if (!element) return element;
    return sorted({{"kind", "array"}, {"element", std::move(*element)}, {"nullable", nullable}});
  }
  if (wrapped(base, "frame{", '}', 6)) return frame_type(inside(base, 6), nullable, depth);
  if (wrapped(base, "object{", '}', 7)) return object_type(inside(base, 7), nullable, depth);
  if (one_of(base, kScalarNames)) {
    return sorted({{"kind", "scalar"}, {"scalar", base}, {"nullable", nullable}});
  }
  return std::unexpected(
      fmt::format("Package Center discovered unsupported value type `{}`", base));
}

// Commas inside brackets do not split: a:integer,b:object{c:string,d:bytes} gives two fields, the
// second being b:object{c:string,d:bytes}. Both kinds of bracket share one counter, so only the
// balance is checked here; a mismatched pair such as array<integer} is refused later by the type
// parser.
std::expected<std::vector<std::string_view>, std::string> package_center_object_fields(
    std::string_view text) {
  std::vector<std::string_view> fields;
  if (is_blank(text)) return fields;
  std::size_t nesting = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<' || c == '{') {
      ++nesting;
    } else if (c == '>' || c == '}') {
      // nesting is unsigned, so a closing bracket without an opening one must be caught before the
      // decrement.
      if (nesting == 0) return std::unexpected(std::string(kNestingInvalidText));
      --nesting;
    } else if (c == ',' && nesting == 0) {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (nesting > 0) return std::unexpected(std::string(kNestingInvalidText));
  // The text after the last comma is a field even when empty, so a trailing comma makes the frame
  // and object builders fail on a field without a colon.
  fields.push_back(text.substr(start));
  return fields;
}

namespace {

Array texts(const std::vector<std::string>& list) {
  Array out;
  for (const auto& text : list) out.emplace_back(text);
  return out;
}

// Absent and empty members are left out. The order of insertion does not matter, because the
// caller sorts the object before returning it. optional_parameters is not written here; the caller
// turns it into the signature.
Object projection_members(const PackageCenterProjectionRequest& p) {
  Object o;
  if (p.module) o.emplace_back("module", *p.module);
  if (p.library) o.emplace_back("library", *p.library);
  if (p.vexo_export) o.emplace_back("vexoExport", *p.vexo_export);
  o.emplace_back("upstreamExport", p.upstream_export);
  // This literal and the one for execution repeat what the default_projection functions return, so
  // each pair must change together; otherwise the new default would be written out and the old one
  // silently dropped.
  if (p.call_style != "static") o.emplace_back("callStyle", p.call_style);
  if (p.execution != "pure") o.emplace_back("execution", p.execution);
  if (!p.capabilities.empty()) o.emplace_back("capabilities", texts(p.capabilities));
  if (!p.parameters.empty()) o.emplace_back("parameters", texts(p.parameters));
  if (!p.parameter_adapters.empty()) {
    o.emplace_back("parameterAdapters", texts(p.parameter_adapters));
  }
  o.emplace_back("resultType", p.result_type);
  // Written even when it is the default, unlike callStyle and execution.
  o.emplace_back("resultAdapter", p.result_adapter);
  return o;
}

}  // namespace

// Produces one of two forms. Without an optional flag the parameter and result texts are passed on
// unparsed; with one, they are parsed and replaced by a signature object, since the name:type text
// has no place for the flag.
std::expected<Value, std::string> package_center_projection_value(
    const PackageCenterProjectionRequest& projection) {
  // Built member by member from plain texts, so the encoding itself cannot fail here.
  Object members = projection_members(projection);
  const auto& optional = projection.optional_parameters;
  // An empty list and one of only false values both take the plain form.
  if (std::find(optional.begin(), optional.end(), true) == optional.end()) {
    return sorted(std::move(members));
  }
  Array parameters;
  for (std::size_t i = 0; i < projection.parameters.size(); ++i) {
    const std::string& text = projection.parameters[i];
    auto parts = split_colon(text);
    if (!parts) {
      return std::unexpected(std::string("Package Center parameters must use the name:type form"));
    }
    // The name is checked as written, with no trimming, whereas the type after the colon is
    // trimmed.
    if (!package_center_identifier(parts->first)) {
      return std::unexpected(
          fmt::format("Package Center parameter `{}` is not a valid identifier", parts->first));
    }
    auto value = package_center_value_type_at_depth(trim(parts->second), 0);
    if (!value) return value;
    // Flags are matched by position, and a list shorter than the parameters leaves the rest
    // required: x:integer and y:string with flags false, true give optional false for x and true
    // for y.
    bool is_optional = i < optional.size() && optional[i];
    parameters.push_back(
        sorted({{"name", parts->first}, {"value", std::move(*value)}, {"optional", is_optional}}));
  }
  // The signature takes the place of these two members, so the types are not stated twice in the
  // result.
  std::erase_if(members, [](const json::Member& m) {
    return m.first == "parameters" || m.first == "resultType";
  });
  auto result = package_center_value_type_at_depth(trim(projection.result_type), 0);
  if (!result) return result;
  members.emplace_back("signature",
                       sorted({{"parameters", std::move(parameters)}, {"result", *result}}));
  return sorted(std::move(members));
}

}  // namespace vexo::desktop::package_center
