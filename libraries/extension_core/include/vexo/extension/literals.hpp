#pragma once

// Literal declarations of a manifest: the exports that parse and compile a literal kind.

#include <optional>
#include <string>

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

}  // namespace vexo::extension
