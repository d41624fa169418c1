#include "package_center/acquisition.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "package_center/field_rules.hpp"
#include "package_center/projection.hpp"
#include "package_center/runner.hpp"
#include "package_center/runtime_intent.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// Step 3: a governed or advisory-bound workspace names its reviewed files.
TextResult<void> check_governance(const PackageCenterAcquisitionRequest& request,
                                  const fs::path& workspace) {
  if (!request.synchronize_workspace) return {};
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return fail(std::move(catalog.error()));
  if (!*catalog || !(*catalog)->is_object()) return {};
  auto bound = [&](std::string_view key) {
    const json::Value* digest = (*catalog)->find(key);
    return digest != nullptr && !digest->is_null();
  };
  if (bound("policyDigest") && !request.policy_path) {
    return fail(
        "this governed workspace requires its reviewed package policy before acquisition "
        "synchronization");
  }
  if (bound("advisoryDigest") && !request.advisories_path) {
    return fail(
        "this advisory-bound workspace requires its reviewed advisory snapshot before "
        "acquisition synchronization");
  }
  return {};
}

std::vector<PackageCenterProjectionRequest> projection_list(
    const PackageCenterAcquisitionRequest& request) {
  if (!request.exports.empty()) return request.exports;
  PackageCenterProjectionRequest single;
  single.module = request.module;
  single.library = request.library;
  single.upstream_export = request.upstream_export;
  single.call_style = request.call_style;
  single.vexo_export = request.vexo_export;
  single.parameters = request.parameters;
  single.result_type = request.result_type;
  single.execution = "pure";
  single.result_adapter = "direct";
  return {std::move(single)};
}

TextResult<void> check_worker_credentials(
    const std::vector<PackageCenterWorkerCredentialRequest>& credentials,
    const std::vector<PackageCenterProjectionRequest>& projections) {
  if (credentials.size() > kMaxWorkerCredentials) {
    return fail("Package Center accepts at most 16 worker credential profiles");
  }
  std::set<std::string, std::less<>> requested;
  for (const auto& projection : projections) {
    requested.insert(projection.capabilities.begin(), projection.capabilities.end());
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& credential : credentials) {
    if (auto ok = validate_package_center_network_capability(credential.capability); !ok) {
      return ok;
    }
    if (!requested.contains(credential.capability)) {
      return fail(
          fmt::format("worker credential capability `{}` is not requested by a selected "
                      "action",
                      credential.capability));
    }
    if (!seen.insert(credential.capability).second) {
      return fail(
          fmt::format("worker credential capability `{}` is repeated", credential.capability));
    }
    if (!valid_runtime_variable(credential.variable)) {
      return fail(fmt::format(
          "worker credential variable `{}` is not a valid non-Vexo environment-variable name",
          credential.variable));
    }
    if (credential.scheme == "bearer") {
      if (credential.header) return fail("bearer worker credentials must not specify a header");
    } else if (credential.scheme == "api_key") {
      if (!credential.header || !admitted_runtime_api_key_header(*credential.header)) {
        return fail("api_key worker credentials require an admitted API-key header");
      }
    } else {
      return fail("worker credential scheme must be `bearer` or `api_key`");
    }
  }
  return {};
}

TextResult<void> check_ecosystem(const PackageCenterAcquisitionRequest& request,
                                 const std::vector<PackageCenterProjectionRequest>& projections) {
  auto all_have = [&](auto member) {
    for (const auto& projection : projections) {
      if (!has_text(projection.*member)) return false;
    }
    return true;
  };
  const std::string& ecosystem = request.ecosystem;
  if (ecosystem == "nuget" && !all_have(&PackageCenterProjectionRequest::module)) {
    return fail("NuGet acquisition requires a fully-qualified type in Module");
  }
  if (ecosystem == "maven" && !all_have(&PackageCenterProjectionRequest::module)) {
    return fail("Maven acquisition requires a fully-qualified JVM class in Module");
  }
  if (ecosystem != "vcpkg") {
    if (request.allow_build_scripts)
      return fail("build-script authority is available only for vcpkg");
    return {};
  }
  if (!all_have(&PackageCenterProjectionRequest::module) ||
      !all_have(&PackageCenterProjectionRequest::library)) {
    return fail("vcpkg acquisition requires both Header and pkg-config library");
  }
  if (!request.baseline || request.baseline->size() != 40 || !lower_hex(*request.baseline)) {
    return fail("vcpkg acquisition requires a lowercase 40-hex baseline");
  }
  if (!request.allow_build_scripts) {
    return fail("vcpkg acquisition requires explicit port-build authority");
  }
  return {};
}

// Step 12: any entry at the slot path, a dangling link included, is a slot in use; the test
// never follows a link, so `--output` can never be led through one.
TextResult<void> check_slot_free(const fs::path& slot_directory, std::string_view slot) {
  struct stat status {};
  if (::lstat(slot_directory.c_str(), &status) == 0 || errno != ENOENT) {
    return fail(fmt::format("package slot {} already exists", slot));
  }
  return {};
}

