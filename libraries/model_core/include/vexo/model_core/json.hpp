/*
 * Ties C++ enumerators to their JSON names and record members to their JSON keys, so reading a
 * manifest or a capability report descends from the outermost Record through the nested ones down
 * to the Enum tables. Two types depart from the plain field table: LlmAssetLocation chooses its
 * record by a tag, and ModelTensorInput has a Codec of its own. Only the form is settled here;
 * rules on values, such as the bound on a file's size, belong to functions like
 * ModelFile::validate_with_maximum. A specialization must be declared before anything instantiates
 * its template for the same type, so code that reads or writes these types includes this header
 * first.
 */
#pragma once

// The JSON forms of the model records: one declaration per record and enumeration, from which
// the JSON layer derives the strict readers, the canonical compact writers and the value writers.

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "vexo/foundation/json.hpp"
#include "vexo/model_core/capabilities.hpp"
#include "vexo/model_core/manifest.hpp"

namespace vexo::json {

// Rows follow the enumerators' declared order, which is also the order a capability report sorts
// its formats by. That is not alphabetical: a report with Onnx (0) and Gguf (2) lists "onnx"
// before "gguf".
template <>
struct Enum<model::ModelFormat> {
  using F = model::ModelFormat;
  // The array's length and element type are deduced from the rows, so a new enumerator needs a row
  // here but no count to update. Spelling out std::string_view in each row makes the pairs hold
  // views; a bare literal would deduce a const char* instead.
  static constexpr std::array values = {
      std::pair{F::Onnx, std::string_view{"onnx"}},
      std::pair{F::Tflite, std::string_view{"tflite"}},
      std::pair{F::Gguf, std::string_view{"gguf"}},
      std::pair{F::Safetensors, std::string_view{"safetensors"}},
      std::pair{F::XgboostJson, std::string_view{"xgboost_json"}},
      std::pair{F::XgboostUbj, std::string_view{"xgboost_ubj"}},
  };
};

template <>
struct Enum<model::ModelArtifactRegistry> {
  // A single row still deduces an array of one pair, so a further registry is one more row and
  // needs no change of form.
  static constexpr std::array values = {
      std::pair{model::ModelArtifactRegistry::Huggingface, std::string_view{"huggingface"}},
  };
};

// Some names here, such as "text_generation" and "regression", also stand in the output adapter
// table. The type of the member being read decides which table applies, so the two sets can change
// independently.
template <>
struct Enum<model::ModelTask> {
  using T = model::ModelTask;
  static constexpr std::array values = {
      std::pair{T::TensorInference, std::string_view{"tensor_inference"}},
      std::pair{T::SentenceEmbedding, std::string_view{"sentence_embedding"}},
      std::pair{T::TextReranking, std::string_view{"text_reranking"}},
      std::pair{T::TextGeneration, std::string_view{"text_generation"}},
      std::pair{T::ImageClassification, std::string_view{"image_classification"}},
      std::pair{T::Regression, std::string_view{"regression"}},
      std::pair{T::BinaryClassification, std::string_view{"binary_classification"}},
  };
};

// "tensors" is a name here and among the input adapters, but the two enumerations are unrelated
// types and a pipeline states both.
template <>
struct Enum<model::ModelOutputAdapter> {
  using A = model::ModelOutputAdapter;
  static constexpr std::array values = {
      std::pair{A::Tensors, std::string_view{"tensors"}},
      std::pair{A::MeanPoolNormalize, std::string_view{"mean_pool_normalize"}},
      std::pair{A::RankingScores, std::string_view{"ranking_scores"}},
      std::pair{A::TextGeneration, std::string_view{"text_generation"}},
      std::pair{A::TopKClassification, std::string_view{"top_k_classification"}},
      std::pair{A::Regression, std::string_view{"regression"}},
      std::pair{A::BinaryClassification, std::string_view{"binary_classification"}},
  };
};

template <>
struct Enum<model::ModelInputAdapter> {
  using A = model::ModelInputAdapter;
  static constexpr std::array values = {
      std::pair{A::Tensors, std::string_view{"tensors"}},
      std::pair{A::Wordpiece, std::string_view{"wordpiece"}},
      std::pair{A::Prompt, std::string_view{"prompt"}},
      std::pair{A::Image, std::string_view{"image"}},
      std::pair{A::NamedFeatures, std::string_view{"named_features"}},
  };
};

template <>
struct Enum<model::ModelValueKind> {
  using K = model::ModelValueKind;
  static constexpr std::array values = {
      std::pair{K::Text, std::string_view{"text"}},
      std::pair{K::TextArray, std::string_view{"text_array"}},
      std::pair{K::ImageBytes, std::string_view{"image_bytes"}},
      std::pair{K::Number, std::string_view{"number"}},
      std::pair{K::NumberArray, std::string_view{"number_array"}},
      std::pair{K::Object, std::string_view{"object"}},
      std::pair{K::Embedding, std::string_view{"embedding"}},
      std::pair{K::RankedTextArray, std::string_view{"ranked_text_array"}},
      std::pair{K::Classification, std::string_view{"classification"}},
      std::pair{K::Prediction, std::string_view{"prediction"}},
  };
};

// Kept apart from the weight types below: "float64" and the integer types have rows only here,
// while "float16" and "bfloat16" have rows only there.
template <>
struct Enum<model::ModelTensorDtype> {
  using D = model::ModelTensorDtype;
  static constexpr std::array values = {
      std::pair{D::Float32, std::string_view{"float32"}},
      std::pair{D::Float64, std::string_view{"float64"}},
      std::pair{D::Int32, std::string_view{"int32"}},
      std::pair{D::Int64, std::string_view{"int64"}},
      std::pair{D::Bool, std::string_view{"bool"}},
      std::pair{D::String, std::string_view{"string"}},
  };
};

template <>
struct Enum<model::ModelWeightDtype> {
  using D = model::ModelWeightDtype;
  static constexpr std::array values = {
      std::pair{D::Float32, std::string_view{"float32"}},
      std::pair{D::Float16, std::string_view{"float16"}},
      std::pair{D::Bfloat16, std::string_view{"bfloat16"}},
  };
};

// The size must be stated: the member's initial 0 serves a ModelFile built in C++ and does not
// make the key optional.
template <>
struct Record<model::ModelFile> {
  using R = model::ModelFile;
  static constexpr std::string_view expectation = "struct ModelFile";
  static constexpr auto fields = std::make_tuple(
      required("path", &R::path), required("digest", &R::digest), required("size", &R::size));
};

// "registry" goes through the ModelArtifactRegistry table above, so its JSON value is a name such
// as "huggingface" and not a number.
template <>
struct Record<model::ModelArtifactSource> {
  using R = model::ModelArtifactSource;
  static constexpr std::string_view expectation = "struct ModelArtifactSource";
  static constexpr auto fields =
      std::make_tuple(required("protocol", &R::protocol), required("registry", &R::registry),
                      required("repository", &R::repository), required("revision", &R::revision),
                      required("file", &R::file));
};

// Both members are nested objects, and "file" occurs at two levels with different meanings: the
// outer one is a ModelFile object with path, digest and size, while the one inside "source" is a
// plain string.
template <>
struct Record<model::ModelRegistryArtifact> {
  using R = model::ModelRegistryArtifact;
  static constexpr std::string_view expectation = "struct ModelRegistryArtifact";
  static constexpr auto fields =
      std::make_tuple(required("file", &R::file), required("source", &R::source));
};

template <>
struct Record<model::ModelGgufAssets> {
  using R = model::ModelGgufAssets;
  static constexpr std::string_view expectation = "struct ModelGgufAssets";
  // "projectors" is required, so assets without any projector say so with an empty list; leaving
  // the key out is not the same thing here.
  static constexpr auto fields =
      std::make_tuple(required("projectors", &R::projectors),
                      required("configurationDirectory", &R::configuration_directory),
                      required("maxContextTokens", &R::max_context_tokens));
};

// The alternative that carries no data. Its whole written form is the tag, {"source":"embedded"},
// which is why the field table is empty.
template <>
struct Record<model::LlmAssetEmbedded> {
  static constexpr std::string_view expectation = "struct variant LlmAssetLocation::Embedded";
  static constexpr std::string_view tag_value = "embedded";
  // An embedded asset ignores whatever else its object holds.
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = std::make_tuple();
};

// Unlike the embedded alternative it does not relax the treatment of unknown keys, so a file
// location is the tag and "path" and nothing more.
template <>
struct Record<model::LlmAssetFile> {
  static constexpr std::string_view expectation = "struct variant LlmAssetLocation::File";
  static constexpr std::string_view tag_value = "file";
  static constexpr auto fields = std::make_tuple(required("path", &model::LlmAssetFile::path));
};

// The text under "source" is matched against the tag_value of the alternatives:
// {"source":"file","path":"t.json"} becomes an LlmAssetFile holding "t.json". Tag values must
// therefore stay distinct, and no alternative may have a field of its own called "source".
template <>
struct Tagged<model::LlmAssetLocation> {
  static constexpr std::string_view tag = "source";
  static constexpr std::string_view expectation = "internally tagged enum LlmAssetLocation";
};

template <>
struct Record<model::LlmPackageAssets> {
  using R = model::LlmPackageAssets;
  static constexpr std::string_view expectation = "struct LlmPackageAssets";
  static constexpr auto fields = std::make_tuple(required("tokenizer", &R::tokenizer),
                                                 required("chatTemplate", &R::chat_template),
                                                 required("configuration", &R::configuration));
};

// These figures feed variant_required_memory, where the cache figure is per token and is
// multiplied by the context length that LlmRequirements holds. With weights 4000, working 500,
// cache 2 per token, margin 300 and a context of 1000 tokens, the estimate is 4000 + 500 + 2000 +
// 300 = 6800 bytes.
template <>
struct Record<model::LlmMemoryEstimate> {
  using R = model::LlmMemoryEstimate;
  static constexpr std::string_view expectation = "struct LlmMemoryEstimate";
  static constexpr auto fields = std::make_tuple(
      required("weightsBytes", &R::weights_bytes), required("workingBytes", &R::working_bytes),
      required("cacheBytesPerToken", &R::cache_bytes_per_token),
      required("safetyMarginBytes", &R::safety_margin_bytes));
};

// The object as a whole may be absent from LlmRequirements, but once present it must have all
// three keys, even when "gated" is false.
template <>
struct Record<model::LlmAccess> {
  using R = model::LlmAccess;
  static constexpr std::string_view expectation = "struct LlmAccess";
  static constexpr auto fields =
      std::make_tuple(required("gated", &R::gated), required("publisherUrl", &R::publisher_url),
                      required("termsUrl", &R::terms_url));
};

template <>
struct Record<model::LlmRequirements> {
  using R = model::LlmRequirements;
  static constexpr std::string_view expectation = "struct LlmRequirements";
  // "access" is the one key that may be missing. An absent one stays distinguishable from an
  // object whose "gated" is false.
  static constexpr auto fields = std::make_tuple(
      required("engine", &R::engine), required("minimumEngineVersion", &R::minimum_engine_version),
      required("architecture", &R::architecture), required("quantizations", &R::quantizations),
      required("contextTokens", &R::context_tokens), required("assets", &R::assets),
      required("memory", &R::memory), optional("access", &R::access));
};

template <>
struct Record<model::LlmEngineCapabilities> {
  using R = model::LlmEngineCapabilities;
  static constexpr std::string_view expectation = "struct LlmEngineCapabilities";
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("version", &R::version),
      required("architectures", &R::architectures), required("quantizations", &R::quantizations),
      required("requiredProjectorArchitectures", &R::required_projector_architectures));
};

