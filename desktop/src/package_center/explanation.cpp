/*
 * Plans the tool's explanation of an installed extension package and checks the answer against
 * that package's manifest. plan_explain proves the workspace, slot and export, finds the installed
 * package and returns the query together with its manifest. Once the tool has answered,
 * validate_package_center_extension_explanation compares the explanation with a manifest and
 * export name, which must be the ones the plan was made from. Both stop at the first failure and
 * return its message.
 */
#include "package_center/explanation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "package_center/field_rules.hpp"
#include "package_center/installed_packages.hpp"
#include "package_center/text_result.hpp"
#include "vexo/extension/signature.hpp"

namespace vexo::desktop::package_center {
namespace {

// Compared for equality, so a later schema is refused just like an older one.
constexpr std::uint32_t kExplanationSchema = 1;
constexpr std::size_t kExplainExportMaxBytes = 128;

using Check = std::expected<void, std::string>;

// The names (or ids) of `entries` equal `expected` as a set and in number, so that an entry
// given twice fails although the set matches.
template <class Entries, class Key>
bool same_set(const Entries& entries, Key key, const std::set<std::string>& expected) {
  // With expected {a, b}, the entries a, a, b fail here on 3 against 2. The entries a, a pass this
  // line but collapse to {a} and fail the final comparison.
  if (entries.size() != expected.size()) return false;
  std::set<std::string> given;
  for (const auto& entry : entries) given.insert(key(entry));
  return given == expected;
}

// Compares in sequence, and a std::set iterates in ascending order. The listed capabilities must
// therefore be sorted and free of duplicates: b, a does not match a declared {a, b}.
bool same_capabilities(const std::vector<std::string>& listed,
                       const std::set<std::string>& declared) {
  return std::ranges::equal(listed, declared);
}

// The name is not compared, because the caller found the declaration by it. The signature digest
// is recomputed from the declared signature and effect result, so a digest that only agrees with
// the explanation's own text is not enough.
bool export_matches(const PackageCenterExtensionExportExplanation& explained,
                    const extension::ExportSpec& declared) {
  return explained.artifact == declared.artifact && explained.entrypoint == declared.entrypoint &&
         explained.invocation == declared.invocation && explained.execution == declared.execution &&
         explained.determinism == declared.determinism &&
         explained.incrementality == declared.incrementality &&
         same_capabilities(explained.capabilities, declared.capabilities) &&
         explained.budget == declared.budget && explained.signature == declared.signature &&
         explained.effect_result == declared.effect_result &&
         explained.signature_digest ==
             extension::extension_signature_digest(declared.signature, declared.effect_result) &&
         explained.documentation == declared.documentation;
}

// The explanation holds engine and format as text while the manifest holds enums, so the enums are
// turned into their JSON names before comparing.
bool artifact_matches(const PackageCenterExtensionArtifactExplanation& explained,
                      const extension::ArtifactSpec& declared) {
  return explained.digest == declared.digest &&
         explained.engine == json::enum_name(declared.engine) &&
         explained.format == json::enum_name(declared.format) &&
         explained.language_profile == declared.language_profile;
}

// With an export name, exactly that one export must be explained; without one, every export in the
// manifest must be, in any order.
Check check_exports(const PackageCenterExtensionExplanation& explanation,
                    const extension::PackageManifest& manifest,
                    const std::optional<std::string>& export_name) {
  std::set<std::string> expected;
  if (export_name) {
    expected.insert(*export_name);
  } else {
    for (const auto& declared : manifest.exports) expected.insert(declared.name);
  }
  if (!same_set(
          explanation.exports, [](const auto& e) { return e.name; }, expected)) {
    return failure("extension explanation export set does not match the installed package");
  }
  for (const auto& explained : explanation.exports) {
    const extension::ExportSpec* declared = manifest.find_export(explained.name);
    // Without a chosen export each name came from the manifest, so this can only fail for a chosen
    // name that the manifest does not declare.
    if (!declared) return failure("extension explanation contains an undeclared export");
    if (!export_matches(explained, *declared)) {
      return std::unexpected(fmt::format(
          "extension explanation for `{}` does not match its installed contract", explained.name));
    }
  }
  return {};
}

// A chosen export narrows the expected set to the single artifact it refers to. Explaining the
// package's other artifacts as well is then a mismatch.
Check check_artifacts(const PackageCenterExtensionExplanation& explanation,
                      const extension::PackageManifest& manifest,
                      const std::optional<std::string>& export_name) {
  std::set<std::string> expected;
  if (export_name) {
    // An unknown export would leave the expected set empty and let an empty artifact list pass.
    // The validator runs check_exports first, which has already refused that case.
    if (const auto* declared = manifest.find_export(*export_name)) {
      expected.insert(declared->artifact);
    }
  } else {
    for (const auto& artifact : manifest.artifacts) expected.insert(artifact.id);
  }
  if (!same_set(
          explanation.artifacts, [](const auto& a) { return a.id; }, expected)) {
    return failure("extension explanation artifact set does not match the installed package");
  }
  for (const auto& explained : explanation.artifacts) {
    const extension::ArtifactSpec* declared = manifest.find_artifact(explained.id);
    // Reached when the chosen export refers to an artifact id that the manifest itself does not
    // list.
    if (!declared) return failure("extension explanation contains an undeclared artifact");
    if (!artifact_matches(explained, *declared)) {
      return std::unexpected(fmt::format(
          "extension explanation for artifact `{}` does not match its installed contract",
          explained.id));
    }
  }
  return {};
}

}  // namespace

Check validate_package_center_extension_explanation(
    const PackageCenterExtensionExplanation& explanation,
    const extension::PackageManifest& manifest, const std::optional<std::string>& export_name) {
  if (explanation.schema_version != kExplanationSchema || !explanation.ok) {
    return failure("Package Center supports successful extension explanation schema 1");
  }
  // The selected export is compared as an optional: none matches only none. An answer about the
  // whole package is thus refused when one export was asked for, and the reverse.
  if (explanation.package != manifest.name || explanation.version != manifest.version ||
      explanation.manifest_digest != manifest.digest() ||
      explanation.selected_export != export_name) {
    return failure("extension explanation identity does not match the installed package");
  }
  if (auto ok = check_exports(explanation, manifest, export_name); !ok) return ok;
  return check_artifacts(explanation, manifest, export_name);
}

TextResult<ExplainPlan> plan_explain(const PackageCenterState& state,
                                     const PackageCenterExtensionExplainRequest& request) {
  // Comes before any catalog read, and everything after it uses the approved path, not the text in
  // the request.
  auto workspace = state.approved_workspace(request.workspace);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (auto ok = validate_slot(request.slot); !ok) return std::unexpected(std::move(ok.error()));
  if (request.export_name) {
    if (auto ok =
            validate_field(*request.export_name, "extension export", kExplainExportMaxBytes, false);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  auto catalog = read_workspace_catalog_value(*workspace);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // Two separate outcomes: the test above catches a failed read, this one a read that found no
  // catalog. The double dereference below depends on both having passed.
  if (!*catalog) return failure("Package Center workspace has no synchronized package catalog");
  auto packages = installed_runtime_packages(*workspace, **catalog);
  if (!packages) return std::unexpected(std::move(packages.error()));
  auto found = std::ranges::find(*packages, request.slot,
                                 [](const InstalledRuntimePackage& p) { return p.installed.slot; });
  if (found == packages->end()) {
    return std::unexpected(
        fmt::format("Package Center has no installed package in slot `{}`", request.slot));
  }
  // Caught here so that a misspelled export is reported without running the tool.
  if (request.export_name && !found->manifest.find_export(*request.export_name)) {
    return std::unexpected(fmt::format("installed package {} has no export `{}`",
                                       found->installed.package_reference, *request.export_name));
  }
  // Moves the manifest out of the found entry, so found->manifest must not be read after this. The
  // directory is not moved and is still good for the argument below.
  ExplainPlan plan{QueryPlan{query_arguments(QueryKind::Explain), *workspace},
                   std::move(found->manifest)};
  plan.query.args.push_back(path_text(found->directory));
  push_option(plan.query.args, "--export", request.export_name);
  return plan;
}

}  // namespace vexo::desktop::package_center
