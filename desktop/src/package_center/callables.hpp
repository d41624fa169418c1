/*
 * Holds a callable query and its answer as plain structs, each paired with a json Record that maps
 * its members to camelCase keys. The request goes to plan_callables, while the report nests
 * callables, their parameters and notices, so its Record relies on those of the inner types. A new
 * member needs an entry in the matching field list as well, because nothing else links the two.
 */
#pragma once

// Callable exploration: which callables of an upstream package, named by an exact coordinate,
// the package tool could project as extension exports. The request is checked and turned into
// the tool's arguments here; the report is carried as the tool wrote it, its absent defaults
// filled in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package_center/discovery.hpp"
#include "package_center/projection.hpp"

namespace vexo::desktop::package_center {

// Applies when a request names no limit, and has to stay within the range of 1 to 100 that
// plan_callables accepts.
inline constexpr std::uint64_t kDefaultCallableLimit = 40;

// Filling this struct checks nothing; the rules for coordinate, limit, module and registry are
// applied in plan_callables.
struct PackageCenterCallableRequest {
  std::string coordinate;
  std::optional<std::string> module;
  std::uint64_t limit = kDefaultCallableLimit;
  std::optional<std::string> registry_url;
  std::optional<std::string> registry_credential_env;
  std::optional<std::string> registry_username;
};

// The optional flag is a property of the described parameter, whereas value_type is a value that
// may itself be missing from the report.
struct PackageCenterCallableParameter {
  std::string name;
  std::optional<std::string> value_type;
  bool optional = false;
};

// One candidate from the report. The execution member starts from default_projection_execution(),
// so an entry that omits it still holds a usable value, whereas selectable starts as false until
// the report says otherwise.
struct PackageCenterCallable {
  std::string id;
  std::optional<std::string> module;
  std::string name;
  std::string suggested_vexo_export;
  std::vector<PackageCenterCallableParameter> parameters;
  std::vector<std::string> parameter_adapters;
  std::optional<std::string> result_type;
  std::string execution = default_projection_execution();
  bool selectable = false;
  std::string confidence;
  std::string source;
  std::vector<std::string> notes;
};

struct PackageCenterCallableNotice {
  std::string level;
  std::string message;
};

// The coordinate and ecosystem here are what the report states; nothing in this header compares
// them with the request.
struct PackageCenterCallableReport {
  std::string coordinate;
  std::string ecosystem;
  std::string status;
  std::string summary;
  std::vector<PackageCenterCallable> callables;
  std::vector<std::string> modules;
  std::vector<PackageCenterCallableNotice> notices;
};

// Builds arguments only and runs nothing. On failure the result holds the text of the first rule
// broken.
TextResult<QueryPlan> plan_callables(const PackageCenterCallableRequest& request);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

// Only the coordinate is required. A missing limit becomes 40, but an explicit 0 is kept as 0 and
// then refused by plan_callables, so the two cases differ.
template <>
struct Record<desktop::package_center::PackageCenterCallableRequest> {
  using R = desktop::package_center::PackageCenterCallableRequest;
  static constexpr std::string_view expectation = "struct PackageCenterCallableRequest";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("coordinate", &R::coordinate), optional("module", &R::module),
                   defaulted("limit", &R::limit), optional("registryUrl", &R::registry_url),
                   optional("registryCredentialEnv", &R::registry_credential_env),
                   optional("registryUsername", &R::registry_username));
};

// The type uses package_center's nullable and not the json optional of the request, so changing
// one helper leaves the other's fields as they were.
template <>
struct Record<desktop::package_center::PackageCenterCallableParameter> {
  using R = desktop::package_center::PackageCenterCallableParameter;
  static constexpr std::string_view expectation = "struct PackageCenterCallableParameter";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("name", &R::name), desktop::package_center::nullable("valueType", &R::value_type),
      required("optional", &R::optional));
};

// The keys parameterAdapters and execution are the ones with defaults. An empty adapter list is
// left out again when written, while parameters and notes are required even when they hold
// nothing.
template <>
struct Record<desktop::package_center::PackageCenterCallable> {
  using R = desktop::package_center::PackageCenterCallable;
  static constexpr std::string_view expectation = "struct PackageCenterCallable";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("id", &R::id), desktop::package_center::nullable("module", &R::module),
      required("name", &R::name), required("suggestedVexoExport", &R::suggested_vexo_export),
      required("parameters", &R::parameters),
      defaulted("parameterAdapters", &R::parameter_adapters).omit_if_empty(),
      desktop::package_center::nullable("resultType", &R::result_type),
      defaulted("execution", &R::execution), required("selectable", &R::selectable),
      required("confidence", &R::confidence), required("source", &R::source),
      required("notes", &R::notes));
};

// Both keys are required, so a notice without a level is rejected and not given a default one.
template <>
struct Record<desktop::package_center::PackageCenterCallableNotice> {
  using R = desktop::package_center::PackageCenterCallableNotice;
  static constexpr std::string_view expectation = "struct PackageCenterCallableNotice";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("level", &R::level), required("message", &R::message));
};

// The three lists are required too: a report that found nothing has to carry them as empty arrays,
// and one that drops a key does not parse.
template <>
struct Record<desktop::package_center::PackageCenterCallableReport> {
  using R = desktop::package_center::PackageCenterCallableReport;
  static constexpr std::string_view expectation = "struct PackageCenterCallableReport";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("coordinate", &R::coordinate), required("ecosystem", &R::ecosystem),
                   required("status", &R::status), required("summary", &R::summary),
                   required("callables", &R::callables), required("modules", &R::modules),
                   required("notices", &R::notices));
};

}  // namespace vexo::json
