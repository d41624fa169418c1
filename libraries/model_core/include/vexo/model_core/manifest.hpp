#pragma once

// The AI model manifest "vexo-model.json" and the records inside it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/model_core/error.hpp"
#include "vexo/model_core/files.hpp"
#include "vexo/model_core/llm.hpp"
#include "vexo/model_core/safetensors.hpp"
#include "vexo/model_core/tensor_io.hpp"

namespace vexo::model {

inline constexpr std::string_view kManifestProtocol = "vexo-model-manifest/2";

// Task and output adapter at the same position belong together.
enum class ModelTask : std::uint8_t {
  TensorInference,
  SentenceEmbedding,
  TextReranking,
  TextGeneration,
  ImageClassification,
  Regression,
  BinaryClassification,
};
enum class ModelOutputAdapter : std::uint8_t {
  Tensors,
  MeanPoolNormalize,
  RankingScores,
  TextGeneration,
  TopKClassification,
  Regression,
  BinaryClassification,
};
enum class ModelInputAdapter : std::uint8_t { Tensors, Wordpiece, Prompt, Image, NamedFeatures };

enum class ModelValueKind : std::uint8_t {
  Text,
  TextArray,
  ImageBytes,
  Number,
  NumberArray,
  Object,
  Embedding,
  RankedTextArray,
  Classification,
  Prediction,
};

// Paths of files of one manifest, ascending by the bytes of the path.
using ModelFileMap = std::map<std::string, ModelFile>;

struct ModelVariant {
  std::string id;
  ModelFormat format = ModelFormat::Onnx;
  std::string runtime;
  std::string backend;
  ModelFile artifact;
  std::optional<ModelArtifactSource> artifact_source;
  std::vector<ModelFile> artifact_parts;
  std::optional<ModelGgufAssets> gguf_assets;
  std::optional<ModelSafetensorsAssets> safetensors_assets;
  std::optional<LlmRequirements> llm_requirements;
  std::vector<ModelFile> supporting_files;
  std::vector<std::string> target_triples;
  std::vector<std::string> accelerators;
  std::uint64_t minimum_memory_bytes = 0;
  std::optional<std::string> quantization;
  std::vector<std::string> parameter_names;
  std::vector<std::string> parameter_types;
  std::optional<std::string> return_type;

  Status validate() const;
  // The signed files the variant brings: its parts (when chunked and embedded) or its artifact,
  // its supporting files, its GGUF projectors and its SafeTensors shards, in that order.
  std::vector<const ModelFile*> files() const;

  friend bool operator==(const ModelVariant&, const ModelVariant&) = default;
};

// The transport chunks of a variant's artifact form one ordered, complete set.
Status validate_artifact_chunks(const ModelVariant& variant);

struct ModelPipeline {
  std::optional<ModelTensorPipeline> tensors;
  ModelInputAdapter input_adapter = ModelInputAdapter::Tensors;
  ModelOutputAdapter output_adapter = ModelOutputAdapter::Tensors;
  std::optional<std::string> vocabulary_path;
  std::optional<std::string> labels_path;
  std::optional<std::string> metadata_path;
  std::optional<std::uint64_t> max_tokens;
  bool lowercase = false;
  std::optional<std::array<std::uint64_t, 2>> image_size;
  std::optional<std::uint64_t> resize_shorter;
  std::vector<float> mean;
  std::vector<float> std;
  std::vector<std::string> feature_names;
  std::map<std::string, std::vector<std::string>> categorical_values;
  std::optional<float> threshold;
  std::optional<std::uint64_t> top_k;

  friend bool operator==(const ModelPipeline&, const ModelPipeline&) = default;
};

struct ModelIoSpec {
  std::string name;
  ModelValueKind kind = ModelValueKind::Text;
  std::string description;
  std::vector<std::int64_t> shape;

  friend bool operator==(const ModelIoSpec&, const ModelIoSpec&) = default;
};

struct ModelDatasetProvenance {
  std::string name;
  std::string url;
  std::string license;
  std::optional<std::string> digest;

  friend bool operator==(const ModelDatasetProvenance&, const ModelDatasetProvenance&) = default;
};

struct ModelProvenance {
  std::string source_url;
  std::string source_revision;
  std::optional<std::string> source_artifact_digest;
  std::vector<ModelDatasetProvenance> training_datasets;
  std::string evaluation_report_path;
  std::string evaluation_report_digest;
  std::string evaluation_split;
  std::map<std::string, double> metrics;
  std::vector<std::string> license_files;

  friend bool operator==(const ModelProvenance&, const ModelProvenance&) = default;
};

struct ModelResources {
  std::uint64_t minimum_memory_bytes = 0;
  std::uint64_t recommended_memory_bytes = 0;
  std::uint64_t recommended_threads = 0;

  friend bool operator==(const ModelResources&, const ModelResources&) = default;
};

struct ModelExample {
  std::string name;
  json::Value input;
  json::Value expected_output;

  friend bool operator==(const ModelExample&, const ModelExample&) = default;
};

struct ModelManifest {
  std::string protocol;
  std::string coordinate;
  std::string display_name;
  std::string summary;
  std::string family;
  std::string architecture;
  std::optional<std::string> parameter_count;
  std::string license;
  bool redistributable = false;
  std::optional<std::string> upstream_url;
  ModelTask task = ModelTask::TensorInference;
  std::vector<ModelIoSpec> inputs;
  std::vector<ModelIoSpec> outputs;
  ModelPipeline pipeline;
  ModelProvenance provenance;
  ModelResources resources;
  std::vector<std::string> intended_uses;
  std::vector<std::string> limitations;
  std::vector<ModelExample> examples;
  std::vector<ModelVariant> variants;

  // One whole document; the reader's failure carries its position.
  static json::Result<ModelManifest> deserialize(std::string_view bytes);
  // The canonical compact bytes that are signed and digested.
  std::string serialize() const;
  // The one gate for a manifest: the first failure of its rules.
  Status validate() const;
  // Every signed file of every variant, one entry per path (the first seen).
  ModelFileMap all_files() const;
  // The signed files that travel inside the model package.
  ModelFileMap embedded_files() const;

  friend bool operator==(const ModelManifest&, const ModelManifest&) = default;
};

Status validate_io_specs(std::string_view label, const std::vector<ModelIoSpec>& specs);
Status validate_provenance(const ModelProvenance& provenance);
Status validate_pipeline(const ModelManifest& manifest);

}  // namespace vexo::model
