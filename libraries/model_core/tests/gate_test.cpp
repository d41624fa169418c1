/*
 * Checks ModelManifest::validate() with tables of cases: a case alters a new copy of the golden
 * manifest and names the exact outcome text it must give, "ok" for success. Where a case breaks
 * two rules at once, the expected text also fixes which check reports first. The tables move from
 * the manifest's own fields to rules between variants, and end with limits on the whole set of
 * files, whose arithmetic rests on the golden manifest's exact counts and sizes.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vexo/model_core/json.hpp"

namespace vexo::model {
namespace {

using testing::file;
using testing::golden;
using testing::outcome;
using ManifestMutation = testing::Mutation<ModelManifest>;

// Golden variants: 0 GGUF from the registry with LLM requirements, 1 chunked GGUF, 2 SafeTensors.
constexpr std::size_t kChunked = 1;
constexpr std::size_t kSafetensors = 2;

// The golden manifest has to pass first, or a case could fail for a reason it did not cause.
// ASSERT_EQ returns from this function on failure, so no case runs then.
void run(const std::vector<ManifestMutation>& cases) {
  ASSERT_EQ(outcome(golden().validate()), "ok");
  for (const auto& mutation : cases) {
    auto manifest = golden();
    mutation.change(manifest);
    EXPECT_EQ(outcome(manifest.validate()), mutation.expected) << mutation.name;
  }
}

// A copy of the chunked variant under another id.
ModelVariant chunked_copy(const ModelManifest& manifest, std::string id) {
  // The copy keeps the artifact and supporting files of its source, so appending it raises the
  // variant count without bringing in a new file path.
  auto variant = manifest.variants[kChunked];
  variant.id = std::move(id);
  return variant;
}

// The example encoded to exactly `size` bytes.
ModelExample example_of_size(std::size_t size) {
  // An empty input is encoded first to measure everything around it, its two quotes included. Each
  // 'x' then adds exactly one byte, as it needs no escape. The size must not be below the
  // overhead: the subtraction is unsigned and would wrap to a huge length.
  ModelExample example{"e", json::Value(""), json::Value(nullptr)};
  auto overhead = json::to_compact(example).size();
  example.input = json::Value(std::string(size - overhead, 'x'));
  return example;
}

TEST(ManifestGate, OwnFields) {
  // Limits are tried on both sides: a summary of 2000 bytes passes and 2001 fails. The long URL is
  // the 8 bytes of the scheme plus 2041 letters, 2049 in all.
  run({
      {"protocol digit",
       [](auto& m) {
         // The coordinate is broken as well, so the expected text shows that the protocol is
         // checked before it.
         m.protocol = "vexo-model-manifest/3";
         m.coordinate = "bad";
       },
       "unsupported manifest protocol"},
      {"coordinate", [](auto& m) { m.coordinate = "model:acme/bert@1.0"; },
       "version must be canonical major.minor.patch"},
      {"display name", [](auto& m) { m.display_name = std::string(257, 'd'); },
       "displayName is empty, oversized, or contains controls"},
      {"summary 2000", [](auto& m) { m.summary = std::string(2000, 's'); }, "ok"},
      {"summary 2001", [](auto& m) { m.summary = std::string(2001, 's'); },
       "summary is empty, oversized, or contains controls"},
      {"license blank", [](auto& m) { m.license = " "; },
       "license is empty, oversized, or contains controls"},
      {"parameter count", [](auto& m) { m.parameter_count = "1,1B"; },
       "parameterCount is not a bounded portable token"},
      {"upstream scheme only", [](auto& m) { m.upstream_url = "https://"; }, "ok"},
      {"upstream upper case", [](auto& m) { m.upstream_url = "HTTPS://example.com"; },
       "upstreamUrl must be bounded HTTPS"},
      {"upstream 2049", [](auto& m) { m.upstream_url = "https://" + std::string(2041, 'a'); },
       "upstreamUrl must be bounded HTTPS"},
      {"no variants, bad inputs",
       [](auto& m) {
         m.variants.clear();
         m.inputs.clear();
       },
       "manifest must contain 1..=64 variants"},
      {"65 variants",
       [](auto& m) {
         // The golden manifest already has 3 variants, so 62 copies make 65, one over the limit.
         // Their ids are distinct, which leaves the count as the rule broken.
         for (int i = 0; i < 62; ++i)
           m.variants.push_back(chunked_copy(m, "c" + std::to_string(i)));
       },
       "manifest must contain 1..=64 variants"},
      {"64 variants",
       [](auto& m) {
         for (int i = 0; i < 61; ++i)
           m.variants.push_back(chunked_copy(m, "c" + std::to_string(i)));
       },
       "ok"},
  });
}

TEST(ManifestGate, InterfaceProvenanceGuidanceExamples) {
  const std::string kGuidance = "resource guidance is invalid";
  run({
      {"no inputs", [](auto& m) { m.inputs.clear(); }, "inputs must contain 1..=64 entries"},
      {"65 outputs", [](auto& m) { m.outputs.assign(65, m.outputs[0]); },
       "outputs must contain 1..=64 entries"},
      {"pipeline", [](auto& m) { m.pipeline.max_tokens.reset(); },
       "prompt pipeline configuration is invalid"},
      {"provenance url", [](auto& m) { m.provenance.source_url = "http://x"; },
       "sourceUrl must be a bounded absolute HTTPS URL"},
      {"threads 1024", [](auto& m) { m.resources.recommended_threads = 1024; }, "ok"},
      {"threads 1025", [](auto& m) { m.resources.recommended_threads = 1025; }, kGuidance},
      {"threads 0", [](auto& m) { m.resources.recommended_threads = 0; }, kGuidance},
      {"minimum 0", [](auto& m) { m.resources.minimum_memory_bytes = 0; }, kGuidance},
      {"recommended equal",
       [](auto& m) { m.resources.recommended_memory_bytes = m.resources.minimum_memory_bytes; },
       "ok"},
      {"recommended below",
       [](auto& m) { m.resources.recommended_memory_bytes = m.resources.minimum_memory_bytes - 1; },
       kGuidance},
      {"intended uses repeat",
       [](auto& m) {
         m.intended_uses = {"chat", "chat"};
       },
       "intendedUses contains duplicates"},
      {"no limitations", [](auto& m) { m.limitations.clear(); },
       "limitations must be a non-empty bounded list"},
      {"no examples", [](auto& m) { m.examples.clear(); }, "manifest must contain 1..=16 examples"},
      {"16 examples", [](auto& m) { m.examples.assign(16, m.examples[0]); }, "ok"},
      {"17 examples", [](auto& m) { m.examples.assign(17, m.examples[0]); },
       "manifest must contain 1..=16 examples"},
      {"example 64 KiB", [](auto& m) { m.examples = {example_of_size(65536)}; }, "ok"},
      {"example 64 KiB + 1", [](auto& m) { m.examples = {example_of_size(65537)}; },
       "model example exceeds 64 KiB"},
      {"bad name and oversized",
       [](auto& m) {
         // The example is too large and its name is a control character; the name must be
         // reported, so it is checked before the encoded size.
         m.examples = {example_of_size(70000)};
         m.examples[0].name = "\t";
       },
       "example name is empty, oversized, or contains controls"},
  });
}

TEST(ManifestGate, VariantsAgainstTheManifest) {
  run({
      {"variant rule", [](auto& m) { m.variants[0].minimum_memory_bytes = 0; },
       "minimumMemoryBytes must be positive"},
      {"llm context", [](auto& m) { m.pipeline.max_tokens = 8192; },
       "LLM context must match the signed pipeline limit"},
      {"gguf context",
       [](auto& m) {
         // The LLM context check reports first while the requirements are present, as in the case
         // above. Removing them lets the GGUF asset's own context rule be reached.
         m.pipeline.max_tokens = 8192;
         m.variants[0].llm_requirements.reset();
       },
       "GGUF asset context must match the signed prompt pipeline limit"},
      {"llm without max tokens",
       [](auto& m) {
         // Dropping max_tokens alone is refused as an invalid pipeline, as the earlier pipeline
         // case shows. Switching to named features gets past that check, so the variant's LLM
         // context meets an absent limit, which must count as a mismatch.
         m.pipeline.input_adapter = ModelInputAdapter::NamedFeatures;
         m.pipeline.max_tokens.reset();
         m.pipeline.feature_names = {"a"};
         m.pipeline.metadata_path = "LICENSE";
       },
       "LLM context must match the signed pipeline limit"},
      {"safetensors task",
       [](auto& m) {
         m.task = ModelTask::Regression;
         m.pipeline.output_adapter = ModelOutputAdapter::Regression;
       },
       "SafeTensors context must match the signed text-generation pipeline"},
      {"parameter names", [](auto& m) { m.variants[kChunked].parameter_names = {"text"}; },
       "variant parameterNames must match manifest inputs in order"},
      {"repeated id", [](auto& m) { m.variants[kSafetensors].id = m.variants[0].id; },
       "variant ids must be unique"},
      {"logical artifact digest",
       [](auto& m) {
         // The copy has its own id, so the unique-id rule is not what rejects it. Its path is
         // still that of the chunked variant while the digest differs.
         auto copy = chunked_copy(m, "other");
         copy.artifact.digest = testing::digest("other");
         m.variants.push_back(copy);
       },
       "a shared model file path must keep the same logical artifact digest and size across "
       "variants"},
      {"shared file size",
       [](auto& m) {
         auto copy = chunked_copy(m, "other");
         copy.supporting_files[0].size += 1;
         m.variants.push_back(copy);
       },
       "a shared model file path must keep the same digest and size across variants"},
      {"logical artifact collision",
       [](auto& m) {
         m.variants[kSafetensors].supporting_files.push_back(file("weights/model-q8.gguf"));
       },
       "a logical artifact path collides with another model file"},
  });
}

TEST(ManifestGate, FileCountSizeAndDeclaredPaths) {
  // The golden manifest holds 14 unique files totalling 100,009,650 bytes, 4,000 of them the
  // registry-backed artifact of the first variant.
  auto add_files = [](std::size_t count) {
    // The paths x/0, x/1 and so on are new and distinct, so count is the number of unique files
    // added. With 14 in place, 4082 more reach the limit and 4083 exceed it.
    return [count](ModelManifest& m) {
      for (std::size_t i = 0; i < count; ++i) {
        m.variants[kSafetensors].supporting_files.push_back(file("x/" + std::to_string(i), 1));
      }
    };
  };
  auto sized = [](std::uint64_t total) {
    return [total](ModelManifest& m) {
      auto& variant = m.variants[0];
      // The other files hold 100,005,650 bytes and this artifact takes the rest: for 64 GiB,
      // 68,719,476,736 - 100,005,650 = 68,619,471,086. A total below the other files' share would
      // wrap the unsigned subtraction.
      variant.artifact.size = total - (100'009'650 - 4'000);
      variant.llm_requirements->memory.weights_bytes = total;
    };
  };
  // Paths named by provenance must be among the declared supporting files. Quotes inside a path
  // are escaped in the message, and a logical artifact's path does not count as declared.
  run({
      {"4096 files", add_files(4096 - 14), "ok"},
      {"4097 files", add_files(4097 - 14), "manifest has too many unique model files"},
      {"64 GiB", sized(kRegistryFileMaxBytes), "ok"},
      {"64 GiB + 1", sized(kRegistryFileMaxBytes + 1), "model graph exceeds 64 GiB"},
      {"undeclared license", [](auto& m) { m.provenance.license_files.push_back("NOTICE"); },
       "manifest references undeclared supporting file \"NOTICE\""},
      {"quoted path", [](auto& m) { m.provenance.evaluation_report_path = "eval/\"r\".json"; },
       "manifest references undeclared supporting file \"eval/\\\"r\\\".json\""},
      {"replaced artifact is not a file",
       [](auto& m) { m.provenance.license_files = {"weights/model-q8.gguf"}; },
       "manifest references undeclared supporting file \"weights/model-q8.gguf\""},
  });
}

}  // namespace
}  // namespace vexo::model
