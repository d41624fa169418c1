/*
 * Holds the typed side of four package tool operations: search, ecosystem catalog, preflight and
 * update check. A request struct goes to its plan function, which yields the QueryPlan to run, and
 * the tool's answer is read into the matching receipt struct. The catalog needs no request.
 * Preflight has one more step: complete_preflight amends the report using the request that
 * produced it, so the caller must keep that request until the receipt is in. The Record
 * specializations at the end map every struct member to its JSON key, so a new member needs an
 * entry there as well.
 */
#pragma once

// Package discovery through the package tool: registry search, the ecosystem adapter catalog,
// the preflight of one exact coordinate and the update check of a granted workspace. Each
// request is checked and turned into the tool's argument list here, before any process runs;
// the receipts are read strictly and carried, never judged (preflight's persistent requirement
// is the one addition of the desktop's own).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package_center/query_frame.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

// An optional receipt member: absent and null read as none, none written as null.
template <class C, class M>
constexpr auto nullable(std::string_view name, M C::*member) {
  // The member type is a template parameter because this serves std::optional members and also a
  // plain json::Value, as in the preflight report. It must stay constexpr, since the Record tables
  // that call it are constant-initialized. Request records use bare optional instead and so do not
  // ask for the explicit null.
  return json::optional(name, member).write_null_when_absent();
}

// --- Search --------------------------------------------------------------------------------

inline constexpr std::uint64_t kDefaultSearchLimit = 8;

// Only the query has to be supplied. An empty ecosystems list and a set registry URL are both
// representable together, so rules that combine members belong to plan_search, not to this type.
struct PackageCenterSearchRequest {
  std::string query;
  std::vector<std::string> ecosystems;
  // Unsigned, so a negative limit has no representation here. A request built without naming a
  // limit carries 8.
  std::uint64_t limit = kDefaultSearchLimit;
  std::optional<std::string> registry_url;
  std::optional<std::string> registry_credential_env;
  std::optional<std::string> registry_username;
};

// The optional members keep "the registry did not say" apart from an empty or zero value. Zero
// downloads is a reported count, while none means that no count was given, and the two should not
// be shown alike.
struct PackageCenterSearchItem {
  std::string ecosystem;
  std::string name;
  std::string version;
  std::string coordinate;
  std::optional<std::string> description;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::optional<std::string> published_at;
  std::optional<double> score;
  std::optional<std::uint64_t> downloads;
  // Three states: true, false and unknown. Testing only has_value() would treat a reported false
  // as verified, so read the contained value as well.
  std::optional<bool> verified;
  std::string discovery;
};

// Module and library are each optional on their own, so either, both or neither may be present in
// a recipe.
struct PackageCenterCompatibilityRecipe {
  std::optional<std::string> module;
  std::optional<std::string> library;
  // Kept as a raw JSON tree, so reading the record checks that the key is there but not what shape
  // the projection has. Code that looks inside must check each level itself.
  json::Value projection;
  std::vector<std::string> notes;
};

// States, digests, versions and times are all carried as plain text. A status word this desktop
// does not know therefore survives reading, and code that branches on one needs a fallback case.
// Ordering by testedAt or validUntil needs parsing first.
struct PackageCenterCompatibilitySignal {
  std::string coordinate;
  std::string status;
  std::string evidence_source;
  std::string evidence_state;
  std::string evidence_explanation;
  std::optional<std::string> upstream_digest;
  std::optional<std::string> vexo_version;
  std::optional<std::string> engine_profile;
  std::optional<std::string> target_triple;
  std::optional<std::string> tested_at;
  std::optional<std::string> valid_until;
  std::optional<std::string> source;
  std::optional<std::string> run_id;
  bool queued = false;
  // None means that no age was reported and differs from 0. The type does not tie it to queued, so
  // a signal with queued true and no age is a legal value and must be handled.
  std::optional<std::int64_t> queue_age_seconds;
  std::optional<std::string> failure_class;
  std::optional<std::string> recipe_digest;
  // Two levels of absence: the recipe itself may be none, and a present recipe may still have no
  // module or library. Check both before using either name.
  std::optional<PackageCenterCompatibilityRecipe> recipe;
  std::vector<std::string> notes;
};

// A notice is tied to an ecosystem only by the text in that member, not to a single result item.
struct PackageCenterDiscoveryNotice {
  std::string ecosystem;
  std::string level;
  std::string message;
};

