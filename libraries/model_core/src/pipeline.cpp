/*
 * Decides whether the pipeline section of a model manifest is consistent with itself and with the
 * manifest's task, inputs, outputs and variants. validate_pipeline is the entry point: it settles
 * where tensor bindings may appear, then runs the check for the chosen input adapter, then the
 * check that ties the task to the output adapter. The first failing check ends the run and its
 * status is returned unchanged. The helpers hold no state and read the manifest by const
 * reference, so the result depends on the manifest alone.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

constexpr std::uint64_t kWordpieceMinTokens = 2;
constexpr std::uint64_t kWordpieceMaxTokens = 512;
constexpr std::uint64_t kImageMaxPixels = 4096;
constexpr std::size_t kImageChannels = 3;
constexpr std::size_t kMaxFeatures = 256;
constexpr std::size_t kMaxCategoricalValues = 256;
constexpr std::size_t kCategoricalValueMaxBytes = 128;
constexpr std::uint64_t kMaxTopK = 100;

// An absent value fails, so a field tested through this helper is required as well as bounded.
// Both ends count as inside: with 2 and 512, the values 2 and 512 pass while 1, 513 and an empty
// optional do not.
bool in_range(const std::optional<std::uint64_t>& value, std::uint64_t low, std::uint64_t high) {
  return value && *value >= low && *value <= high;
}

// max_tokens is left out on purpose of the list's users: the prompt adapter needs that field, and
// the tensors adapter tests it separately. A new optional field has to be added here, or those two
// adapters will accept it silently.
bool has_path_or_threshold_fields(const ModelPipeline& pipeline) {
  return pipeline.vocabulary_path || pipeline.image_size || pipeline.resize_shorter ||
         pipeline.labels_path || pipeline.metadata_path || pipeline.threshold || pipeline.top_k;
}

bool has_list_fields(const ModelPipeline& pipeline) {
  return !pipeline.mean.empty() || !pipeline.std.empty() || !pipeline.feature_names.empty() ||
         !pipeline.categorical_values.empty();
}

// Keeps the manifest's order of inputs, and copies the names so that the bindings check gets its
// own list.
std::vector<std::string> input_names(const ModelManifest& manifest) {
  std::vector<std::string> names;
  names.reserve(manifest.inputs.size());
  for (const auto& input : manifest.inputs) names.push_back(input.name);
  return names;
}

Status validate_tensors_adapter(const ModelManifest& manifest) {
  const auto& pipeline = manifest.pipeline;
  if (!pipeline.tensors) return invalid("tensor pipeline needs explicit bindings");
  if (auto status = pipeline.tensors->validate(input_names(manifest)); !status) return status;
  if (manifest.task != ModelTask::TensorInference ||
      pipeline.output_adapter != ModelOutputAdapter::Tensors) {
    return invalid("tensor bindings require tensor_inference task and tensors output");
  }
  if (std::any_of(manifest.variants.begin(), manifest.variants.end(),
                  [](const ModelVariant& variant) { return variant.backend != "onnx"; })) {
    return invalid("tensor pipeline requires a graph backend");
  }
  // Bindings replace the preprocessing settings here, so a leftover field from another adapter is
  // an error and is not ignored.
  if (pipeline.max_tokens || has_path_or_threshold_fields(pipeline) || has_list_fields(pipeline)) {
    return invalid(
        "tensor pipeline requires explicit producer preprocessing without unrelated adapter "
        "fields");
  }
  // The size test must come first, because front() on an empty vector is undefined.
  if (manifest.outputs.size() != 1 || manifest.outputs.front().kind != ModelValueKind::Object) {
    return invalid("tensor pipeline returns one object containing named output tensors");
  }
  return {};
}

Status validate_wordpiece_adapter(const ModelPipeline& pipeline) {
  if (!pipeline.vocabulary_path) return invalid("WordPiece pipeline requires vocabularyPath");
  if (auto status = validate_relative_path(*pipeline.vocabulary_path); !status) return status;
  // Two to 512 tokens are accepted, and a missing max_tokens is refused too. An image size or
  // feature list marks the manifest as mixing adapters.
  if (!in_range(pipeline.max_tokens, kWordpieceMinTokens, kWordpieceMaxTokens) ||
      pipeline.image_size || !pipeline.feature_names.empty()) {
    return invalid("WordPiece pipeline configuration is invalid");
  }
  return {};
}

Status validate_prompt_adapter(const ModelPipeline& pipeline) {
  if (!in_range(pipeline.max_tokens, kMinContextTokens, kMaxContextTokens) ||
      has_path_or_threshold_fields(pipeline) || has_list_fields(pipeline)) {
    return invalid("prompt pipeline configuration is invalid");
  }
  return {};
}

// The parameter named std does not hide the namespace: a name looked up before :: is matched only
// against namespaces, types and templates. A mean may be any finite number, but a std must also be
// above zero, so {0.2, 0, 0.2} is refused.
bool is_image_normalisation(const std::vector<float>& mean, const std::vector<float>& std) {
  if (mean.size() != kImageChannels || std.size() != kImageChannels) return false;
  auto finite = [](float value) { return std::isfinite(value); };
  return std::all_of(mean.begin(), mean.end(), finite) &&
         std::all_of(std.begin(), std.end(), finite) &&
         std::all_of(std.begin(), std.end(), [](float value) { return value > 0; });
}

Status validate_image_adapter(const ModelPipeline& pipeline) {
  // The presence of image_size is tested first, and the short-circuit keeps the dereferences after
  // it from touching an empty optional. Both dimensions run from 1 to 4096.
  bool valid = pipeline.image_size && (*pipeline.image_size)[0] >= 1 &&
               (*pipeline.image_size)[0] <= kImageMaxPixels && (*pipeline.image_size)[1] >= 1 &&
               (*pipeline.image_size)[1] <= kImageMaxPixels &&
               in_range(pipeline.resize_shorter, 1, kImageMaxPixels) &&
               is_image_normalisation(pipeline.mean, pipeline.std) && pipeline.labels_path;
  if (!valid) return invalid("image pipeline configuration is invalid");
  return {};
}

Status validate_named_features_adapter(const ModelPipeline& pipeline) {
  const auto& names = pipeline.feature_names;
  // The set holds views into the pipeline's own strings, so it must not outlive them. A repeated
  // name makes it smaller than the list: "a", "b", "a" gives 2 against 3 and is refused.
  std::set<std::string_view> unique(names.begin(), names.end());
  if (names.empty() || names.size() > kMaxFeatures || unique.size() != names.size()) {
    return invalid("named feature pipeline requires a unique ordered feature list");
  }
  for (const auto& name : names) {
    if (auto status = validate_canonical_identifier("model feature", name); !status) {
      return status;
    }
  }
  // A mapping may exist only for a listed feature, but a listed feature need not have one. The
  // value count is tested here as well as in the list check, so an empty mapping gets the mapping
  // error.
  for (const auto& [feature, values] : pipeline.categorical_values) {
    if (!unique.contains(feature) || values.empty() || values.size() > kMaxCategoricalValues) {
      return invalid("categorical feature mapping is invalid");
    }
    if (auto status = validate_text_list("categorical values", values, kMaxCategoricalValues,
                                         kCategoricalValueMaxBytes);
        !status) {
      return status;
    }
  }
  if (!pipeline.metadata_path) return invalid("named feature pipeline requires metadataPath");
  return {};
}

Status validate_input_adapter(const ModelManifest& manifest) {
  const auto& pipeline = manifest.pipeline;
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point here when an adapter is added.
  switch (pipeline.input_adapter) {
    case ModelInputAdapter::Tensors:
      return validate_tensors_adapter(manifest);
    case ModelInputAdapter::Wordpiece:
      return validate_wordpiece_adapter(pipeline);
    case ModelInputAdapter::Prompt:
      return validate_prompt_adapter(pipeline);
    case ModelInputAdapter::Image:
      return validate_image_adapter(pipeline);
    case ModelInputAdapter::NamedFeatures:
      return validate_named_features_adapter(pipeline);
  }
  return {};
}

Status validate_output_adapter(const ModelManifest& manifest) {
  const auto& pipeline = manifest.pipeline;
  // The two enums are matched by number, so paired enumerators must keep equal values;
  // TensorInference and Tensors are such a pair. Reordering or inserting in one enum alone would
  // make valid manifests fail here.
  if (static_cast<int>(manifest.task) != static_cast<int>(pipeline.output_adapter)) {
    return invalid("model task and output adapter disagree");
  }
  // A missing threshold is refused along with NaN and infinity, and both 0 and 1 are allowed.
  if (manifest.task == ModelTask::BinaryClassification &&
      !(pipeline.threshold && std::isfinite(*pipeline.threshold) && *pipeline.threshold >= 0 &&
        *pipeline.threshold <= 1)) {
    return invalid("binary classification requires a finite threshold in [0,1]");
  }
  if (manifest.task == ModelTask::ImageClassification && !in_range(pipeline.top_k, 1, kMaxTopK)) {
    return invalid("top-k classification requires topK between 1 and 100");
  }
  return {};
}

}  // namespace

Status validate_pipeline(const ModelManifest& manifest) {
  // Refusing stray bindings up front spares the other four adapters that test. The reverse case, a
  // tensors adapter without bindings, is caught in validate_tensors_adapter.
  if (manifest.pipeline.tensors && manifest.pipeline.input_adapter != ModelInputAdapter::Tensors) {
    return invalid("tensor bindings require the tensors input adapter");
  }
  if (auto status = validate_input_adapter(manifest); !status) return status;
  return validate_output_adapter(manifest);
}

}  // namespace vexo::model
