/*
 * Checks a node's capability report before it is compared with a model's needs. validate stops at
 * the first broken rule and returns its error; the ordering it demands is what lets the
 * compatibility code use binary search on the lists.
 */
#include "vexo/model_core/capabilities.hpp"

#include <set>
#include <string_view>

#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

constexpr std::size_t kMaxEngines = 16;
constexpr std::size_t kTargetTripleMaxBytes = 128;
constexpr std::size_t kMaxRuntimes = 64;
constexpr std::size_t kMaxFormats = 16;
constexpr std::size_t kMaxAccelerators = 16;
constexpr std::size_t kTokenMaxBytes = 64;

// Comparing neighbours with a strict less-than rejects duplicates as well as wrong order. An empty
// list fails too; a single format passes without entering the loop.
bool formats_ascend(const std::vector<ModelFormat>& formats) {
  if (formats.empty() || formats.size() > kMaxFormats) return false;
  for (std::size_t i = 1; i < formats.size(); ++i) {
    if (!(formats[i - 1] < formats[i])) return false;
  }
  return true;
}

}  // namespace

Status NodeModelCapabilities::validate() const {
  if (protocol != kNodeCapabilitiesProtocol) {
    return invalid("unsupported node capability protocol");
  }
  if (llm_engines.size() > kMaxEngines) return invalid("too many LLM engines");
  // The views point into llm_engines, which this const method leaves unchanged, so no id is
  // copied.
  std::set<std::string_view> engine_ids;
  for (const auto& engine : llm_engines) {
    if (auto status = engine.validate(); !status) return status;
    if (!engine_ids.insert(engine.id).second) return invalid("repeated LLM engine");
  }
  if (auto status = validate_token("target triple", target_triple, kTargetTripleMaxBytes);
      !status) {
    return status;
  }
  if (available_memory_bytes == 0) return invalid("availableMemoryBytes must be positive");
  if (auto status = validate_sorted_tokens("runtimes", runtimes, kMaxRuntimes, kTokenMaxBytes);
      !status) {
    return status;
  }
  if (!formats_ascend(formats)) return invalid("formats must be non-empty, unique, and sorted");
  return validate_sorted_tokens("accelerators", accelerators, kMaxAccelerators, kTokenMaxBytes);
}

}  // namespace vexo::model
