#pragma once

// The record with which the front end asks for a package acquisition, and the two checks that
// every Package Center command accepting a custom registry shares. A request never carries a
// credential: it names the environment variable the package tool reads it from.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/argument_skeleton.hpp"
#include "package_center/discovery.hpp"
#include "package_center/projection.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

struct PackageCenterWorkerCredentialRequest {
  std::string capability;
  std::string scheme;
  std::string variable;
  std::optional<std::string> header;

  friend bool operator==(const PackageCenterWorkerCredentialRequest&,
                         const PackageCenterWorkerCredentialRequest&) = default;
};

struct PackageCenterAcquisitionRequest {
  std::string workspace;
  std::string ecosystem;
  std::string coordinate;
  std::string slot;
  std::optional<std::string> package_name;
  std::optional<std::string> module;
  std::optional<std::string> library;
  std::string upstream_export;
  std::string call_style = default_projection_call_style();
  std::optional<std::string> vexo_export;
  std::vector<std::string> parameters;
  std::string result_type;
  std::vector<PackageCenterProjectionRequest> exports;
  std::vector<PackageCenterWorkerCredentialRequest> worker_credentials;
  std::optional<std::string> baseline;
  bool allow_build_scripts = false;
  bool synchronize_workspace = true;
  std::optional<std::string> policy_path;
  std::optional<std::string> advisories_path;
  std::optional<std::string> registry_url;
  std::optional<std::string> registry_credential_env;
  std::optional<std::string> registry_username;

  friend bool operator==(const PackageCenterAcquisitionRequest&,
                         const PackageCenterAcquisitionRequest&) = default;
};

// The optional custom registry URL with its optional credential variable and user name.
std::expected<void, std::string> validate_registry_request(
    const std::optional<std::string>& url, const std::optional<std::string>& credential_env,
    const std::optional<std::string>& username);

// The credential variable and user name alone; the variable must be set, non-empty, in this
// process's environment (its value is only tested, never kept).
std::expected<void, std::string> validate_registry_credential(
    const std::optional<std::string>& credential_env, const std::optional<std::string>& username);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterWorkerCredentialRequest> {
  using C = desktop::package_center::PackageCenterWorkerCredentialRequest;
  static constexpr std::string_view expectation = "struct PackageCenterWorkerCredentialRequest";
  static constexpr auto fields =
      json::fields(required("capability", &C::capability), required("scheme", &C::scheme),
                   required("variable", &C::variable), optional("header", &C::header));
};

template <>
struct Record<desktop::package_center::PackageCenterAcquisitionRequest> {
  using R = desktop::package_center::PackageCenterAcquisitionRequest;
  static constexpr std::string_view expectation = "struct PackageCenterAcquisitionRequest";
  static constexpr auto fields = json::fields(
      required("workspace", &R::workspace), required("ecosystem", &R::ecosystem),
      required("coordinate", &R::coordinate), required("slot", &R::slot),
      optional("packageName", &R::package_name), optional("module", &R::module),
      optional("library", &R::library), defaulted("upstreamExport", &R::upstream_export),
      defaulted("callStyle", &R::call_style), optional("vexoExport", &R::vexo_export),
      defaulted("parameters", &R::parameters), defaulted("resultType", &R::result_type),
      defaulted("exports", &R::exports), defaulted("workerCredentials", &R::worker_credentials),
      optional("baseline", &R::baseline), defaulted("allowBuildScripts", &R::allow_build_scripts),
      defaulted("synchronizeWorkspace", &R::synchronize_workspace),
      optional("policyPath", &R::policy_path), optional("advisoriesPath", &R::advisories_path),
      optional("registryUrl", &R::registry_url),
      optional("registryCredentialEnv", &R::registry_credential_env),
      optional("registryUsername", &R::registry_username));
};

}  // namespace vexo::json

namespace vexo::desktop::commands {

// A request names the export it projects by its keys, or lists its exports; without either it
// is refused ("Package Center export is invalid", then "... result type is invalid").
template <>
struct ArgumentKeyGroups<package_center::PackageCenterAcquisitionRequest> {
  static constexpr std::array<std::string_view, 2> kOneExport{"upstreamExport", "resultType"};
  static constexpr std::array<std::string_view, 1> kExportList{"exports"};
  static constexpr std::array<KeyGroup, 2> groups{{{kOneExport}, {kExportList}}};
};

// What an ecosystem requires of every projected export, and of the request, its entry in the
// ecosystems' catalog says: a module (NuGet's type, Maven's class), a library, a baseline. The
// acquisition plan refuses a request without them; the form names them from here, and where the
// request's module is to be had: the release's preflight proposes it.
template <>
struct ArgumentKeysNeeded<package_center::PackageCenterAcquisitionRequest> {
  static constexpr std::array<NeededKey, 5> kByEcosystem{{
      {"module", "module.required",
       NeededValueFrom{"preflight_package_center",
                       &argument_shape<package_center::PackageCenterPreflightReport>,
                       "defaults.module"}},
      {"library", "requiresLibrary"},
      {"baseline", "requiresBaseline"},
      {"exports[].module", "module.required"},
      {"exports[].library", "requiresLibrary"},
  }};
  static constexpr std::array<NeededBy, 1> needed{{{
      .answer = "list_package_center_ecosystems",
      .answer_shape = &argument_shape<package_center::PackageCenterEcosystemCatalog>,
      .entries = "ecosystems",
      .match = "id",
      .by = "ecosystem",
      .keys = kByEcosystem,
  }}};
};

}  // namespace vexo::desktop::commands
