// Standard profiles, read from the manifest's resources, and the qualification suites with the
// coverage that decision packages and standard profiles demand of them.
#include <fmt/format.h>

#include <set>

#include "documents_context.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::domain_pack::documents {
namespace {

constexpr std::string_view kStandardProfileKind = "vexo.standard-profile.v1";
constexpr std::string_view kQualificationKind = "vexo.domain-qualification.v1";
constexpr std::string_view kSchemaResource = "schema";
constexpr std::string_view kJsonMediaType = "application/json";

constexpr std::array<std::string_view, 3> kProfileDirections = {"import", "export",
                                                                "bidirectional"};
constexpr std::array<std::string_view, 2> kUnknownConstructPolicies = {"reject",
                                                                       "preserve-source-only"};
constexpr std::array<std::string_view, 3> kCanonicalizations = {"none", "adapter-canonical",
                                                                "standard-canonical"};
constexpr std::array<std::string_view, 3> kIdentityMappings = {"preserve", "stable-remap",
                                                               "not-applicable"};
constexpr std::array<std::string_view, 2> kSemanticLossPolicies = {"lossless-required",
                                                                   "declared-loss-allowed"};
constexpr std::array<std::string_view, 4> kRoundTripClasses = {"byte-exact", "semantic-equivalent",
                                                               "declared-loss", "not-supported"};

// The runner names a case may use. Six of them carry a further rule in follows_runner_rule and the
// rest are held only to the general checks in validate_case, so a new runner that needs a rule has
// to be added in both places.
constexpr std::array<std::string_view, 17> kRunners = {"scale",
                                                       "native-decision-execution",
                                                       "contract-fixture",
                                                       "policy-vector",
                                                       "parity-golden",
                                                       "model-scalar",
                                                       "reference-validator-parity",
                                                       "workflow-trace",
                                                       "json-schema-fixture",
                                                       "adapter-conformance",
                                                       "artifact-contract",
                                                       "connector-mapping",
                                                       "migration-dry-run",
                                                       "evidence-schema",
                                                       "round-trip-loss",
                                                       "deterministic-replay",
                                                       "decision-admission"};

// Decides both when a round-trip-loss case is required and when one is allowed, so the two cannot
// drift apart. A bidirectional profile may state `not-supported`; it then claims nothing and needs
// no such case.
bool claims_round_trip(const DomainStandardProfileDocument& profile) {
  return profile.direction == "bidirectional" && profile.round_trip_class != "not-supported";
}

// Version and profile are compared for equality, not for compatibility. A change to a standard in
// the manifest therefore has to be made in each standard profile bound to it.
Result<void> validate_standard_binding(const DomainStandardProfileDocument& p,
                                       const StandardsById& standards) {
  auto standard = standards.find(p.standard.id);
  if (standard == standards.end()) {
    return fail(
        fmt::format("standard profile `{}` references unknown standard `{}`", p.id, p.standard.id));
  }
  if (p.standard.version != standard->second.version ||
      p.standard.profile != standard->second.profile) {
    return fail(fmt::format(
        "standard profile `{}` must exactly match the manifest version/profile for standard `{}`",
        p.id, p.standard.id));
  }
  return {};
}

// The adapter is required and the reference validator is optional. When given, the validator needs
// its own digest, but its version only has to be non-empty text, while the adapter's must satisfy
// validate_version.
Result<void> validate_bindings(const DomainStandardProfileDocument& p) {
  if (auto ok = validate_open_id("standard adapter id", p.adapter.id); !ok) return ok;
  if (auto ok = validate_version(p.adapter.version); !ok) return ok;
  if (auto ok = validate_sha256(p.adapter.sha256); !ok) return ok;
  if (!p.reference_validator) return {};
  const auto& validator = *p.reference_validator;
  if (auto ok = validate_open_id("reference validator id", validator.id); !ok) return ok;
  if (auto ok = require_nonempty("reference validator version", validator.version); !ok) {
    return ok;
  }
  return validate_sha256(validator.sha256);
}

Result<void> validate_vocabularies(const DomainStandardProfileDocument& p) {
  if (!one_of(kProfileDirections, p.direction)) {
    return fail(fmt::format("standard profile `{}` has invalid direction `{}`", p.id, p.direction));
  }
  // One row for each closed vocabulary, so that a single loop checks them all. The pointers reach
  // into the profile and the spans into the constants above, and both outlive the table. The order
  // of the rows is the order in which failures are reported.
  struct Vocabulary {
    std::string_view label;
    const std::string* value;
    std::span<const std::string_view> values;
  };
  const Vocabulary vocabularies[] = {
      {"unknown construct policy", &p.unknown_construct_policy, kUnknownConstructPolicies},
      {"canonicalization", &p.canonicalization, kCanonicalizations},
      {"identity mapping", &p.identity_mapping, kIdentityMappings},
      {"semantic loss policy", &p.semantic_loss_policy, kSemanticLossPolicies},
      {"round-trip class", &p.round_trip_class, kRoundTripClasses}};
  for (const auto& v : vocabularies) {
    if (!one_of(v.values, *v.value)) {
      return fail(
          fmt::format("standard profile `{}` has invalid {} `{}`", p.id, v.label, *v.value));
    }
  }
  return {};
}

Result<void> validate_constructs(const DomainStandardProfileDocument& p) {
  if (auto ok =
          validate_unique_nonempty("standard profile supported construct", p.supported_constructs);
      !ok) {
    return ok;
  }
  // Only the supported list must have entries. A profile may leave its unsupported list empty.
  if (p.supported_constructs.empty()) {
    return fail(
        fmt::format("standard profile `{}` requires at least one supported construct", p.id));
  }
  if (auto ok = validate_unique_nonempty("standard profile unsupported construct",
                                         p.unsupported_constructs);
      !ok) {
    return ok;
  }
  const std::set<std::string_view> supported(p.supported_constructs.begin(),
                                             p.supported_constructs.end());
  for (const auto& construct : p.unsupported_constructs) {
    if (supported.contains(construct)) {
      return fail(fmt::format(
          "standard profile `{}` cannot both support and reject the same construct", p.id));
    }
  }
  return {};
}

// Needs resource_ids and standards_by_id filled, which check_standard_profiles does first. The
// media type is judged before the bytes are looked up, so a resource of the wrong type is never
// parsed. The profile enters the context only once it is valid.
Result<void> check_standard_profile_resource(Context& context, const DomainPackResource& resource) {
  if (resource.media_type != kJsonMediaType) {
    return fail(
        fmt::format("standard profile resource `{}` must use application/json", resource.id));
  }
  const Bytes* bytes = find_artifact(context, resource.path);
  if (bytes == nullptr) {
    return fail(fmt::format("missing standard profile resource `{}`", resource.path));
  }
  auto profile = parse_document<DomainStandardProfileDocument>("standard profile", resource.path,
                                                               as_text(*bytes));
  if (!profile) return std::unexpected(profile.error());
  // The document id must equal the resource id. That is why a qualification case can name the
  // profile by the resource's id and find it in standard_profiles.
  if (profile->id != resource.id || context.standard_profiles.contains(profile->id)) {
    return fail(fmt::format(
        "standard profile document id `{}` is duplicated or does not match resource id `{}`",
        profile->id, resource.id));
  }
  if (auto ok = validate_standard_profile(*profile, context.standards_by_id, context.resource_ids);
      !ok) {
    return ok;
  }
  // The id is copied before the profile is moved, so the map key does not rest on a string that
  // the move has emptied.
  auto id = profile->id;
  context.standard_profiles.emplace(std::move(id), std::move(*profile));
  return {};
}

// Whether every resource of the case is one of the profile's conformance resources.
bool from_conformance_resources(const DomainQualificationCase& c,
                                const DomainStandardProfileDocument& profile) {
  // A case without resources would pass, as all_of is true for an empty list, so the callers also
  // test the number of resources.
  const std::set<std::string_view> allowed(profile.conformance_resources.begin(),
                                           profile.conformance_resources.end());
  auto conforms = [&](const std::string& resource) { return allowed.contains(resource); };
  return std::ranges::all_of(c.resources, conforms);
}

// The configuration member `key` when it is a JSON string, else nullptr.
const std::string* configured_text(const DomainQualificationCase& c, std::string_view key) {
  auto found = c.configuration.find(std::string(key));
  if (found == c.configuration.end() || !found->second.is_string()) return nullptr;
  // Points into the case's configuration and is valid only as long as the case is.
  return &found->second.as_string();
}

// Holds the extra demands that some runners make on the target, the resources and the
// configuration. The target is looked up once as a standard profile and once as a decision
// package; a null profile means that it is not a standard profile, and each rule tests for that
// before it uses the pointer.
bool follows_runner_rule(const DomainQualificationCase& c, const QualificationTargets& targets) {
  const auto found = targets.standard_profiles.find(c.target);
  const DomainStandardProfileDocument* profile =
      found == targets.standard_profiles.end() ? nullptr : &found->second;
  const bool decision_package = targets.decision_package_ids.contains(c.target);
  const auto& r = c.runner;
  const auto resources = c.resources.size();
  if (r == "native-decision-execution") return decision_package && resources == 1;
  // Both runners need a standard profile and at least one of its conformance resources. Only
  // reference-validator-parity also needs the profile to name a validator.
  if (r == "reference-validator-parity" || r == "adapter-conformance") {
    return profile != nullptr &&
           (r == "adapter-conformance" || profile->reference_validator.has_value()) &&
           resources >= 1 && from_conformance_resources(c, *profile);
  }
  // The target must be a resource of kind `schema`, and the configuration must hold a `schema`
  // member with text in it. A member that is missing or not a string gives nullptr and fails the
  // same way.
  if (r == "json-schema-fixture") {
    const auto* schema = configured_text(c, "schema");
    return targets.schema_resource_ids.contains(c.target) && resources == 1 && schema != nullptr &&
           !is_blank(*schema);
  }
  // Takes exactly two resources, both from the profile's conformance resources, and only for a
  // profile that claims a round trip.
  if (r == "round-trip-loss") {
    return profile != nullptr && claims_round_trip(*profile) && resources == 2 &&
           from_conformance_resources(c, *profile);
  }
  // The equality works both ways. A decision package must be replayed in mode `native-mission`,
  // and any other target must not be. With two resources, a decision package without a mode fails,
  // while another target without a mode passes.
  if (r == "deterministic-replay") {
    const auto* mode = configured_text(c, "mode");
    const bool native_mission = mode != nullptr && *mode == "native-mission";
    return resources == 2 && native_mission == decision_package;
  }
  // Reached by any other name, even an unknown one. validate_case has compared the runner with
  // kRunners before it calls this.
  return true;
}

// case_ids is shared by the cases of one suite and holds views into them. The resources are
// checked for repeats before the runner rules count them, so a rule that asks for two resources
// gets two different ones.
Result<void> validate_case(const DomainQualificationDocument& suite,
                           const DomainQualificationCase& c, const QualificationTargets& targets,
                           std::set<std::string_view>& case_ids) {
  if (auto ok = validate_id("qualification case id", c.id); !ok) return ok;
  if (auto ok = validate_unique_nonempty("qualification resource", c.resources); !ok) return ok;
  auto declared = [&](const std::string& resource) {
    return targets.resource_ids.contains(resource);
  };
  // The parts are evaluated from left to right, and the insert records the id even when a later
  // part fails, which does no harm because the whole suite is then refused. A case must also
  // expect something: an empty `expected` is invalid.
  bool valid = case_ids.insert(c.id).second && one_of(kRunners, c.runner) &&
               targets.known_targets.contains(c.target) && follows_runner_rule(c, targets) &&
               std::ranges::all_of(c.resources, declared) && !c.expected.empty();
  if (!valid) {
    return fail(fmt::format("qualification `{}` has invalid case `{}`", suite.id, c.id));
  }
  return validate_unique_nonempty("qualification requirement", c.requirements);
}

// The runners whose cases a standard profile needs, in the order they are reported.
std::vector<std::string_view> required_profile_runners(
    const DomainStandardProfileDocument& profile) {
  // Each profile needs adapter conformance, whatever its direction. An import profile with no
  // validator needs only that, while a bidirectional one with class `semantic-equivalent` and a
  // validator needs all three.
  std::vector<std::string_view> runners = {"adapter-conformance"};
  if (claims_round_trip(profile)) runners.push_back("round-trip-loss");
  if (profile.reference_validator) runners.push_back("reference-validator-parity");
  return runners;
}

// Asks for each required runner and target whether some case of some suite pairs them, so the
// required cases may be spread over several suites. It is meaningful only after the last suite has
// been recorded.
Result<void> check_coverage(const Context& context) {
  auto covered = [&](std::string_view runner, std::string_view target) {
    return context.coverage_pairs.contains(std::pair{std::string(runner), std::string(target)});
  };
  for (const auto& package : context.manifest.decision_packages) {
    // Packages that need no execution are not held to any coverage. For the others both runners
    // are required, and the match is by package id alone; the version appears only in the message.
    if (!package.execution_required) continue;
    for (std::string_view runner : {"decision-admission", "artifact-contract"}) {
      if (!covered(runner, package.id)) {
        return fail(fmt::format("decision package {}@{} requires `{}` qualification coverage",
                                package.id, package.version, runner));
      }
    }
  }
  for (const auto& [id, profile] : context.standard_profiles) {
    for (auto runner : required_profile_runners(profile)) {
      if (!covered(runner, id)) {
        return fail(
            fmt::format("standard profile `{}` requires `{}` qualification coverage", id, runner));
      }
    }
  }
  return {};
}

// A suite adds to the coverage only after all its cases are valid. The targets come from what the
// earlier steps put into the context, so standard profiles, governance and the other kinds a case
// may name must be recorded before this runs.
Result<void> check_suite(Context& context, const DomainPackNamedArtifact& entry) {
  auto suite = read_named<DomainQualificationDocument>(context, "qualification", entry.path);
  if (!suite) return std::unexpected(suite.error());
  if (suite->id != entry.id) {
    return fail(fmt::format("qualification document id `{}` does not match manifest id `{}`",
                            suite->id, entry.id));
  }
  const QualificationTargets targets{context.known_targets, context.resource_ids,
                                     context.decision_package_ids, context.schema_resource_ids,
                                     context.standard_profiles};
  auto cases = validate_qualification(*suite, targets);
  if (!cases) return std::unexpected(cases.error());
  // Coverage asks only whether a pair is present. A second case with the same runner and target
  // raises the number of cases in the summary but covers nothing new.
  for (const auto& c : suite->cases) context.coverage_pairs.emplace(c.runner, c.target);
  context.summary.qualification_cases += *cases;
  return {};
}

}  // namespace

