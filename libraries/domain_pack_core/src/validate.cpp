/*
 * Decides whether a Domain Pack manifest is well formed, working on its fields alone and opening
 * none of the files it names. `DomainPackManifest::validate` runs small steps in a fixed order and
 * returns the first error. The schema and kind pair is settled early because later steps look at
 * the schema version alone. The steps that meet artifacts share one `ArtifactPaths` table, which
 * makes paths unique across the different lists, while ids are unique within their own list. The
 * public validators at the end hold the text rules for ids, versions, digests and paths that the
 * steps build on.
 */
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <set>
#include <span>
#include <utility>

#include "vexo/domain_pack_core/manifest.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/semver.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::domain_pack {
namespace {

// These limits count bytes, not characters; for the two id forms that is the same, as they admit
// ASCII alone.
constexpr std::size_t kSlugMaxBytes = 80;
constexpr std::size_t kOpenIdMaxBytes = 160;
constexpr std::size_t kProductIdMaxBytes = 256;

// A closed vocabulary compared by exact text, like the three below. A new name must be added here
// before a manifest can request it.
constexpr std::string_view kRequestedCapabilities[] = {"job.run",
                                                       "app.route",
                                                       "model.read",
                                                       "model.write",
                                                       "connector.call",
                                                       "process.execute.v1",
                                                       "scientific.gromacs.run"};
constexpr std::string_view kResourceKinds[] = {
    "schema",        "fixture",        "calendar",         "rate-table",       "terminology",
    "golden-output", "reference-data", "standard-profile", "evidence-template"};
constexpr std::string_view kDeploymentModes[] = {"desktop", "on-prem", "private-cloud", "cloud"};
constexpr std::string_view kNetworkEgress[] = {"forbidden", "restricted", "allowed"};

bool one_of(std::span<const std::string_view> vocabulary, std::string_view value) {
  return std::ranges::find(vocabulary, value) != vocabulary.end();
}

bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Must start with a letter and must not end in a separator, though separators may follow each
// other: with `-` allowed, `a--b` passes while `1ab` and `ab-` fail. The empty check has to come
// first, since `front` and `back` need at least one byte.
bool is_identifier(std::string_view value, std::size_t max_bytes, std::string_view separators) {
  if (value.empty() || value.size() > max_bytes || !is_lower(value.front())) return false;
  auto allowed = [&](char c) {
    return is_lower(c) || is_digit(c) || separators.find(c) != std::string_view::npos;
  };
  return std::ranges::all_of(value.substr(1), allowed) &&
         separators.find(value.back()) == std::string_view::npos;
}

// Compares the text with its trimmed form instead of trimming it, so a label with outer whitespace
// is refused and the accepted one is used exactly as written.
bool is_canonical_bounded_label(std::string_view text) {
  return !text.empty() && text.size() <= kProductIdMaxBytes &&
         trim_unicode_whitespace(text) == text && !has_control_character(text);
}

std::unexpected<DomainPackError> unsafe_path(std::string_view path) {
  return fail(fmt::format("path `{}` is not a safe relative path", path));
}

// Non-empty, not beginning with "/", no ".." component. Only a dot can begin "..", so the search
// goes from one dot to the next.
bool is_safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (auto at = path.find('.'); at != std::string_view::npos; at = path.find('.', at + 1)) {
    // In `a/../b` the dot at index 2 follows a slash, is doubled and is followed by a slash, so
    // the path is refused. `a..b` fails the start test and `...` the end test, so both stay
    // allowed as ordinary names.
    const bool starts = at == 0 || path[at - 1] == '/';
    const bool dot_dot = path.substr(at, 2) == "..";
    const bool ends = at + 2 == path.size() || (at + 2 < path.size() && path[at + 2] == '/');
    if (starts && dot_dot && ends) return false;
  }
  return true;
}

