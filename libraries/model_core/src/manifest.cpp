/*
 * Decides whether a model manifest is consistent and gathers the files it names.
 * ModelManifest::validate moves from the descriptive fields through inputs, outputs, pipeline,
 * provenance and guidance to the variants, stopping at the first failure. The variant loop fills
 * shared tables of ids and paths, which the closing checks on totals and references read, so those
 * must run after it. The tables hold views and pointers instead of copies, so the manifest must
 * stay unchanged meanwhile. The two file maps at the end are built without validating anything.
 */
#include "vexo/model_core/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "vexo/model_core/json.hpp"
#include "vexo/model_core/validate.hpp"
#include "vexo/ns_core/error.hpp"

namespace vexo::model {
namespace {

// Text limits count bytes, not characters. Some messages below spell a limit out, such as 64
// variants, 16 examples or 64 KiB, so changing one of those constants means changing its message
// too.
constexpr std::size_t kShortTextMaxBytes = 256;
constexpr std::size_t kSummaryMaxBytes = 2000;
constexpr std::size_t kParameterCountMaxBytes = 64;
constexpr std::size_t kUpstreamUrlMinBytes = 8;
constexpr std::size_t kUpstreamUrlMaxBytes = 2048;
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::size_t kMaxVariants = 64;
constexpr std::size_t kMaxIoSpecs = 64;
constexpr std::size_t kIoDescriptionMaxBytes = 1000;
constexpr std::size_t kMaxShapeAxes = 8;
constexpr std::size_t kSourceRevisionMaxBytes = 256;
constexpr std::size_t kEvaluationSplitMaxBytes = 2000;
constexpr std::size_t kMaxMetrics = 128;
constexpr std::size_t kMaxLicenseFiles = 32;
constexpr std::size_t kMaxTrainingDatasets = 32;
constexpr std::size_t kDatasetTextMaxBytes = 256;
constexpr std::uint64_t kMaxRecommendedThreads = 1024;
constexpr std::size_t kMaxListEntries = 32;
constexpr std::size_t kListEntryMaxBytes = 1000;
constexpr std::size_t kMaxExamples = 16;
constexpr std::size_t kExampleNameMaxBytes = 128;
constexpr std::size_t kExampleMaxBytes = 65'536;
constexpr std::size_t kMaxUniqueFiles = 4096;

// Accepts up to eight axes, each either -1 or at least 1. So {-1, 3, 224} passes and {0, 3} fails,
// while an empty shape passes because there is no axis to reject.
bool is_valid_shape(const std::vector<std::int64_t>& shape) {
  return shape.size() <= kMaxShapeAxes &&
         std::all_of(shape.begin(), shape.end(), [](std::int64_t d) { return d == -1 || d >= 1; });
}

Status validate_descriptive_fields(const ModelManifest& manifest) {
  if (manifest.protocol != kManifestProtocol) return invalid("unsupported manifest protocol");
  // The coordinate is parsed only to prove that it is well formed; the result is dropped.
  if (auto coordinate = ModelCoordinate::parse(manifest.coordinate); !coordinate) {
    return std::unexpected(coordinate.error());
  }
  // Pairs each required text with the label used in its error and its byte limit. The strings are
  // held by pointer, so nothing is copied.
  const std::pair<std::string_view, std::pair<const std::string*, std::size_t>> texts[] = {
      {"displayName", {&manifest.display_name, kShortTextMaxBytes}},
      {"summary", {&manifest.summary, kSummaryMaxBytes}},
      {"family", {&manifest.family, kShortTextMaxBytes}},
      {"architecture", {&manifest.architecture, kShortTextMaxBytes}},
      {"license", {&manifest.license, kShortTextMaxBytes}},
  };
  for (const auto& [label, field] : texts) {
    if (auto status = validate_text(label, *field.first, field.second); !status) return status;
  }
  if (manifest.parameter_count) {
    if (auto status =
            validate_token("parameterCount", *manifest.parameter_count, kParameterCountMaxBytes);
        !status) {
      return status;
    }
  }
  if (const auto& url = manifest.upstream_url;
      url && (url->size() < kUpstreamUrlMinBytes || url->size() > kUpstreamUrlMaxBytes ||
              !url->starts_with(kHttpsScheme))) {
    return invalid("upstreamUrl must be bounded HTTPS");
  }
  if (manifest.variants.empty() || manifest.variants.size() > kMaxVariants) {
    return invalid("manifest must contain 1..=64 variants");
  }
  return {};
}

// Recommended memory may equal the minimum but not fall below it, and the thread count must lie
// between 1 and 1024.
Status validate_guidance(const ModelManifest& manifest) {
  const auto& resources = manifest.resources;
  if (resources.minimum_memory_bytes == 0 ||
      resources.recommended_memory_bytes < resources.minimum_memory_bytes ||
      resources.recommended_threads == 0 ||
      resources.recommended_threads > kMaxRecommendedThreads) {
    return invalid("resource guidance is invalid");
  }
  if (auto status = validate_text_list("intendedUses", manifest.intended_uses, kMaxListEntries,
                                       kListEntryMaxBytes);
      !status) {
    return status;
  }
  if (auto status = validate_text_list("limitations", manifest.limitations, kMaxListEntries,
                                       kListEntryMaxBytes);
      !status) {
    return status;
  }
  if (manifest.examples.empty() || manifest.examples.size() > kMaxExamples) {
    return invalid("manifest must contain 1..=16 examples");
  }
  for (const auto& example : manifest.examples) {
    if (auto status = validate_text("example name", example.name, kExampleNameMaxBytes); !status) {
      return status;
    }
    // The limit applies to the whole example as compact JSON, so its name, punctuation and escapes
    // count as well.
    if (json::to_compact(example).size() > kExampleMaxBytes) {
      return invalid("model example exceeds 64 KiB");
    }
  }
  return {};
}

// Tables the variant loop builds.
struct FileTables {
  // Variant ids seen so far, used to catch a repeat.
  std::set<std::string_view> ids;
  // The artifact each variant declares, by path. It is kept apart from unique_files so that
  // artifact paths are compared even if files() does not return the artifact itself.
  std::map<std::string_view, const ModelFile*> logical_artifacts;
  // What files() returned across the variants, one entry per path.
  std::map<std::string_view, const ModelFile*> unique_files;
};

Status validate_variant_contexts(const ModelManifest& manifest, const ModelVariant& variant) {
  const auto& max_tokens = manifest.pipeline.max_tokens;
  // False when the pipeline sets no limit, so a variant that states a context needs the manifest
  // to state one too. A limit of 4096 against a context of 8192 also fails.
  auto matches = [&](std::uint32_t context) { return max_tokens && *max_tokens == context; };
  if (variant.llm_requirements && !matches(variant.llm_requirements->context_tokens)) {
    return invalid("LLM context must match the signed pipeline limit");
  }
  if (variant.gguf_assets && !matches(variant.gguf_assets->max_context_tokens)) {
    return invalid("GGUF asset context must match the signed prompt pipeline limit");
  }
  // SafeTensors assets are tied to the text generation task as well as to the limit.
  if (variant.safetensors_assets && (manifest.task != ModelTask::TextGeneration ||
                                     !matches(variant.safetensors_assets->max_context_tokens))) {
    return invalid("SafeTensors context must match the signed text-generation pipeline");
  }
  return {};
}

// Runs once per variant and adds to the shared tables. The variant's own validation comes first,
// so only entries that passed it are recorded.
Status check_variant(const ModelManifest& manifest, const ModelVariant& variant,
                     const std::vector<std::string>& input_names, FileTables& tables) {
  if (auto status = variant.validate(); !status) return status;
  if (auto status = validate_variant_contexts(manifest, variant); !status) return status;
  // Compares element by element, so inputs "a", "b" do not match parameter names "b", "a".
  if (variant.parameter_names != input_names) {
    return invalid("variant parameterNames must match manifest inputs in order");
  }
  if (!tables.ids.insert(variant.id).second) return invalid("variant ids must be unique");
  // try_emplace leaves an existing entry alone, so each later variant is compared with the first
  // one that used the path. Sharing a path is fine as long as the file records are equal.
  auto [artifact, inserted] =
      tables.logical_artifacts.try_emplace(variant.artifact.path, &variant.artifact);
  if (!inserted && *artifact->second != variant.artifact) {
    return invalid(
        "a shared model file path must keep the same logical artifact digest and size across "
        "variants");
  }
  // The same first-entry rule applies to each listed file, including two entries with one path
  // inside a single variant.
  for (const auto* file : variant.files()) {
    auto [entry, added] = tables.unique_files.try_emplace(file->path, file);
    if (!added && *entry->second != *file) {
      return invalid("a shared model file path must keep the same digest and size across variants");
    }
  }
  return {};
}

Status validate_file_totals(const FileTables& tables) {
  if (tables.unique_files.size() > kMaxUniqueFiles) {
    return invalid("manifest has too many unique model files");
  }
  // Compares the two tables with each other. It waits until all variants are recorded, so a clash
  // is found whichever variant comes first, for example when one variant's artifact path is
  // another's supporting file with a different digest.
  for (const auto& [path, artifact] : tables.logical_artifacts) {
    auto found = tables.unique_files.find(path);
    if (found != tables.unique_files.end() && *found->second != *artifact) {
      return invalid("a logical artifact path collides with another model file");
    }
  }
  // Summing by unique path counts a shared file once: two variants that use the same 10 GiB file
  // add 10 GiB, not 20.
  std::uint64_t total = 0;
  for (const auto& [path, file] : tables.unique_files) {
    // Overflow is tested at each step, because a wrapped total could slip under the limit below.
    if (__builtin_add_overflow(total, file->size, &total)) return invalid("model size overflow");
  }
  if (total > kRegistryFileMaxBytes) return invalid("model graph exceeds 64 GiB");
  return {};
}

// The license files and the evaluation report must be declared by some variant, as must those
// pipeline paths that are set. Without this, a manifest could point to a file that its variants
// never list.
Status validate_supporting_paths(const ModelManifest& manifest, const FileTables& tables) {
  std::vector<std::string_view> referenced(manifest.provenance.license_files.begin(),
                                           manifest.provenance.license_files.end());
  referenced.push_back(manifest.provenance.evaluation_report_path);
  for (const auto* path : {&manifest.pipeline.vocabulary_path, &manifest.pipeline.labels_path,
                           &manifest.pipeline.metadata_path}) {
    if (*path) referenced.push_back(**path);
  }
  for (auto path : referenced) {
    if (!tables.unique_files.contains(path)) {
      return invalid(
          fmt::format("manifest references undeclared supporting file {}", ns::quote_text(path)));
    }
  }
  return {};
}

// The first file recorded for a path wins. In a manifest that passed validate, entries from
// files() that share a path are equal, so ignoring the later ones loses nothing.
void collect(ModelFileMap& files, const ModelFile& file) {
  files.try_emplace(file.path, file);
}

}  // namespace

// Called separately for inputs and outputs, so a name must be unique within its list but may
// appear in both.
Status validate_io_specs(std::string_view label, const std::vector<ModelIoSpec>& specs) {
  if (specs.empty() || specs.size() > kMaxIoSpecs) {
    return invalid(fmt::format("{} must contain 1..=64 entries", label));
  }
  std::set<std::string_view> seen;
  for (const auto& spec : specs) {
    if (auto status = validate_canonical_identifier(label, spec.name); !status) return status;
    if (auto status = validate_text(label, spec.description, kIoDescriptionMaxBytes); !status) {
      return status;
    }
    // A repeated name and a bad shape share one message, so the error does not tell which of them
    // occurred.
    if (!seen.insert(spec.name).second || !is_valid_shape(spec.shape)) {
      return invalid(fmt::format("{} names or shapes are invalid", label));
    }
  }
  return {};
}

// Checks form and bounds only. Whether the report and license files are declared is settled later
// by validate_supporting_paths.
Status validate_provenance(const ModelProvenance& provenance) {
  if (auto status = validate_https_url("sourceUrl", provenance.source_url); !status) return status;
  if (auto status =
          validate_text("sourceRevision", provenance.source_revision, kSourceRevisionMaxBytes);
      !status) {
    return status;
  }
  // The source artifact's digest may be left out, but one that is given must be well formed; the
  // report's digest below is required.
  if (provenance.source_artifact_digest) {
    if (auto status = validate_digest(*provenance.source_artifact_digest); !status) return status;
  }
  if (auto status = validate_relative_path(provenance.evaluation_report_path); !status) {
    return status;
  }
  if (auto status = validate_digest(provenance.evaluation_report_digest); !status) return status;
  if (auto status =
          validate_text("evaluationSplit", provenance.evaluation_split, kEvaluationSplitMaxBytes);
      !status) {
    return status;
  }
  const auto& metrics = provenance.metrics;
  // At least one metric is needed, and a NaN or infinite value fails the whole map.
  bool metrics_valid =
      !metrics.empty() && metrics.size() <= kMaxMetrics &&
      std::all_of(metrics.begin(), metrics.end(), [](const auto& metric) {
        return is_canonical_identifier(metric.first) && std::isfinite(metric.second);
      });
  if (!metrics_valid) return invalid("evaluation metrics must be a bounded finite map");
  const auto& licenses = provenance.license_files;
  if (licenses.empty() || licenses.size() > kMaxLicenseFiles) {
    return invalid("provenance requires bounded license files");
  }
  for (const auto& path : licenses) {
    if (auto status = validate_relative_path(path); !status) return status;
  }
  // Unlike license files, training datasets may be absent, so only the upper bound is checked.
  if (provenance.training_datasets.size() > kMaxTrainingDatasets) {
    return invalid("too many training datasets");
  }
  for (const auto& dataset : provenance.training_datasets) {
    if (auto status = validate_text("dataset name", dataset.name, kDatasetTextMaxBytes); !status) {
      return status;
    }
    if (auto status = validate_https_url("dataset URL", dataset.url); !status) return status;
    if (auto status = validate_text("dataset license", dataset.license, kDatasetTextMaxBytes);
        !status) {
      return status;
    }
    if (dataset.digest) {
      if (auto status = validate_digest(*dataset.digest); !status) return status;
    }
  }
  return {};
}

Status ModelManifest::validate() const {
  if (auto status = validate_descriptive_fields(*this); !status) return status;
  if (auto status = validate_io_specs("inputs", inputs); !status) return status;
  if (auto status = validate_io_specs("outputs", outputs); !status) return status;
  if (auto status = validate_pipeline(*this); !status) return status;
  if (auto status = validate_provenance(provenance); !status) return status;
  if (auto status = validate_guidance(*this); !status) return status;
  // Built once, in declared order, after the inputs have passed their own checks, and then
  // compared with every variant's parameter names.
  std::vector<std::string> input_names;
  input_names.reserve(inputs.size());
  for (const auto& input : inputs) input_names.push_back(input.name);
  // Shared by all variants in the loop, which is what lets a conflict between two of them be seen.
  FileTables tables;
  for (const auto& variant : variants) {
    if (auto status = check_variant(*this, variant, input_names, tables); !status) return status;
  }
  if (auto status = validate_file_totals(tables); !status) return status;
  return validate_supporting_paths(*this, tables);
}

// Gathers what files() returns for each variant, keyed by path, so a file shared by several
// variants appears once.
ModelFileMap ModelManifest::all_files() const {
  ModelFileMap files;
  for (const auto& variant : variants) {
    for (const auto* file : variant.files()) collect(files, *file);
  }
  return files;
}

// Leaves out the artifact and its parts for a variant that has an artifact source, but still takes
// that variant's supporting files.
ModelFileMap ModelManifest::embedded_files() const {
  ModelFileMap files;
  for (const auto& variant : variants) {
    if (!variant.artifact_source) {
      // Parts stand in for the whole: an artifact split in two adds two entries, not three.
      if (variant.artifact_parts.empty()) {
        collect(files, variant.artifact);
      } else {
        for (const auto& part : variant.artifact_parts) collect(files, part);
      }
    }
    for (const auto& file : variant.supporting_files) collect(files, file);
  }
  return files;
}

}  // namespace vexo::model