// Checks single members first and the rules between members after them, so the comparisons of
// direction, round-trip class and loss policy below work on values already known to be in their
// vocabularies.
Result<void> validate_standard_profile(const DomainStandardProfileDocument& profile,
                                       const StandardsById& standards, const IdSet& resource_ids) {
  const auto& p = profile;
  if (p.schema_version != 1 || p.kind != kStandardProfileKind) {
    return fail(
        fmt::format("standard profile `{}` must use {} schema 1", p.id, kStandardProfileKind));
  }
  if (auto ok = validate_id("standard profile id", p.id); !ok) return ok;
  if (auto ok = require_nonempty("standard profile label", p.label); !ok) return ok;
  if (auto ok = validate_standard_binding(p, standards); !ok) return ok;
  if (auto ok = validate_bindings(p); !ok) return ok;
  if (auto ok = validate_vocabularies(p); !ok) return ok;
  if (auto ok = validate_constructs(p); !ok) return ok;
  // An `export` profile with class `byte-exact` is refused here. The reverse is allowed: a
  // bidirectional profile may say `not-supported`.
  if (p.direction != "bidirectional" && p.round_trip_class != "not-supported") {
    return fail(fmt::format(
        "standard profile `{}` can claim round-trip behavior only when bidirectional", p.id));
  }
  // Under `lossless-required` the classes `byte-exact` and `semantic-equivalent` remain open to a
  // bidirectional profile. `declared-loss` needs the policy `declared-loss-allowed`.
  if (p.semantic_loss_policy == "lossless-required" && p.round_trip_class == "declared-loss") {
    return fail(
        fmt::format("standard profile `{}` declares loss under a lossless-required policy", p.id));
  }
  if (auto ok = validate_unique_nonempty("standard profile conformance resource",
                                         p.conformance_resources);
      !ok) {
    return ok;
  }
  // A profile is itself a resource of the manifest, so its own id would be found in resource_ids.
  // The first test stops it from serving as its own evidence.
  auto external = [&](const std::string& resource) {
    return resource != p.id && resource_ids.contains(resource);
  };
  if (p.conformance_resources.empty() || !std::ranges::all_of(p.conformance_resources, external)) {
    return fail(fmt::format(
        "standard profile `{}` requires declared, external conformance resources", p.id));
  }
  return {};
}