TextResult<ProjectionSetFile> write_projection_set(
    const std::vector<PackageCenterProjectionRequest>& projections) {
  json::Array rendered;
  for (const auto& projection : projections) {
    auto value = package_center_projection_value(projection);
    if (!value) return fail(std::move(value.error()));
    rendered.push_back(std::move(*value));
  }
  json::Value document = json::Object{};
  document.set("exports", json::Value(std::move(rendered)));
  document.set("schemaVersion", json::Value(1));

  std::error_code error;
  fs::path directory = fs::temp_directory_path(error);
  if (error) return fail(fmt::format("create package projection set: {}", error.message()));
  std::string name_template =
      (directory / (std::string(kProjectionFilePrefix) + "XXXXXX.json")).string();
  const int fd = ::mkstemps(name_template.data(), 5);
  if (fd < 0) {
    return fail(fmt::format("create package projection set: {}", os_error_text(errno)));
  }
  files::Fd file(fd);
  ProjectionSetFile owned{fs::path(name_template)};
  if (auto written = files::write_all(file, as_bytes(json::write_pretty(document))); !written) {
    return fail(fmt::format("write package projection set: {}", files_error_text(written.error())));
  }
  if (auto synced = files::sync(file); !synced) {
    return fail(
        fmt::format("persist package projection set: {}", files_error_text(synced.error())));
  }
  return owned;
}

std::vector<std::string> add_arguments(const PackageCenterAcquisitionRequest& request,
                                       const fs::path& slot_directory,
                                       const std::optional<ProjectionSetFile>& projection_file) {
  const bool single = !projection_file.has_value();
  std::vector<std::string> args = {"--json",           "package",  "add",
                                   request.coordinate, "--output", path_text(slot_directory)};
  if (single) {
    args.insert(args.end(), {"--export", request.upstream_export, "--result", request.result_type});
  } else {
    args.insert(args.end(), {"--projections", path_text(projection_file->path())});
  }
  push_option(args, "--name", request.package_name);
  if (single) {
    push_option(args, "--module", request.module);
    push_option(args, "--library", request.library);
    push_option(args, "--as", request.vexo_export);
  }
  push_option(args, "--baseline", request.baseline);
  push_option(args, "--registry", request.registry_url);
  push_option(args, "--credential-env", request.registry_credential_env);
  push_option(args, "--registry-user", request.registry_username);
  if (single) {
    for (const auto& parameter : request.parameters) {
      args.insert(args.end(), {"--parameter", parameter});
    }
  }
  if (request.ecosystem == "vcpkg") args.emplace_back("--allow-build-scripts");
  return args;
}

}  // namespace

ProjectionSetFile::ProjectionSetFile(ProjectionSetFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ProjectionSetFile& ProjectionSetFile::operator=(ProjectionSetFile&& other) noexcept {
  if (this != &other) {
    ProjectionSetFile discarded(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ProjectionSetFile::~ProjectionSetFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string import_alias(std::string_view slot) {
  std::string alias;
  for (char c : slot) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    alias.push_back(keep ? c : '_');
  }
  if (!alias.empty() && alias.front() >= '0' && alias.front() <= '9') alias.insert(0, "package_");
  return alias;
}

TextResult<AcquisitionPlan> build_acquisition_plan(const PackageCenterAcquisitionRequest& request) {
  auto workspace = canonical_workspace(request.workspace);
  if (!workspace) return fail(std::move(workspace.error()));
  if (request.advisories_path && !request.policy_path) {
    return fail("a workspace advisory snapshot requires its reviewed package policy");
  }
  if (auto ok = check_governance(request, *workspace); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_ecosystem_coordinate(request.ecosystem, request.coordinate); !ok) {
    return fail(std::move(ok.error()));
  }
  if (request.ecosystem == "gem") {
    return fail(
        "RubyGems acquisition remains disabled while the private CRuby relocation and sandbox "
        "vertical is being certified; search and exact-release preflight remain available");
  }
  if (auto ok = validate_slot(request.slot); !ok) return fail(std::move(ok.error()));
  if (request.exports.size() > kMaxProjectedExports) {
    return fail("Package Center accepts 1..=64 projected exports per package");
  }
  const auto projections = projection_list(request);
  if (auto ok = validate_projected_exports(request.ecosystem, projections); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = check_worker_credentials(request.worker_credentials, projections); !ok) {
    return fail(std::move(ok.error()));
  }
  if (request.package_name) {
    if (auto ok =
            validate_field(*request.package_name, "Vexo package name", kPackageNameMaxBytes, false);
        !ok) {
      return fail(std::move(ok.error()));
    }
  }
  if (request.baseline) {
    if (auto ok = validate_field(*request.baseline, "baseline", kBaselineMaxBytes, false); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  if (auto ok = check_ecosystem(request, projections); !ok) return fail(std::move(ok.error()));
  const fs::path slot_directory = *workspace / ".vexo" / "packages" / request.slot;
  if (auto ok = check_slot_free(slot_directory, request.slot); !ok) {
    return fail(std::move(ok.error()));
  }
  std::optional<ProjectionSetFile> projection_file;
  if (!request.exports.empty()) {
    auto written = write_projection_set(projections);
    if (!written) return fail(std::move(written.error()));
    projection_file.emplace(std::move(*written));
  }
  auto setup =
      package_center_runtime_setup(request.ecosystem, projections, request.worker_credentials,
                                   *workspace, slot_directory, request.synchronize_workspace);
  if (!setup) return fail(std::move(setup.error()));
  AcquisitionPlan plan;
  plan.arguments = add_arguments(request, slot_directory, projection_file);
  plan.workspace = *workspace;
  plan.package_directory = slot_directory;
  plan.coordinate = request.coordinate;
  plan.import_alias = import_alias(request.slot);
  plan.runtime_setup = std::move(*setup);
  plan.worker_credentials = request.worker_credentials;
  plan.policy_path = request.policy_path;
  plan.advisories_path = request.advisories_path;
  plan.projection_file = std::move(projection_file);
  plan.synchronize_workspace = request.synchronize_workspace;
  return plan;
}

}  // namespace vexo::desktop::package_center