template <>
struct Record<model::NodeModelCapabilities> {
  using R = model::NodeModelCapabilities;
  static constexpr std::string_view expectation = "struct NodeModelCapabilities";
  // An absent "llmEngines" reads as an empty list, and an empty list is left out on writing. A
  // report with "llmEngines":[] thus loads equal to one without the key, but both are written back
  // without it. The other lists are required, so a computer with no accelerators still reports
  // "accelerators":[].
  static constexpr auto fields = std::make_tuple(
      required("protocol", &R::protocol), required("targetTriple", &R::target_triple),
      required("availableMemoryBytes", &R::available_memory_bytes),
      defaulted("llmEngines", &R::llm_engines).omit_if_empty(), required("runtimes", &R::runtimes),
      required("formats", &R::formats), required("accelerators", &R::accelerators));
};

// ModelTensorInput reads its tensor description through this form too, so a key added or renamed
// here changes both. No field may be called "parameter", since that key stands beside these in the
// flat object.
template <>
struct Record<model::ModelTensorSpec> {
  using R = model::ModelTensorSpec;
  static constexpr std::string_view expectation = "struct ModelTensorSpec";
  static constexpr auto fields = std::make_tuple(
      required("name", &R::name), required("dtype", &R::dtype), required("shape", &R::shape));
};

