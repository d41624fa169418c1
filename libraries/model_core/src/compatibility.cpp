/*
 * Decides whether a node can run a model variant and picks the best variant of a manifest.
 * select_compatible_variant validates both inputs, asks variant_compatibility_issue about each
 * variant and ranks those without an issue by SelectionKey. An issue is a sentence for the user,
 * and an empty optional means that the variant fits. The checks run in a fixed order, with memory
 * last, so a variant that fails several reports just the first.
 */
#include "vexo/model_core/compatibility.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

namespace vexo::model {
namespace {

constexpr double kBytesPerGb = 1'073'741'824.0;  // 2^30, shown as "GB"
constexpr std::array<std::string_view, 3> kGpuLlmRuntimes = {"llm-cuda", "llm-metal", "llm-coreml"};

// Binary search is correct just for lists in ascending order, so both the report and the variant
// must keep theirs sorted. With an unvalidated report it can miss an item that is there.
template <class List, class Item>
bool contains_sorted(const List& list, const Item& item) {
  return std::binary_search(list.begin(), list.end(), item);
}

// One digit after the point, an exact tie going to the even digit (fmt rounds the exact
// binary value correctly, so 1.25 shows as 1.2).
std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / kBytesPerGb);
}

// The pointer leads into the caller's vector and holds until that vector changes; null means that
// no engine has the id.
const LlmEngineCapabilities* find_engine(const std::vector<LlmEngineCapabilities>& engines,
                                         std::string_view id) {
  auto found = std::find_if(engines.begin(), engines.end(),
                            [&](const LlmEngineCapabilities& e) { return e.id == id; });
  return found == engines.end() ? nullptr : &*found;
}

bool has_projector(const ModelVariant& variant) {
  return variant.gguf_assets && !variant.gguf_assets->projectors.empty();
}

// Greater ranks higher; the artifact size is negated in effect by comparing it reversed.
struct SelectionKey {
  int gpu_llm_runtime;
  int platform_specific;
  std::size_t accelerators;
  std::uint64_t artifact_size;

  // The sizes are swapped between the two sides, so the smaller artifact wins a tie in the first
  // three fields. For a of 4 bytes and b of 7, the last step compares 7 > 4 and a ranks higher.
  friend bool operator>(const SelectionKey& a, const SelectionKey& b) {
    return std::tie(a.gpu_llm_runtime, a.platform_specific, a.accelerators, b.artifact_size) >
           std::tie(b.gpu_llm_runtime, b.platform_specific, b.accelerators, a.artifact_size);
  }
};

SelectionKey selection_key(const ModelVariant& variant) {
  const bool gpu = std::find(kGpuLlmRuntimes.begin(), kGpuLlmRuntimes.end(), variant.runtime) !=
                   kGpuLlmRuntimes.end();
  // After the GPU runtimes, a variant bound to target triples beats one that names none, and then
  // more listed accelerators rank higher.
  return {gpu ? 1 : 0, variant.target_triples.empty() ? 0 : 1, variant.accelerators.size(),
          variant.artifact.size};
}

}  // namespace

std::optional<std::string> LlmRequirements::check_engine(
    const std::vector<LlmEngineCapabilities>& engines) const {
  const auto* found = find_engine(engines, engine);
  if (found == nullptr) {
    return fmt::format("Update Vexo: this model needs the {} engine {} or newer.", engine,
                       minimum_engine_version);
  }
  // The versions are compared as parsed values and not as text; one that does not parse becomes
  // the issue itself.
  auto have = llm::version(found->version);
  if (!have) return have.error().text();
  auto need = llm::version(minimum_engine_version);
  if (!need) return need.error().text();
  if (*have < *need) {
    return fmt::format("Update Vexo: this model needs {} {}, but this computer has {}.", engine,
                       minimum_engine_version, found->version);
  }
  if (std::find(found->architectures.begin(), found->architectures.end(), architecture) ==
      found->architectures.end()) {
    return fmt::format(
        "This Vexo engine does not support the {} architecture. Update Vexo or choose another "
        "release.",
        architecture);
  }
  for (const auto& quantization : quantizations) {
    if (std::find(found->quantizations.begin(), found->quantizations.end(), quantization) ==
        found->quantizations.end()) {
      return "This model uses a quantization this Vexo engine cannot load. Choose a supported "
             "Q/K release or update Vexo.";
    }
  }
  return std::nullopt;
}

