#pragma once

// Literal declarations of a manifest: the exports that parse and compile a literal kind, and
// the calling contract and result envelope that those exports must declare.

#include <optional>
#include <string>

#include "vexo/extension/error.hpp"
#include "vexo/extension/export_spec.hpp"

namespace vexo::extension {

struct TemplateDelimiters {
  std::string open;
  std::string close;
  bool operator==(const TemplateDelimiters&) const = default;
};

struct LiteralSpec {
  std::string name;
  std::string parser_export;
  std::optional<std::string> template_export;
  std::optional<TemplateDelimiters> template_delimiters;
  bool operator==(const LiteralSpec&) const = default;
};

struct PackageManifest;

namespace literals {

// Every literal declaration against the manifest's exports, in list order; the first failure.
// A manifest without literals passes whatever its schema version. Declaration faults carry
// ManifestInvalid, a parser or compiler that breaks its calling contract OutputInvalid.
ExtensionStatus validate_manifest(const PackageManifest& manifest);

// The calling contract of a literal parser or template compiler: pure, exact, scalar and
// capability-free, one required string argument, and the result envelope v1 of a portable
// values element. Failures carry OutputInvalid.
ExtensionStatus validate_parser(const ExportSpec& parser);

// The result envelope v1 of `values_element`: an object of "diagnostics" (an array of
// {code, end, message, severity, start}), "values" (a non-nullable array of the element) and
// "version" (an integer).
ValueType result_type(ValueType values_element);

// Arrays (at any nesting), objects of portable fields and untagged number, integer, boolean
// or string scalars; nullability plays no part.
bool portable_type(const ValueType& value);

}  // namespace literals
}  // namespace vexo::extension