// The three lists are independent and not aligned by index: 8 results with 2 compatibility signals
// is an ordinary value. Items and signals both carry a coordinate, which is the member to match
// them by; a result without a matching signal simply has none.
struct PackageCenterSearchResult {
  std::string query;
  std::vector<std::string> ecosystems;
  std::vector<PackageCenterSearchItem> results;
  std::vector<PackageCenterCompatibilitySignal> compatibility;
  std::vector<PackageCenterDiscoveryNotice> notices;
};

// --- Ecosystem catalog -------------------------------------------------------------------------

struct PackageCenterEcosystemModuleDescriptor {
  std::string label;
  std::string placeholder;
  // Independent of the flag below, so all four combinations can be represented. Code that builds a
  // form from this has to read both.
  bool required = false;
  bool default_from_package = false;
};

// One adapter's entry in the catalog. The boolean members start as false, so a descriptor built by
// hand claims no requirement and no ability until each one is set.
struct PackageCenterEcosystemDescriptor {
  std::string id;
  std::string label;
  std::vector<std::string> aliases;
  std::string coordinate_placeholder;
  std::string export_placeholder;
  std::string profile;
  std::string preflight_profile;
  std::string discovery;
  // The only member of a descriptor that may be missing from a receipt; the others are required by
  // its Record.
  std::optional<std::string> discovery_notice;
  bool custom_registry = false;
  std::string callable_discovery;
  PackageCenterEcosystemModuleDescriptor module;
  bool requires_library = false;
  bool requires_baseline = false;
  bool supports_build_authority = false;
  bool supports_effectful_actions = false;
  bool acquisition_ready = false;
  bool native = false;
  std::string maturity;
};

struct PackageCenterEcosystemCatalog {
  // Starts at 0 and is filled on reading, because the key is required. The type accepts any 32-bit
  // number, so reading a catalog does not by itself prove that its schema is one the desktop
  // understands.
  std::uint32_t schema_version = 0;
  std::vector<PackageCenterEcosystemDescriptor> ecosystems;
};

// --- Preflight ---------------------------------------------------------------------------------

struct PackageCenterPreflightRequest {
  std::string coordinate;
  std::optional<std::string> selected_export;
  bool instance = false;
  // Matters twice: the request goes to plan_preflight before the run and again to
  // complete_preflight after it. Changing the flag between the two calls would make the report
  // describe a different request from the one the tool answered.
  bool persistent = false;
  // Separate from the flag above, so a method without the flag, or the flag without a method, can
  // be represented. The type alone rules out neither.
  std::optional<std::string> persistent_method;
  std::optional<std::string> module;
  std::optional<std::string> library;
  std::optional<std::string> baseline;
  bool allow_build_scripts = false;
  std::optional<std::string> registry_url;
  std::optional<std::string> registry_credential_env;
  std::optional<std::string> registry_username;
};

// The tool's rows and the desktop's own row share this shape, so a reader tells them apart by id
// alone.
struct PackageCenterPreflightRequirement {
  std::string id;
  std::string label;
  std::string status;
  std::string detail;
};

// Suggested starting values for a projection. Only the module may be none; the other three are
// always present in a receipt, though possibly as empty text.
struct PackageCenterProjectionDefaults {
  std::string slot;
  std::string package_name;
  std::optional<std::string> module;
  std::string result_type;
};

// Passed by mutable reference to complete_preflight, which adds to what the tool reported. Showing
// or storing the report before that call loses the desktop's additions.
struct PackageCenterPreflightReport {
  std::string coordinate;
  std::string ecosystem;
  std::string package;
  std::string version;
  std::string profile;
  std::string status;
  std::string summary;
  std::vector<PackageCenterPreflightRequirement> requirements;
  PackageCenterProjectionDefaults defaults;
  std::vector<std::string> notes;
  // A JSON value has a null of its own, so no std::optional wraps it. Test for JSON null here, not
  // for has_value().
  json::Value ecosystem_evidence;  // null when none
};

// These constants supply the id, label and detail of a requirement row. There is none for its
// status, the fourth member, so that has to come from the code that builds the row. The views
// point at string literals, which live as long as the program, but they must be copied into the
// row's std::string members.
inline constexpr std::string_view kPersistentRequirementId = "persistent_instance_lifecycle";
inline constexpr std::string_view kPersistentRequirementLabel = "Stateful receiver lifecycle";
// The compiler joins adjacent literals with nothing between them, so the space that ends the first
// piece has to stay or two words run together. The note below depends on the same thing.
inline constexpr std::string_view kPersistentRequirementDetail =
    "Constructor/factory, receiver method, generated disposal, action-only execution, and "
    "stable worker ownership are authorable as one component.";