// Changes nothing outside itself and returns the number of cases, which check_suite adds to the
// summary once the suite has passed.
Result<std::uint64_t> validate_qualification(const DomainQualificationDocument& suite,
                                             const QualificationTargets& targets) {
  if (suite.schema_version != 1 || suite.kind != kQualificationKind) {
    return fail(
        fmt::format("qualification `{}` must use {} schema 1", suite.id, kQualificationKind));
  }
  if (auto ok = validate_id("qualification id", suite.id); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = require_nonempty("qualification label", suite.label); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = require_nonempty("qualification intended use", suite.intended_use); !ok) {
    return std::unexpected(ok.error());
  }
  if (suite.cases.empty()) {
    return fail(fmt::format("qualification `{}` requires at least one case", suite.id));
  }
  // Starts empty for each suite, so two suites may use the same case id.
  std::set<std::string_view> case_ids;
  for (const auto& c : suite.cases) {
    if (auto ok = validate_case(suite, c, targets, case_ids); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return suite.cases.size();
}

// Runs before check_qualifications, which relies on the profiles and id sets gathered here.
Result<void> check_standard_profiles(Context& context) {
  const auto& m = context.manifest;
  // Both lookups are filled before any profile is checked, because a profile may name a
  // conformance resource that stands later in the manifest.
  for (const auto& resource : m.resources) context.resource_ids.insert(resource.id);
  for (const auto& standard : m.standards) context.standards_by_id.emplace(standard.id, standard);
  for (const auto& resource : m.resources) {
    if (resource.kind != kStandardProfileResource) continue;
    if (auto ok = check_standard_profile_resource(context, resource); !ok) return ok;
  }
  for (const auto& package : m.decision_packages) {
    context.decision_package_ids.insert(package.id);
  }
  // Every resource becomes a possible target, and standard profiles are among them since they
  // share their resource's id. Schema resources are also kept apart for the json-schema-fixture
  // rule.
  for (const auto& resource : m.resources) {
    if (resource.kind == kSchemaResource) context.schema_resource_ids.insert(resource.id);
    context.known_targets.insert(resource.id);
  }
  return {};
}

// Belongs after the other kinds, whose ids the cases target. A v1 pack may leave out qualification
// suites, but the coverage check still runs, so it fails if it has a standard profile or a
// decision package that requires execution.
Result<void> check_qualifications(Context& context) {
  const auto& m = context.manifest;
  if (m.qualifications.empty() && context.v2) {
    return fail("Domain Pack v2 requires at least one qualification suite");
  }
  for (const auto& entry : m.qualifications) {
    if (auto ok = check_suite(context, entry); !ok) return ok;
  }
  return check_coverage(context);
}

}  // namespace vexo::domain_pack::documents