std::optional<std::string> variant_compatibility_issue(const ModelVariant& variant,
                                                       const NodeModelCapabilities& report) {
  if (!contains_sorted(report.formats, variant.format) ||
      !contains_sorted(report.runtimes, variant.runtime)) {
    return "Update Vexo or choose a model for an installed AI runtime and format.";
  }
  // An empty triple list puts no limit on the platform, so the search is skipped.
  if (!variant.target_triples.empty() &&
      !contains_sorted(variant.target_triples, report.target_triple)) {
    return "This release has no compatible variant for your operating system and processor.";
  }
  for (const auto& accelerator : variant.accelerators) {
    if (!contains_sorted(report.accelerators, accelerator)) {
      return "This release requires hardware that is unavailable. Choose a CPU variant or "
             "another model.";
    }
  }
  if (const auto& requirements = variant.llm_requirements) {
    if (auto issue = requirements->check_engine(report.llm_engines)) return issue;
    // check_engine has found this engine, so the lookup cannot return null here; moved above that
    // check, it would lead to a null dereference when the engine is missing.
    const auto* engine = find_engine(report.llm_engines, requirements->engine);
    const auto& needing = engine->required_projector_architectures;
    if (std::find(needing.begin(), needing.end(), requirements->architecture) != needing.end() &&
        !has_projector(variant)) {
      return "This architecture needs a companion model file. Choose a complete registry "
             "release.";
    }
  }
  const auto required = variant_required_memory(variant);
  // Needing exactly the available amount is still a fit.
  if (required > report.available_memory_bytes) {
    return fmt::format(
        "This model needs about {} GB for weights, working memory and its conversation length; "
        "{} GB is available. Choose a smaller model or shorter-context release.",
        gigabytes(required), gigabytes(report.available_memory_bytes));
  }
  return std::nullopt;
}

// Takes the larger of the declared minimum and an estimate. With 1,000 cache bytes per token,
// 4,096 tokens and 5,000,000 bytes for weights, working memory and margin together, the estimate
// is 9,096,000. A minimum of 8,000,000 then gives 9,096,000, and one of 10,000,000 stands.
std::uint64_t variant_required_memory(const ModelVariant& variant) {
  if (!variant.llm_requirements) return variant.minimum_memory_bytes;
  const auto& requirements = *variant.llm_requirements;
  const auto& memory = requirements.memory;
  std::uint64_t estimate = 0;
  if (__builtin_mul_overflow(memory.cache_bytes_per_token,
                             std::uint64_t{requirements.context_tokens}, &estimate) ||
      __builtin_add_overflow(estimate, memory.weights_bytes, &estimate) ||
      __builtin_add_overflow(estimate, memory.working_bytes, &estimate) ||
      __builtin_add_overflow(estimate, memory.safety_margin_bytes, &estimate)) {
    estimate = 0;
  }
  return std::max(variant.minimum_memory_bytes, estimate);
}

// The reference returned points into the manifest, so the manifest must outlive it.
ModelResult<std::reference_wrapper<const ModelVariant>> select_compatible_variant(
    const ModelManifest& manifest, const NodeModelCapabilities& report) {
  if (auto status = manifest.validate(); !status) return std::unexpected(status.error());
  if (auto status = report.validate(); !status) return std::unexpected(status.error());
  const ModelVariant* best = nullptr;
  std::optional<std::string> first_issue;
  for (const auto& variant : manifest.variants) {
    auto issue = variant_compatibility_issue(variant, report);
    if (issue) {
      // The first refused variant, in manifest order, supplies the text returned when none fits.
      if (!first_issue) first_issue = std::move(issue);
      continue;
    }
    // Replacing the best unless it ranks strictly higher gives a full tie to the later variant.
    if (best == nullptr || !(selection_key(*best) > selection_key(variant))) best = &variant;
  }
  if (best != nullptr) return std::cref(*best);
  return std::unexpected(ModelError(
      ModelError::Incompatible, first_issue.value_or("No compatible model variant is available.")));
}

}  // namespace vexo::model