// An input's tensor description stands flat beside "parameter": the other members are held until
// the object ends and then read as the tensor description, so their failures point at the closing
// brace.
template <>
struct Codec<model::ModelTensorInput> {
  // Because the other members are held back, "parameter" may come before, between or after them:
  // {"name":"x","parameter":"p","dtype":"float32","shape":[]} reads the same in any key order.
  static Result<model::ModelTensorInput> read(Reader& reader);
  // No shared field table keeps the three functions of this Codec in step, so a change to the flat
  // form has to be made in read, write and to_value together.
  static void write(Writer& writer, const model::ModelTensorInput& input);
  static Value to_value(const model::ModelTensorInput& input);
};

template <>
struct Record<model::ModelTensorPipeline> {
  using R = model::ModelTensorPipeline;
  static constexpr std::string_view expectation = "struct ModelTensorPipeline";
  static constexpr auto fields =
      std::make_tuple(required("inputs", &R::inputs), required("outputs", &R::outputs));
};

template <>
struct Record<model::ModelSafetensorsAssets> {
  using R = model::ModelSafetensorsAssets;
  static constexpr std::string_view expectation = "struct ModelSafetensorsAssets";
  // "shards" may be absent on reading, but without omit_if_empty an empty list is still written as
  // "shards":[].
  static constexpr auto fields = std::make_tuple(
      required("directory", &R::directory), required("architecture", &R::architecture),
      required("dtype", &R::dtype), required("maxContextTokens", &R::max_context_tokens),
      defaulted("shards", &R::shards));
};

