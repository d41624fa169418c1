#pragma once

// Whether a variant can run on this computer, why not in one sentence for the user, how much
// memory it needs, and which variant this computer should install.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vexo/model_core/capabilities.hpp"
#include "vexo/model_core/error.hpp"
#include "vexo/model_core/manifest.hpp"

namespace vexo::model {

// Both arguments are taken as validated: the membership tests rely on their sorted lists.
// Nothing when the variant can run here.
std::optional<std::string> variant_compatibility_issue(const ModelVariant& variant,
                                                       const NodeModelCapabilities& report);

// The larger of the declared minimum and the LLM estimate (weights, cache for the whole
// context, working space and headroom); an estimate that overflows counts as zero.
std::uint64_t variant_required_memory(const ModelVariant& variant);

// Validates both, then picks among the compatible variants the one with the greatest key: GPU
// LLM runtime, platform-specific, more accelerators, smaller artifact; a later variant wins a
// tie. With none compatible, the incompatible kind carries the first variant's issue.
ModelResult<std::reference_wrapper<const ModelVariant>> select_compatible_variant(
    const ModelManifest& manifest, const NodeModelCapabilities& report);

}  // namespace vexo::model