// Every artifact path of one manifest, in whichever list, is unique by its text as written. The
// paths met are kept as views in one table of twice as many slots as the manifest has artifacts,
// probed from each path's hash: a node allocation and a division for every path, as a standard
// hash set spends them, took most of the validation of a manifest naming thousands of files.
class ArtifactPaths {
 public:
  // A power of two lets a mask replace the modulo, and the extra slots keep at least one empty so
  // that probing ends. Three artifacts give 7, rounded up to 8 slots; none give a single slot. The
  // table does not grow, so `artifact_count` must cover each list whose paths are passed to
  // `repeats`.
  explicit ArtifactPaths(const DomainPackManifest& m)
      : slots_(std::bit_ceil(2 * m.artifact_count() + 1)) {}

  // Whether `path` repeats the path of an artifact met before it. A path's text is never null,
  // so a null view marks an empty slot.
  bool repeats(std::string_view path) {
    // With 8 slots the mask is 7: a hash of 13 starts at slot 5 and, if that is taken, tries 6, 7
    // and then 0.
    const auto mask = slots_.size() - 1;
    for (auto at = std::hash<std::string_view>{}(path)&mask;; at = (at + 1) & mask) {
      auto& slot = slots_[at];
      if (slot.data() == nullptr) {
        // A new path is stored by the very call that asks about it, so asking twice about one
        // artifact reports it as a repeat.
        slot = path;
        return false;
      }
      if (slot == path) return true;
    }
  }

 private:
  // The views point into the manifest's strings, so the manifest must outlive this table and keep
  // its paths unchanged meanwhile.
  std::vector<std::string_view> slots_;
};

// The path enters the table only after it and the digest have passed, so the duplicate check runs
// on well-formed entries. The label serves the error text; it does not separate the paths of one
// list from those of another.
Result<void> validate_artifact(std::string_view label, std::string_view path,
                               std::string_view sha256, ArtifactPaths& paths) {
  if (!is_safe_relative(path)) return unsafe_path(path);
  if (auto ok = validate_sha256(sha256); !ok) return ok;
  if (paths.repeats(path)) return fail(fmt::format("duplicate {} artifact path `{}`", label, path));
  return {};
}

Result<void> validate_named_artifacts(std::string_view label,
                                      const std::vector<DomainPackNamedArtifact>& entries,
                                      ArtifactPaths& paths) {
  // Created anew for each call, so ids are unique per list: a contract and a workflow may share an
  // id, but not a path.
  std::set<std::string_view> ids;
  for (const auto& entry : entries) {
    if (auto ok = validate_id(fmt::format("{} id", label), entry.id); !ok) return ok;
    if (!ids.insert(entry.id).second) {
      return fail(fmt::format("duplicate {} id `{}`", label, entry.id));
    }
    if (auto ok = validate_artifact(label, entry.path, entry.sha256, paths); !ok) return ok;
  }
  return {};
}

Result<void> require_nonblank(std::string_view label, std::string_view owner,
                              std::string_view value) {
  if (is_blank(value)) return fail(fmt::format("{} for `{}` cannot be empty", label, owner));
  return {};
}

Result<void> validate_commercial_admission(const DomainPackManifest& m) {
  // Commercial admission is optional; a manifest without it passes.
  if (m.commercial_admission && !is_canonical_bounded_label(m.commercial_admission->product_id)) {
    return fail("Solution commercial product ID must be a canonical bounded label");
  }
  return {};
}

// Version and kind must belong together: 1 with the v2 kind fails just like an unknown version.
// Later steps rely on this and treat a schema version other than 1 as 2.
Result<void> validate_generation(const DomainPackManifest& m) {
  if ((m.schema_version == 1 && m.kind == kKindV1) ||
      (m.schema_version == 2 && m.kind == kKindV2)) {
    return {};
  }
  return fail(
      fmt::format("Domain Pack schema/kind pair {}/{} is unsupported; expected 1/{} or 2/{}",
                  m.schema_version, m.kind, kKindV1, kKindV2));
}