template <>
struct Record<model::ModelVariant> {
  using R = model::ModelVariant;
  static constexpr std::string_view expectation = "struct ModelVariant";
  // Only "artifactParts" vanishes when empty. The supporting files, target triples, accelerators,
  // parameter names and parameter types may be absent on reading, yet are written as [] when
  // empty. Adding or removing omit_if_empty on one of them changes the text written for variants
  // that already exist, and with it any digest taken over that text.
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("format", &R::format), required("runtime", &R::runtime),
      required("backend", &R::backend), required("artifact", &R::artifact),
      optional("artifactSource", &R::artifact_source),
      defaulted("artifactParts", &R::artifact_parts).omit_if_empty(),
      optional("ggufAssets", &R::gguf_assets),
      optional("safetensorsAssets", &R::safetensors_assets),
      optional("llmRequirements", &R::llm_requirements),
      defaulted("supportingFiles", &R::supporting_files),
      defaulted("targetTriples", &R::target_triples), defaulted("accelerators", &R::accelerators),
      required("minimumMemoryBytes", &R::minimum_memory_bytes),
      optional("quantization", &R::quantization), defaulted("parameterNames", &R::parameter_names),
      defaulted("parameterTypes", &R::parameter_types), optional("returnType", &R::return_type));
};

template <>
struct Record<model::ModelPipeline> {
  using R = model::ModelPipeline;
  static constexpr std::string_view expectation = "struct ModelPipeline";
  // Just the two adapters are required, so this table accepts a pipeline that lacks keys its
  // adapters may need. Optional keys such as "threshold" and "topK" keep "not given" apart from
  // zero, while a defaulted one such as "lowercase" makes absence equal to the default. &R::std
  // names a data member, reached by qualified lookup through R, and does not clash with the
  // namespace.
  static constexpr auto fields = std::make_tuple(
      optional("tensors", &R::tensors), required("inputAdapter", &R::input_adapter),
      required("outputAdapter", &R::output_adapter),
      optional("vocabularyPath", &R::vocabulary_path), optional("labelsPath", &R::labels_path),
      optional("metadataPath", &R::metadata_path), optional("maxTokens", &R::max_tokens),
      defaulted("lowercase", &R::lowercase), optional("imageSize", &R::image_size),
      optional("resizeShorter", &R::resize_shorter), defaulted("mean", &R::mean),
      defaulted("std", &R::std), defaulted("featureNames", &R::feature_names),
      defaulted("categoricalValues", &R::categorical_values), optional("threshold", &R::threshold),
      optional("topK", &R::top_k));
};

