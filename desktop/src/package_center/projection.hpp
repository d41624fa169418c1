#pragma once

// Projected exports: how one upstream callable of a public-ecosystem package becomes one export
// of the extension package an acquisition creates. The record, the value-type texts that
// describe its parameters and result, its rendering into the projection set file, and the
// rules deciding which projections each ecosystem admits.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

std::string default_projection_call_style();
std::string default_projection_execution();
std::string default_projection_result_adapter();

struct PackageCenterProjectionRequest {
  std::optional<std::string> module;
  std::optional<std::string> library;
  std::string upstream_export;
  std::string call_style = default_projection_call_style();
  std::optional<std::string> vexo_export;
  std::string execution = default_projection_execution();
  std::vector<std::string> capabilities;
  std::vector<std::string> parameters;
  std::vector<std::string> parameter_adapters;
  std::vector<bool> optional_parameters;
  std::string result_type;
  std::string result_adapter = default_projection_result_adapter();

  friend bool operator==(const PackageCenterProjectionRequest&,
                         const PackageCenterProjectionRequest&) = default;
};

// The deepest nesting a value-type text may reach below its top level.
inline constexpr std::size_t kValueTypeMaxDepth = 32;

// The value-type JSON of the extension package model for a text, trimmed first, at depth 0.
std::expected<json::Value, std::string> package_center_value_type(std::string_view text);
// The same for the untrimmed text at a nesting depth (0 at the top).
std::expected<json::Value, std::string> package_center_value_type_at_depth(std::string_view text,
                                                                           std::size_t depth);
// The inside of a frame or object text split at its top-level commas; views into `text`,
// untrimmed. An empty or all-blank text has no fields.
std::expected<std::vector<std::string_view>, std::string> package_center_object_fields(
    std::string_view text);
// One projection as the object the package tool reads from the projection set file; members
// in key order.
std::expected<json::Value, std::string> package_center_projection_value(
    const PackageCenterProjectionRequest& projection);

// Nothing when every projection suits the ecosystem, else the first failure met.
std::expected<void, std::string> validate_projected_exports(
    std::string_view ecosystem, const std::vector<PackageCenterProjectionRequest>& projections);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterProjectionRequest> {
  using P = desktop::package_center::PackageCenterProjectionRequest;
  static constexpr std::string_view expectation = "struct PackageCenterProjectionRequest";
  static constexpr auto fields = json::fields(
      optional("module", &P::module), optional("library", &P::library),
      required("upstreamExport", &P::upstream_export), defaulted("callStyle", &P::call_style),
      optional("vexoExport", &P::vexo_export), defaulted("execution", &P::execution),
      defaulted("capabilities", &P::capabilities), defaulted("parameters", &P::parameters),
      defaulted("parameterAdapters", &P::parameter_adapters),
      defaulted("optionalParameters", &P::optional_parameters),
      required("resultType", &P::result_type), defaulted("resultAdapter", &P::result_adapter));
};

}  // namespace vexo::json