Result<void> validate_record_admission(const DomainPackManifest& m) {
  // Absence is valid in both generations; the rules below bind only a manifest that asks for
  // record admission.
  if (!m.record_admission) return {};
  if (m.schema_version == 1) return fail("native record admission requires a v2 Solution");
  const auto& contract_id = m.record_admission->contract_id;
  if (auto ok = validate_id("native record contract id", contract_id); !ok) return ok;
  auto named = [&](const DomainPackNamedArtifact& entry) { return entry.id == contract_id; };
  // Looks for the id alone. The contract entries themselves are checked later, in
  // `validate_named_documents`, which also refuses repeated contract ids.
  if (std::ranges::none_of(m.contracts, named)) {
    return fail("native record admission references a missing contract");
  }
  return {};
}

Result<void> validate_purpose(const DomainPackManifest& m) {
  // The lookups below need an object, so other JSON values are turned away first.
  if (!m.purpose.is_object()) return fail("purpose must be an object");
  const auto* id = m.purpose.find("id");
  // The order of the tests matters: the pointer must be non-null before the type is asked, and the
  // type must be a string before the text is read.
  if (id == nullptr || !id->is_string() || id->as_string() != m.id) {
    return fail("purpose.id must equal Domain Pack id");
  }
  // Presence and type are what count here; an empty label or description passes, and further
  // members of the object are ignored.
  const auto* label = m.purpose.find("label");
  const auto* description = m.purpose.find("description");
  if (label == nullptr || !label->is_string() || description == nullptr ||
      !description->is_string()) {
    return fail("purpose requires label and description");
  }
  return {};
}

// Modules are told apart by path alone, whereas templates also need an id unique among the
// templates.
Result<void> validate_modules_and_templates(const DomainPackManifest& m, ArtifactPaths& paths) {
  for (const auto& module : m.modules) {
    if (auto ok = validate_artifact("module", module.path, module.sha256, paths); !ok) return ok;
  }
  std::set<std::string_view> ids;
  for (const auto& entry : m.templates) {
    if (auto ok = validate_id("template id", entry.id); !ok) return ok;
    if (!ids.insert(entry.id).second) {
      return fail(fmt::format("duplicate template id `{}`", entry.id));
    }
    if (auto ok = validate_artifact("template", entry.path, entry.sha256, paths); !ok) return ok;
  }
  return {};
}

Result<void> validate_named_documents(const DomainPackManifest& m, ArtifactPaths& paths) {
  // Holds pointers so that the lists are not copied. The text beside each one appears in its error
  // messages, and the order decides which error is reported when several lists are faulty. A new
  // list of named artifacts has to be added here to be checked.
  const std::pair<std::string_view, const std::vector<DomainPackNamedArtifact>*> lists[] = {
      {"contract", &m.contracts},          {"workflow", &m.workflows},
      {"AI policy", &m.ai_policies},       {"data profile", &m.data_profiles},
      {"governance", &m.governance},       {"experience", &m.experiences},
      {"qualification", &m.qualifications}};
  for (const auto& [label, entries] : lists) {
    if (auto ok = validate_named_artifacts(label, *entries, paths); !ok) return ok;
  }
  return {};
}

// `ids` belongs to the caller and lasts for the whole resource list, which is how a repeat in a
// later entry is noticed.
Result<void> validate_resource(const DomainPackResource& resource, std::set<std::string_view>& ids,
                               ArtifactPaths& paths) {
  if (auto ok = validate_id("resource id", resource.id); !ok) return ok;
  if (!ids.insert(resource.id).second) {
    return fail(fmt::format("duplicate resource `{}`", resource.id));
  }
  if (!one_of(kResourceKinds, resource.kind)) {
    return fail(fmt::format("resource `{}` has unsupported kind `{}`", resource.id, resource.kind));
  }
  if (auto ok = require_nonblank("resource media type", resource.id, resource.media_type); !ok) {
    return ok;
  }
  if (auto ok = require_nonblank("resource license", resource.id, resource.license); !ok) {
    return ok;
  }
  // Comes last, so the path is recorded once the other fields of the resource have passed.
  return validate_artifact("resource", resource.path, resource.sha256, paths);
}

Result<void> validate_resources(const DomainPackManifest& m, ArtifactPaths& paths) {
  std::set<std::string_view> ids;
  for (const auto& resource : m.resources) {
    if (auto ok = validate_resource(resource, ids, paths); !ok) return ok;
  }
  return {};
}