inline constexpr std::string_view kPersistentNote =
    "The acquisition probe will validate the complete create/call/dispose projection group and "
    "generated handle kind before activation.";

// --- Update check ------------------------------------------------------------------------------

struct PackageCenterUpdatesRequest {
  // Text from the caller and no more than a claim until plan_updates has checked it against the
  // state. Use the workspace in the resulting plan, not this string.
  std::string workspace;
  std::optional<std::string> registry_credential_env;
  std::optional<std::string> registry_username;
};

// The latest coordinate and the upgrade command are optional separately, so a row may name a newer
// coordinate and still offer no command. Check each before showing it.
struct PackageCenterPackageUpdate {
  std::string slot;
  std::string ecosystem;
  std::string current_coordinate;
  std::optional<std::string> latest_coordinate;
  std::string status;
  std::optional<std::string> upgrade_command;
};

// The count is read from the receipt and not computed from the list. Five package rows with a
// count of 2 is a normal value, so the length of packages must not stand in for the number of
// updates.
struct PackageCenterUpdatesResult {
  std::string workspace_directory;
  std::vector<PackageCenterPackageUpdate> packages;
  std::uint64_t updates_available = 0;
};

// --- Checks and argument lists -----------------------------------------------------------------

TextResult<QueryPlan> plan_search(const PackageCenterSearchRequest& request);
// Takes no input, so there is nothing to refuse and the plan comes back bare. The other three
// return a TextResult, which must be tested before the plan inside is used.
QueryPlan plan_ecosystems();
// Sees only the request, not the desktop state, so unlike the update check it cannot prove
// anything about a granted workspace.
TextResult<QueryPlan> plan_preflight(const PackageCenterPreflightRequest& request);
// Also proves the workspace: canonical and granted through the folder picker.
TextResult<QueryPlan> plan_updates(const PackageCenterState& state,
                                   const PackageCenterUpdatesRequest& request);

// The desktop's requirement and note of a persistent component, after the tool's own.
void complete_preflight(PackageCenterPreflightReport& report,
                        const PackageCenterPreflightRequest& request);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

// Keys are camelCase in JSON and snake_case in C++, so registryUrl fills registry_url. The key
// strings are the wire contract: renaming a C++ member is a local change, renaming a key breaks
// whoever sends it.
template <>
struct Record<desktop::package_center::PackageCenterSearchRequest> {
  using R = desktop::package_center::PackageCenterSearchRequest;
  // Repeats the type's name as text, so the compiler will not notice if the struct is renamed and
  // this is left behind. The same holds for each Record below.
  static constexpr std::string_view expectation = "struct PackageCenterSearchRequest";
  static constexpr bool positional = false;
  // The json:: qualifier is needed: a bare fields would name the static member being declared
  // here. The helpers required, defaulted and optional clash with nothing and are found through
  // the enclosing namespace.
  static constexpr auto fields =
      json::fields(required("query", &R::query), defaulted("ecosystems", &R::ecosystems),
                   defaulted("limit", &R::limit), optional("registryUrl", &R::registry_url),
                   optional("registryCredentialEnv", &R::registry_credential_env),
                   optional("registryUsername", &R::registry_username));
};

// The five plain strings are required and the seven optional members are nullable. A member that
// moves from one group to the other has to change its C++ type too.
template <>
struct Record<desktop::package_center::PackageCenterSearchItem> {
  using R = desktop::package_center::PackageCenterSearchItem;
  static constexpr std::string_view expectation = "struct PackageCenterSearchItem";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("ecosystem", &R::ecosystem), required("name", &R::name),
                   required("version", &R::version), required("coordinate", &R::coordinate),
                   desktop::package_center::nullable("description", &R::description),
                   desktop::package_center::nullable("license", &R::license),
                   desktop::package_center::nullable("homepage", &R::homepage),
                   desktop::package_center::nullable("publishedAt", &R::published_at),
                   desktop::package_center::nullable("score", &R::score),
                   desktop::package_center::nullable("downloads", &R::downloads),
                   desktop::package_center::nullable("verified", &R::verified),
                   required("discovery", &R::discovery));
};

