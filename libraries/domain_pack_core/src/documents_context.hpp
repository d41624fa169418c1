#pragma once

// What one run of validate_documents builds for its later kinds, and the stages that live in
// their own files. Internal to the library.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/domain_pack_core/documents.hpp"
#include "vexo/domain_pack_core/documents_json.hpp"

namespace vexo::domain_pack::documents {

struct ApprovalCoverage {
  std::string workflow;
  IdSet steps;
};

struct Context {
  Context(const DomainPackManifest& m, const ArtifactFiles& f)
      : manifest(m), files(f), v2(m.schema_version == 2) {}

  const DomainPackManifest& manifest;
  const ArtifactFiles& files;
  const bool v2;

  IdSet requested_capabilities;
  IdSet entity_references;
  IdSet field_references;
  IdSet workflow_ids;
  // Workflow id to its step ids, and to each step's approval policy.
  std::map<std::string, IdSet, std::less<>> workflow_steps;
  std::map<std::string, std::map<std::string, std::optional<std::string>, std::less<>>, std::less<>>
      step_approval_policies;
  IdSet standard_ids;
  IdSet governance_role_ids;
  // Policy id to what it covers.
  std::map<std::string, ApprovalCoverage, std::less<>> approval_coverage;
  IdSet template_ids;
  IdSet known_targets;
  IdSet resource_ids;
  StandardsById standards_by_id;
  StandardProfilesById standard_profiles;
  IdSet decision_package_ids;
  IdSet schema_resource_ids;
  std::set<std::pair<std::string, std::string>, std::less<>> coverage_pairs;

  DomainPackDocumentSummary summary;
};

// The kind of resource that is a standard profile document.
inline constexpr std::string_view kStandardProfileResource = "standard-profile";

// Shared by workflows and governance.
inline constexpr std::array<std::string_view, 4> kOperatingPostures = {
    "advisory", "read-only", "writeback", "approval-required"};

// Closed vocabularies are exact, case-sensitive texts.
inline bool one_of(std::span<const std::string_view> vocabulary, std::string_view value) {
  return std::ranges::find(vocabulary, value) != vocabulary.end();
}

// Several lists, each held to validate_unique_nonempty under its own label, in order.
using LabelledList = std::pair<std::string_view, const std::vector<std::string>*>;
inline Result<void> validate_unique_nonempty_lists(std::initializer_list<LabelledList> lists) {
  for (const auto& [label, values] : lists) {
    if (auto ok = validate_unique_nonempty(label, *values); !ok) return ok;
  }
  return {};
}

// The bytes of a document named by the manifest, or nullptr when no artifact has that path.
inline const Bytes* find_artifact(const Context& context, std::string_view path) {
  auto found = context.files.find(path);
  return found == context.files.end() ? nullptr : &found->second;
}

// Steps 1 and 2 of every named document: found by its path, then parsed.
template <class T>
Result<T> read_named(const Context& context, std::string_view kind_word, std::string_view path) {
  const Bytes* bytes = find_artifact(context, path);
  if (bytes == nullptr) return fail(fmt::format("missing {} artifact `{}`", kind_word, path));
  return parse_document<T>(kind_word, path, as_text(*bytes));
}

// Governance documents, then every workflow step's approval policy and, in generation 2, every
// workflow role held against them.
Result<void> check_governance(Context& context);
// Standard profile resources, read and checked; they are kept for the qualifications.
Result<void> check_standard_profiles(Context& context);
// Qualification suites, then the coverage that decision packages and standard profiles demand.
Result<void> check_qualifications(Context& context);

}  // namespace vexo::domain_pack::documents