// Each migration leads straight to this manifest's own version, and each starting version may
// occur once. For version 2.0.0, steps from 1.0.0 and from 1.1.0 may stand side by side, but a
// second step from 1.0.0 is refused, as is one ending at 1.5.0.
Result<void> validate_migrations(const DomainPackManifest& m, ArtifactPaths& paths) {
  std::set<std::string_view> ids;
  std::set<std::string_view> from_versions;
  for (const auto& migration : m.migrations) {
    if (auto ok = validate_id("migration id", migration.id); !ok) return ok;
    if (auto ok = validate_version(migration.from_version); !ok) return ok;
    if (auto ok = validate_version(migration.to_version); !ok) return ok;
    // Versions compare as texts: a build suffix makes a different version here.
    bool advances =
        migration.to_version == m.version && migration.from_version != migration.to_version &&
        ids.insert(migration.id).second && from_versions.insert(migration.from_version).second;
    // The two inserts sit at the end of the condition and may have recorded the id before the
    // version fails. That does no harm, because a failure ends the validation and the sets are
    // dropped.
    if (!advances) {
      return fail(fmt::format("migration `{}` must uniquely advance one prior version to `{}`",
                              migration.id, m.version));
    }
    if (auto ok = validate_artifact("migration", migration.path, migration.sha256, paths); !ok) {
      return ok;
    }
  }
  return {};
}

// An empty list gives false, so callers that need at least one value must test for it themselves.
// The search stops at the first blank or repeated value.
bool has_blank_or_duplicate(const std::vector<std::string>& values) {
  std::set<std::string_view> seen;
  return std::ranges::any_of(values, [&](const std::string& value) {
    return is_blank(value) || !seen.insert(value).second;
  });
}

// Checks one model in stages: identity, file, then the agreement between the symbols to resolve
// and the values expected for them. `ids` is shared by all models of the manifest.
Result<void> validate_conformance_model(const DomainPackConformanceModel& model,
                                        std::set<std::string_view>& ids, ArtifactPaths& paths) {
  if (auto ok = validate_id("conformance model id", model.id); !ok) return ok;
  if (!ids.insert(model.id).second) {
    return fail(fmt::format("duplicate conformance model id `{}`", model.id));
  }
  if (auto ok = validate_artifact("conformance model", model.path, model.sha256, paths); !ok) {
    return ok;
  }
  if (model.resolve.empty() || model.expected.empty()) {
    return fail(fmt::format("conformance model `{}` requires resolve symbols and expected values",
                            model.id));
  }
  // The set drops repeats, so `[x, x]` leaves one symbol against two entries and fails the size
  // test. Equal sizes with each symbol found in `expected` also exclude surplus values: symbols
  // `x` and `y` do not match expected `x`, `y` and `z`.
  std::set<std::string_view> symbols(model.resolve.begin(), model.resolve.end());
  bool matches = symbols.size() == model.resolve.size() &&
                 symbols.size() == model.expected.size() &&
                 std::ranges::all_of(symbols, [&](std::string_view symbol) {
                   return model.expected.contains(std::string(symbol));
                 });
  if (!matches) {
    return fail(
        fmt::format("conformance model `{}` has duplicate/mismatched expected symbols", model.id));
  }
  // Whatever is neither an array nor an object counts as scalar, so null and booleans are accepted
  // beside numbers and strings.
  auto scalar = [](const auto& entry) {
    return !entry.second.is_array() && !entry.second.is_object();
  };
  if (!std::ranges::all_of(model.expected, scalar)) {
    return fail(
        fmt::format("conformance model `{}` expected values must be scalar JSON", model.id));
  }
  // Coverage claims may be left empty; the check concerns the values that are given, and each of
  // the two lists is judged by itself.
  const std::pair<std::string_view, const std::vector<std::string>*> claims[] = {
      {"module function", &model.covers.module_functions},
      {"workflow branch", &model.covers.workflow_branches}};
  for (const auto& [label, values] : claims) {
    if (has_blank_or_duplicate(*values)) {
      return fail(fmt::format("conformance model `{}` has an empty or duplicate {} coverage claim",
                              model.id, label));
    }
  }
  return {};
}