// Comes before the signal's Record because a signal contains a recipe. An explicit specialization
// must be declared before the first use that would otherwise instantiate the primary template.
template <>
struct Record<desktop::package_center::PackageCenterCompatibilityRecipe> {
  using R = desktop::package_center::PackageCenterCompatibilityRecipe;
  static constexpr std::string_view expectation = "struct PackageCenterCompatibilityRecipe";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(desktop::package_center::nullable("module", &R::module),
                   desktop::package_center::nullable("library", &R::library),
                   required("projection", &R::projection), defaulted("notes", &R::notes));
};

// Only the coordinate, status and evidence source are required. The evidence state and explanation
// are defaulted rather than nullable because they are plain strings with no none state, so code
// showing them should expect empty text.
template <>
struct Record<desktop::package_center::PackageCenterCompatibilitySignal> {
  using R = desktop::package_center::PackageCenterCompatibilitySignal;
  static constexpr std::string_view expectation = "struct PackageCenterCompatibilitySignal";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("coordinate", &R::coordinate), required("status", &R::status),
      required("evidenceSource", &R::evidence_source),
      defaulted("evidenceState", &R::evidence_state),
      defaulted("evidenceExplanation", &R::evidence_explanation),
      desktop::package_center::nullable("upstreamDigest", &R::upstream_digest),
      desktop::package_center::nullable("vexoVersion", &R::vexo_version),
      desktop::package_center::nullable("engineProfile", &R::engine_profile),
      desktop::package_center::nullable("targetTriple", &R::target_triple),
      desktop::package_center::nullable("testedAt", &R::tested_at),
      desktop::package_center::nullable("validUntil", &R::valid_until),
      desktop::package_center::nullable("source", &R::source),
      desktop::package_center::nullable("runId", &R::run_id), defaulted("queued", &R::queued),
      desktop::package_center::nullable("queueAgeSeconds", &R::queue_age_seconds),
      desktop::package_center::nullable("failureClass", &R::failure_class),
      desktop::package_center::nullable("recipeDigest", &R::recipe_digest),
      desktop::package_center::nullable("recipe", &R::recipe), defaulted("notes", &R::notes));
};

template <>
struct Record<desktop::package_center::PackageCenterDiscoveryNotice> {
  using R = desktop::package_center::PackageCenterDiscoveryNotice;
  static constexpr std::string_view expectation = "struct PackageCenterDiscoveryNotice";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("ecosystem", &R::ecosystem), required("level", &R::level),
                   required("message", &R::message));
};

// All five keys are required, lists included, so a search that found nothing must still send an
// empty results array and not leave the key out.
template <>
struct Record<desktop::package_center::PackageCenterSearchResult> {
  using R = desktop::package_center::PackageCenterSearchResult;
  static constexpr std::string_view expectation = "struct PackageCenterSearchResult";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("query", &R::query), required("ecosystems", &R::ecosystems),
                   required("results", &R::results), required("compatibility", &R::compatibility),
                   required("notices", &R::notices));
};

// In the last line required is both the helper and, as &R::required, the bool member of the
// descriptor. The two do not collide, since the member is reached only through R.
template <>
struct Record<desktop::package_center::PackageCenterEcosystemModuleDescriptor> {
  using R = desktop::package_center::PackageCenterEcosystemModuleDescriptor;
  static constexpr std::string_view expectation = "struct PackageCenterEcosystemModuleDescriptor";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("label", &R::label), required("placeholder", &R::placeholder),
      required("required", &R::required), required("defaultFromPackage", &R::default_from_package));
};

template <>
struct Record<desktop::package_center::PackageCenterEcosystemDescriptor> {
  using R = desktop::package_center::PackageCenterEcosystemDescriptor;
  static constexpr std::string_view expectation = "struct PackageCenterEcosystemDescriptor";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("id", &R::id), required("label", &R::label), required("aliases", &R::aliases),
      required("coordinatePlaceholder", &R::coordinate_placeholder),
      required("exportPlaceholder", &R::export_placeholder), required("profile", &R::profile),
      required("preflightProfile", &R::preflight_profile), required("discovery", &R::discovery),
      desktop::package_center::nullable("discoveryNotice", &R::discovery_notice),
      required("customRegistry", &R::custom_registry),
      required("callableDiscovery", &R::callable_discovery), required("module", &R::module),
      required("requiresLibrary", &R::requires_library),
      required("requiresBaseline", &R::requires_baseline),
      required("supportsBuildAuthority", &R::supports_build_authority),
      required("supportsEffectfulActions", &R::supports_effectful_actions),
      required("acquisitionReady", &R::acquisition_ready), required("native", &R::native),
      required("maturity", &R::maturity));
};

