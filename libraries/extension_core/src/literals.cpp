// Literal declarations against the exports that parse and compile them, and the calling
// contract of those exports.

#include "vexo/extension/literals.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "rules.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/extension/templates.hpp"

namespace vexo::extension::literals {
namespace {

using detail::manifest_invalid;

// A minimum: higher schema versions pass this particular test.
constexpr std::uint32_t kLiteralSchema = 3;

std::unexpected<ExtensionError> output_invalid(std::string_view message) {
  return extension_error(ExtensionErrorCode::OutputInvalid, std::string(message));
}

// A letter or "_" first, then letters, digits or "_": unlike an extension identifier, no "-".
bool is_literal_name(std::string_view name) {
  auto word = [](char c) {
    return detail::is_ascii_letter(c) || detail::is_ascii_digit(c) || c == '_';
  };
  return !name.empty() && (detail::is_ascii_letter(name.front()) || name.front() == '_') &&
         std::ranges::all_of(name, word);
}

// Folds ASCII letters alone and leaves other bytes as they are, so `Date` and `DATE` both become
// `date`.
std::string fold_case(std::string_view name) {
  std::string folded(name);
  for (auto& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// These five fields are part of the envelope that validate_parser compares for equality, so a
// parser whose diagnostics lack `start` or add a field is refused.
ValueType diagnostic_type() {
  using detail::integer_type;
  using detail::string_type;
  ValueType::Object diagnostic;
  diagnostic.schema.emplace("code", string_type());
  diagnostic.schema.emplace("end", integer_type());
  diagnostic.schema.emplace("message", string_type());
  diagnostic.schema.emplace("severity", string_type());
  diagnostic.schema.emplace("start", integer_type());
  return diagnostic;
}

// A literal may have no template part, or a compiler without delimiters; delimiters without a
// compiler are refused.
ExtensionStatus validate_template(const PackageManifest& manifest, const LiteralSpec& literal) {
  if (literal.template_delimiters) {
    if (!literal.template_export) {
      return manifest_invalid("template delimiters require a template compiler export");
    }
    const auto& delimiters = *literal.template_delimiters;
    // The delimiter check reports plain text, which is given the ManifestInvalid code here.
    if (auto ok = templates::validate_delimiters(delimiters.open, delimiters.close); !ok) {
      return extension_error(ExtensionErrorCode::ManifestInvalid, std::move(ok.error()));
    }
  }
  if (!literal.template_export) return {};
  const auto* compiler = manifest.find_export(*literal.template_export);
  if (compiler == nullptr) {
    return manifest_invalid("missing template compiler `{}`", *literal.template_export);
  }
  // A template compiler has to meet the full parser contract first, including the portable element
  // type; the next test then narrows its result to the construction plan.
  if (auto ok = validate_parser(*compiler); !ok) return ok;
  if (compiler->signature.result != result_type(templates::plan_type())) {
    return manifest_invalid("template compiler must return the construction-plan envelope");
  }
  return {};
}

}  // namespace

// A manifest without literals passes whatever its schema version. Otherwise the literals are
// checked in order and the first failure ends the validation.
ExtensionStatus validate_manifest(const PackageManifest& manifest) {
  if (manifest.literals.empty()) return {};
  if (manifest.schema_version < kLiteralSchema) {
    return manifest_invalid("literal declarations require manifest schema 3");
  }
  // Names are compared case folded, with those of earlier literals and of every export.
  std::set<std::string> export_names;
  // Collected before the loop so that a literal is compared with exports declared anywhere in the
  // manifest. A literal `Date` conflicts with an export `date`, even if that export is its own
  // parser.
  for (const auto& exported : manifest.exports) export_names.insert(fold_case(exported.name));
  std::set<std::string> literal_names;
  for (const auto& literal : manifest.literals) {
    auto folded = fold_case(literal.name);
    // Short-circuiting keeps malformed names out of the set, and insert both records the name and
    // reveals a repeat.
    if (!is_literal_name(literal.name) || !literal_names.insert(folded).second ||
        export_names.contains(folded)) {
      return manifest_invalid("invalid or conflicting literal name `{}`", literal.name);
    }
    const auto* parser = manifest.find_export(literal.parser_export);
    if (parser == nullptr) {
      return manifest_invalid("missing literal parser `{}`", literal.parser_export);
    }
    if (auto ok = validate_parser(*parser); !ok) return ok;
    if (auto ok = validate_template(manifest, literal); !ok) return ok;
  }
  return {};
}

// Contract breaches are reported as OutputInvalid and not ManifestInvalid, also when the check is
// reached through validate_manifest.
ExtensionStatus validate_parser(const ExportSpec& parser) {
  const auto& parameters = parser.signature.parameters;
  // The size test must stay ahead of the front() calls, which are undefined on an empty list.
  const bool contract =
      parser.execution == ExecutionClass::Pure && parser.determinism == Determinism::Exact &&
      parser.invocation == InvocationShape::Scalar && parser.capabilities.empty() &&
      parameters.size() == 1 && !parameters.front().optional &&
      parameters.front().value == detail::string_type();
  if (!contract) {
    return output_invalid(
        "literal parsers require one string argument, pure exact scalar execution and no "
        "capabilities");
  }
  // The result is checked by reconstruction: the element type is taken from `values`, the full
  // envelope is built from it with result_type, and the two are compared. For integer values, the
  // declared result must equal result_type(integer).
  const auto* result = parser.signature.result.get_if<ValueType::Object>();
  if (result == nullptr) return output_invalid("literal parser result must use result envelope v1");
  auto values = result->schema.find("values");
  const auto* array =
      values == result->schema.end() ? nullptr : values->second.get_if<ValueType::Array>();
  if (array == nullptr || array->nullable) {
    return output_invalid("literal parser result must declare nonnullable values array");
  }
  // The comparison also catches what was not looked at above, such as a missing `version`, a wrong
  // diagnostics type or an extra field.
  if (!portable_type(*array->element) || parser.signature.result != result_type(*array->element)) {
    return output_invalid("unsupported literal value type or result envelope");
  }
  return {};
}

// Shared by the parser and template checks, so a change to the envelope affects both.
ValueType result_type(ValueType values_element) {
  ValueType::Object envelope;
  envelope.schema.emplace("diagnostics", detail::array_type(diagnostic_type()));
  envelope.schema.emplace("values", detail::array_type(std::move(values_element)));
  envelope.schema.emplace("version", detail::integer_type());
  return envelope;
}

// Unwraps nested arrays in a loop and recurses into object fields, so an array of objects with
// string fields is portable. One unportable field spoils the whole type, while an object without
// fields passes.
bool portable_type(const ValueType& value) {
  const ValueType* type = &value;
  while (const auto* array = type->get_if<ValueType::Array>()) type = &*array->element;
  if (const auto* object = type->get_if<ValueType::Object>()) {
    return std::ranges::all_of(object->schema,
                               [](const auto& field) { return portable_type(field.second); });
  }
  const auto* scalar = type->get_if<ValueType::Scalar>();
  // Types that are neither array, object nor scalar, such as handles, end here, as do scalars with
  // a type tag.
  if (scalar == nullptr || scalar->type_tag) return false;
  switch (scalar->scalar) {
    case ScalarType::Number:
    case ScalarType::Integer:
    case ScalarType::Boolean:
    case ScalarType::String:
      return true;
    default:
      return false;
  }
}

}  // namespace vexo::extension::literals