Result<void> validate_conformance(const DomainPackManifest& m, ArtifactPaths& paths) {
  std::set<std::string_view> ids;
  for (const auto& model : m.conformance) {
    if (auto ok = validate_conformance_model(model, ids, paths); !ok) return ok;
  }
  return {};
}

// Uniqueness is by the whole reference text, version included, so two versions of one package
// count as different entries.
Result<void> validate_extensions(const DomainPackManifest& m) {
  std::set<std::string_view> packages;
  for (const auto& extension : m.extensions) {
    if (auto ok = validate_extension_reference(extension.package); !ok) return ok;
    if (auto ok = validate_sha256(extension.sha256); !ok) return ok;
    if (!packages.insert(extension.package).second) {
      return fail(fmt::format("duplicate extension `{}`", extension.package));
    }
  }
  return {};
}

Result<void> validate_requested_capabilities(const DomainPackManifest& m) {
  std::set<std::string_view> seen;
  for (const auto& capability : m.requested_capabilities) {
    // The vocabulary is tested first, so the set holds known names only; both failures share one
    // message.
    if (!one_of(kRequestedCapabilities, capability) || !seen.insert(capability).second) {
      return fail(fmt::format("invalid or duplicate requested capability `{}`", capability));
    }
  }
  return {};
}

// Lets `validate_generation_split` refuse v2 content in a v1 manifest. A new v2 field must be
// added to this list, or a v1 manifest could carry it unnoticed. Record admission is missing here
// because `validate_record_admission` has its own version check.
bool has_v2_facets(const DomainPackManifest& m) {
  return m.runtime || !m.dependencies.empty() || !m.decision_packages.empty() ||
         !m.standards.empty() || !m.data_profiles.empty() || !m.governance.empty() ||
         !m.experiences.empty() || !m.qualifications.empty() || !m.resources.empty();
}

// The upper version bound is optional, while the lower one is required.
Result<void> validate_runtime(const DomainPackRuntimeRequirements& runtime) {
  if (auto ok = validate_version(runtime.min_vexo_version); !ok) return ok;
  if (runtime.max_vexo_version_exclusive) {
    if (auto ok = validate_version(*runtime.max_vexo_version_exclusive); !ok) return ok;
    // Both texts have just passed `validate_version`, which is why the parsed results are
    // dereferenced without a test. Keep those checks ahead of the parsing.
    auto min = SemanticVersion::parse(runtime.min_vexo_version);
    auto max = SemanticVersion::parse(*runtime.max_vexo_version_exclusive);
    // The upper bound is exclusive, so equal bounds would admit no version at all: from 1.2.0 to
    // below 1.2.0 is refused.
    if (!(*max > *min)) {
      return fail("runtime.maxVexoVersionExclusive must be greater than minVexoVersion");
    }
  }
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"runtime dialect", &runtime.required_dialects},
      {"runtime capability", &runtime.required_capabilities},
      {"runtime deployment mode", &runtime.deployment_modes},
      {"runtime data-residency value", &runtime.data_residency}};
  // Lists may be empty; what they hold must be non-blank and free of repeats. Deployment modes are
  // also held to a fixed vocabulary further down, whereas the other lists are open.
  for (const auto& [label, values] : lists) {
    if (auto ok = validate_unique_nonempty(label, *values); !ok) return ok;
  }
  if (!one_of(kNetworkEgress, runtime.network_egress)) {
    return fail("runtime.networkEgress must be forbidden, restricted, or allowed");
  }
  for (const auto& mode : runtime.deployment_modes) {
    if (!one_of(kDeploymentModes, mode)) {
      return fail(fmt::format("unsupported runtime deployment mode `{}`", mode));
    }
  }
  return {};
}

