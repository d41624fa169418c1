// Template literals: the delimiter rule and the construction-plan value type.

#include "vexo/extension/templates.hpp"

#include <fmt/format.h>

#include "rules.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::extension::templates {
namespace {

bool is_valid_delimiter(std::string_view text) {
  // The limit counts bytes, so a delimiter made of one three-byte character uses up three of them.
  return !text.empty() && text.size() <= kDelimiterMaxBytes && !has_control_character(text);
}

}  // namespace

// Both delimiters share one message, which does not say which of the two failed.
std::expected<void, std::string> validate_delimiters(std::string_view open,
                                                     std::string_view close) {
  if (is_valid_delimiter(open) && is_valid_delimiter(close)) return {};
  return std::unexpected(
      fmt::format("template delimiters require 1..={} UTF-8 bytes without control characters",
                  kDelimiterMaxBytes));
}

// Nodes lie in one flat array and `children` holds integers rather than nested nodes, which keeps
// the type finite: plan at depth 0, nodes array at 1, node at 2, children array at 3, integer at
// 4.
ValueType plan_type() {
  using detail::array_type;
  using detail::integer_type;
  using detail::string_type;
  ValueType::Object node;
  node.schema.emplace("children", array_type(integer_type()));
  node.schema.emplace("keys", array_type(string_type()));
  node.schema.emplace("kind", string_type());
  node.schema.emplace("slot", integer_type());
  node.schema.emplace("text", string_type());
  ValueType::Object plan;
  // Moves node away, so its schema must be complete by this point.
  plan.schema.emplace("nodes", array_type(std::move(node)));
  plan.schema.emplace("root", integer_type());
  plan.schema.emplace("version", integer_type());
  return plan;
}

}  // namespace vexo::extension::templates