template <>
struct Record<model::ModelIoSpec> {
  using R = model::ModelIoSpec;
  static constexpr std::string_view expectation = "struct ModelIoSpec";
  // Here an absent "shape" counts as the default, whereas ModelTensorSpec insists on one.
  static constexpr auto fields =
      std::make_tuple(required("name", &R::name), required("kind", &R::kind),
                      required("description", &R::description), defaulted("shape", &R::shape));
};

template <>
struct Record<model::ModelDatasetProvenance> {
  using R = model::ModelDatasetProvenance;
  static constexpr std::string_view expectation = "struct ModelDatasetProvenance";
  static constexpr auto fields =
      std::make_tuple(required("name", &R::name), required("url", &R::url),
                      required("license", &R::license), optional("digest", &R::digest));
};

template <>
struct Record<model::ModelProvenance> {
  using R = model::ModelProvenance;
  static constexpr std::string_view expectation = "struct ModelProvenance";
  // A missing "trainingDatasets" reads the same as an empty list, so the two cannot be told apart
  // afterwards. "metrics" and "licenseFiles" have no such fallback and must be written out.
  static constexpr auto fields = std::make_tuple(
      required("sourceUrl", &R::source_url), required("sourceRevision", &R::source_revision),
      optional("sourceArtifactDigest", &R::source_artifact_digest),
      defaulted("trainingDatasets", &R::training_datasets),
      required("evaluationReportPath", &R::evaluation_report_path),
      required("evaluationReportDigest", &R::evaluation_report_digest),
      required("evaluationSplit", &R::evaluation_split), required("metrics", &R::metrics),
      required("licenseFiles", &R::license_files));
};

template <>
struct Record<model::ModelResources> {
  using R = model::ModelResources;
  static constexpr std::string_view expectation = "struct ModelResources";
  // "minimumMemoryBytes" is also a key of ModelVariant. The choice of a variant uses the variant's
  // own figure, as variant_required_memory is given nothing but the variant; changing the value
  // here does not affect that choice.
  static constexpr auto fields =
      std::make_tuple(required("minimumMemoryBytes", &R::minimum_memory_bytes),
                      required("recommendedMemoryBytes", &R::recommended_memory_bytes),
                      required("recommendedThreads", &R::recommended_threads));
};

template <>
struct Record<model::ModelExample> {
  using R = model::ModelExample;
  static constexpr std::string_view expectation = "struct ModelExample";
  static constexpr auto fields =
      std::make_tuple(required("name", &R::name), required("input", &R::input),
                      required("expectedOutput", &R::expected_output));
};

template <>
struct Record<model::ModelManifest> {
  using R = model::ModelManifest;
  static constexpr std::string_view expectation = "struct ModelManifest";
  // "redistributable" has no default, so a manifest has to state it even when false; only
  // "parameterCount" and "upstreamUrl" may be left out. The order inside "variants" carries
  // meaning: select_compatible_variant lets the later of two equal variants win, and reports the
  // first one's issue when none is compatible.
  static constexpr auto fields = std::make_tuple(
      required("protocol", &R::protocol), required("coordinate", &R::coordinate),
      required("displayName", &R::display_name), required("summary", &R::summary),
      required("family", &R::family), required("architecture", &R::architecture),
      optional("parameterCount", &R::parameter_count), required("license", &R::license),
      required("redistributable", &R::redistributable), optional("upstreamUrl", &R::upstream_url),
      required("task", &R::task), required("inputs", &R::inputs), required("outputs", &R::outputs),
      required("pipeline", &R::pipeline), required("provenance", &R::provenance),
      required("resources", &R::resources), required("intendedUses", &R::intended_uses),
      required("limitations", &R::limitations), required("examples", &R::examples),
      required("variants", &R::variants));
};

}  // namespace vexo::json