Result<void> validate_dependencies(const DomainPackManifest& m) {
  std::set<std::string_view> ids;
  for (const auto& dependency : m.dependencies) {
    if (auto ok = validate_id("Domain Pack dependency id", dependency.id); !ok) return ok;
    if (auto ok = validate_version(dependency.version); !ok) return ok;
    if (auto ok = validate_sha256(dependency.manifest_sha256); !ok) return ok;
    // A pack may not depend on itself. Repeats are judged by id without the version, so two
    // versions of one dependency cannot both be listed.
    if (dependency.id == m.id || !ids.insert(dependency.id).second) {
      return fail(fmt::format("invalid or duplicate Domain Pack dependency `{}`", dependency.id));
    }
  }
  return {};
}

Result<void> validate_decision_packages(const DomainPackManifest& m) {
  // Leaves before the set of sources is built, which costs an insert for each module, template and
  // conformance model.
  if (m.decision_packages.empty()) return {};
  // Collects the paths a decision package may name as its source. They are compared as written, so
  // `./a.json` does not match a module listed as `a.json`.
  std::set<std::string_view> sources;
  for (const auto& module : m.modules) sources.insert(module.path);
  for (const auto& entry : m.templates) sources.insert(entry.path);
  for (const auto& model : m.conformance) sources.insert(model.path);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& package : m.decision_packages) {
    if (auto ok = validate_open_id("decision package id", package.id); !ok) return ok;
    if (auto ok = validate_version(package.version); !ok) return ok;
    if (auto ok = validate_sha256(package.contract_sha256); !ok) return ok;
    if (!sources.contains(package.source)) {
      return fail(fmt::format("decision package {}@{} references unknown source `{}`", package.id,
                              package.version, package.source));
    }
    // Id and version together form the key: one package may be listed in several versions, but
    // each version once.
    if (!seen.emplace(package.id, package.version).second) {
      return fail(fmt::format("duplicate decision package {}@{}", package.id, package.version));
    }
  }
  return {};
}

Result<void> validate_standard(const DomainPackStandard& standard) {
  // Takes a reference and returns a pointer into the caller's optional, so no text is copied and
  // the pointer is valid as long as `standard` is. An absent value becomes null and is skipped
  // below, while a present but blank one is an error.
  auto present = [](const std::optional<std::string>& value) { return value ? &*value : nullptr; };
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"standard name", &standard.name},
      {"standard version", &standard.version},
      {"standard profile", present(standard.profile)},
      {"standard URI", present(standard.uri)},
      {"standard license", present(standard.license)}};
  for (const auto& [label, value] : texts) {
    if (value == nullptr) continue;
    if (auto ok = require_nonblank(label, standard.id, *value); !ok) return ok;
  }
  return {};
}

Result<void> validate_standards(const DomainPackManifest& m) {
  std::set<std::string_view> ids;
  for (const auto& standard : m.standards) {
    if (auto ok = validate_id("standard binding id", standard.id); !ok) return ok;
    if (!ids.insert(standard.id).second) {
      return fail(fmt::format("duplicate standard binding `{}`", standard.id));
    }
    if (auto ok = validate_standard(standard); !ok) return ok;
  }
  return {};
}

// The lists themselves were checked by earlier steps in both generations; what is decided here is
// whether they may be present, followed by the parts that exist in v2 alone.
Result<void> validate_generation_split(const DomainPackManifest& m) {
  if (m.schema_version == 1) {
    if (has_v2_facets(m)) {
      return fail("Domain Pack v2 facets require schemaVersion 2 and kind vexo.domain-pack.v2");
    }
    return {};
  }
  // Must come before the next line, which dereferences the optional.
  if (!m.runtime) return fail("Domain Pack v2 requires explicit runtime requirements");
  if (auto ok = validate_runtime(*m.runtime); !ok) return ok;
  if (auto ok = validate_dependencies(m); !ok) return ok;
  if (auto ok = validate_decision_packages(m); !ok) return ok;
  return validate_standards(m);
}

}  // namespace

// The strictest id form, with `-` as the one separator: `solar-2` passes, `Solar` and `solar_2` do
// not. The label says in the error which field was meant.
Result<void> validate_id(std::string_view label, std::string_view value) {
  if (is_identifier(value, kSlugMaxBytes, "-")) return {};
  return fail(fmt::format("{} `{}` is not a stable lower-case slug", label, value));
}