template <>
struct Record<desktop::package_center::PackageCenterEcosystemCatalog> {
  using R = desktop::package_center::PackageCenterEcosystemCatalog;
  static constexpr std::string_view expectation = "struct PackageCenterEcosystemCatalog";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(required("schemaVersion", &R::schema_version),
                                              required("ecosystems", &R::ecosystems));
};

// Coordinate is the one required key. The three flags are defaulted, and their initializers are
// false, so build scripts and a persistent instance have to be asked for explicitly.
template <>
struct Record<desktop::package_center::PackageCenterPreflightRequest> {
  using R = desktop::package_center::PackageCenterPreflightRequest;
  static constexpr std::string_view expectation = "struct PackageCenterPreflightRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("coordinate", &R::coordinate), optional("selectedExport", &R::selected_export),
      defaulted("instance", &R::instance), defaulted("persistent", &R::persistent),
      optional("persistentMethod", &R::persistent_method), optional("module", &R::module),
      optional("library", &R::library), optional("baseline", &R::baseline),
      defaulted("allowBuildScripts", &R::allow_build_scripts),
      optional("registryUrl", &R::registry_url),
      optional("registryCredentialEnv", &R::registry_credential_env),
      optional("registryUsername", &R::registry_username));
};

template <>
struct Record<desktop::package_center::PackageCenterPreflightRequirement> {
  using R = desktop::package_center::PackageCenterPreflightRequirement;
  static constexpr std::string_view expectation = "struct PackageCenterPreflightRequirement";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("id", &R::id), required("label", &R::label),
                   required("status", &R::status), required("detail", &R::detail));
};

template <>
struct Record<desktop::package_center::PackageCenterProjectionDefaults> {
  using R = desktop::package_center::PackageCenterProjectionDefaults;
  static constexpr std::string_view expectation = "struct PackageCenterProjectionDefaults";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("slot", &R::slot), required("packageName", &R::package_name),
                   desktop::package_center::nullable("module", &R::module),
                   required("resultType", &R::result_type));
};

// Requirements, defaults and notes are required even when the tool has nothing to add. Ecosystem
// evidence is the only key that may be absent or null.
template <>
struct Record<desktop::package_center::PackageCenterPreflightReport> {
  using R = desktop::package_center::PackageCenterPreflightReport;
  static constexpr std::string_view expectation = "struct PackageCenterPreflightReport";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("coordinate", &R::coordinate), required("ecosystem", &R::ecosystem),
                   required("package", &R::package), required("version", &R::version),
                   required("profile", &R::profile), required("status", &R::status),
                   required("summary", &R::summary), required("requirements", &R::requirements),
                   required("defaults", &R::defaults), required("notes", &R::notes),
                   desktop::package_center::nullable("ecosystemEvidence", &R::ecosystem_evidence));
};

// Has no registry URL, unlike the search and preflight requests, so a custom address cannot be
// given for an update check.
template <>
struct Record<desktop::package_center::PackageCenterUpdatesRequest> {
  using R = desktop::package_center::PackageCenterUpdatesRequest;
  static constexpr std::string_view expectation = "struct PackageCenterUpdatesRequest";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("workspace", &R::workspace),
                   optional("registryCredentialEnv", &R::registry_credential_env),
                   optional("registryUsername", &R::registry_username));
};

template <>
struct Record<desktop::package_center::PackageCenterPackageUpdate> {
  using R = desktop::package_center::PackageCenterPackageUpdate;
  static constexpr std::string_view expectation = "struct PackageCenterPackageUpdate";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("slot", &R::slot), required("ecosystem", &R::ecosystem),
                   required("currentCoordinate", &R::current_coordinate),
                   desktop::package_center::nullable("latestCoordinate", &R::latest_coordinate),
                   required("status", &R::status),
                   desktop::package_center::nullable("upgradeCommand", &R::upgrade_command));
};

// Both the list and the count are required, and nothing in this mapping compares them.
template <>
struct Record<desktop::package_center::PackageCenterUpdatesResult> {
  using R = desktop::package_center::PackageCenterUpdatesResult;
  static constexpr std::string_view expectation = "struct PackageCenterUpdatesResult";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("workspaceDirectory", &R::workspace_directory), required("packages", &R::packages),
      required("updatesAvailable", &R::updates_available));
};

}  // namespace vexo::json