// Allows more separators and 160 bytes, so `acme/pricing:v2` passes, but `acme/` still fails for
// ending in one.
Result<void> validate_open_id(std::string_view label, std::string_view value) {
  if (is_identifier(value, kOpenIdMaxBytes, "-./:_")) return {};
  return fail(fmt::format("{} `{}` is not a stable lower-case identifier", label, value));
}

Result<void> validate_version(std::string_view value) {
  if (is_semantic_version(value)) return {};
  return fail(fmt::format("version `{}` must be a semantic version", value));
}

// Expects bare hex. The descriptor digests in release handling are checked by a different
// function, `validate_publication_digest`.
Result<void> validate_sha256(std::string_view value) {
  if (is_sha256_hex(value)) return {};
  return fail("digest must be a lower-case SHA-256");
}

// Drops empty and `.` components after the check has excluded a leading slash and `..`: `./a//b/`
// becomes `a/b`. A path made of nothing but such components, like `.`, gives an empty string.
Result<std::string> relative_path(std::string_view path) {
  if (!is_safe_relative(path)) return unsafe_path(path);
  std::string normalised;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto at = rest.find('/');
    // Without a slash `at` is `npos`, so the component takes the whole remainder and the next line
    // ends the loop by emptying `rest`.
    auto component = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    if (component.empty() || component == ".") continue;
    if (!normalised.empty()) normalised += '/';
    normalised += component;
  }
  return normalised;
}

// An empty list passes, since there is no value in it that could be blank or repeated.
Result<void> validate_unique_nonempty(std::string_view label,
                                      const std::vector<std::string>& values) {
  if (has_blank_or_duplicate(values)) {
    return fail(fmt::format("{} values must be non-empty and unique", label));
  }
  return {};
}

Result<void> validate_extension_reference(std::string_view reference) {
  constexpr std::string_view kScheme = "pkg:";
  if (!reference.starts_with(kScheme)) return fail("extension reference must start with pkg:");
  auto rest = reference.substr(kScheme.size());
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return fail("extension reference requires exact @version");
  auto coordinate = rest.substr(0, at);
  auto slash = coordinate.find('/');
  if (slash == std::string_view::npos) return fail("extension reference requires publisher/name");
  if (auto ok = validate_id("extension publisher", coordinate.substr(0, slash)); !ok) return ok;
  if (auto ok = validate_id("extension package", coordinate.substr(slash + 1)); !ok) return ok;
  return validate_version(rest.substr(at + 1));
}

Result<void> DomainPackManifest::validate() const {
  using Step = Result<void> (*)(const DomainPackManifest&);
  // These run first because the remaining steps depend on a settled generation. Adding a step that
  // reads the schema version means placing it after `validate_generation`.
  constexpr Step kLeadingSteps[] = {validate_commercial_admission, validate_generation,
                                    validate_record_admission};
  for (auto step : kLeadingSteps) {
    if (auto ok = step(*this); !ok) return ok;
  }
  if (auto ok = validate_id("Domain Pack id", id); !ok) return ok;
  if (auto ok = validate_version(version); !ok) return ok;
  if (auto ok = validate_purpose(*this); !ok) return ok;

  // One table serves the five steps below, so a module and a resource cannot claim the same path.
  // It is built afresh per call, which lets a manifest be validated repeatedly with the same
  // result.
  ArtifactPaths paths(*this);
  using ArtifactStep = Result<void> (*)(const DomainPackManifest&, ArtifactPaths&);
  constexpr ArtifactStep kArtifactSteps[] = {validate_modules_and_templates,
                                             validate_named_documents, validate_resources,
                                             validate_migrations, validate_conformance};
  for (auto step : kArtifactSteps) {
    if (auto ok = step(*this, paths); !ok) return ok;
  }
  // None of these steps records artifact paths, so they need no table. The generation split comes
  // last, after the lists it looks at have been checked entry by entry.
  constexpr Step kTrailingSteps[] = {validate_extensions, validate_requested_capabilities,
                                     validate_generation_split};
  for (auto step : kTrailingSteps) {
    if (auto ok = step(*this); !ok) return ok;
  }
  return {};
}

}  // namespace vexo::domain_pack
