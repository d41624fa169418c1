/*
 * Tests whether a variant can run on a node, how much memory it needs, and which of several
 * compatible variants is chosen. The first two tests change one variant at a time and compare the
 * full user-facing sentence, with "none" meaning no issue. The memory test checks the arithmetic
 * and its overflow fallback. The selection test gives its candidates opposing advantages, so the
 * winner shows which criterion ranks higher.
 */
#include "vexo/model_core/compatibility.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vexo::model {
namespace {

using namespace testing;

// The messages say "GB" but divide by this binary unit: 8 * kGiB is printed as 8.0.
constexpr std::uint64_t kGiB = 1'073'741'824;

// Has room for both base fixtures, so a reported issue comes from the change under test. TFLite is
// left out of the formats, which the missing-format case depends on.
NodeModelCapabilities large_host() {
  NodeModelCapabilities large_host;
  large_host.protocol = std::string(kNodeCapabilitiesProtocol);
  large_host.target_triple = "aarch64-apple-darwin";
  large_host.available_memory_bytes = 16 * kGiB;
  large_host.llm_engines = {
      LlmEngineCapabilities{"llama.cpp", "1.4.0", {"llama", "qwen2"}, {"Q4_K_M", "Q8_0"}, {}}};
  large_host.runtimes = {"llm-cpu", "llm-metal", "onnx-cpu"};
  large_host.formats = {ModelFormat::Onnx, ModelFormat::Gguf};
  large_host.accelerators = {"cpu", "metal"};
  return large_host;
}

// Turns an absent issue into "none" so that both outcomes fit one table. The default argument
// builds a new host for each call.
std::string issue_of(const ModelVariant& variant, const NodeModelCapabilities& r = large_host()) {
  return variant_compatibility_issue(variant, r).value_or("none");
}

// Runtime and format problems share a sentence, while platform, accelerator and memory each have
// their own.
TEST(VariantCompatibility, OneSentencePerFirstFailingTest) {
  const std::string runtime_format =
      "Update Vexo or choose a model for an installed AI runtime and format.";
  const std::string platform =
      "This release has no compatible variant for your operating system and processor.";
  const std::string hardware =
      "This release requires hardware that is unavailable. Choose a CPU variant or another "
      "model.";
  // The entries hold views of the strings above, which live until the test ends and so outlast the
  // table.
  const std::vector<Mutation<ModelVariant>> onnx_cases = {
      {"runs", [](auto&) {}, "none"},
      {"format missing", [](auto& v) { v.format = ModelFormat::Tflite; }, runtime_format},
      {"runtime missing", [](auto& v) { v.runtime = "onnx-gpu"; }, runtime_format},
      {"no triples", [](auto& v) { v.target_triples.clear(); }, "none"},
      {"triple listed", [](auto& v) { v.target_triples = {"aarch64-apple-darwin"}; }, "none"},
      {"triple missing, accelerator too",
       [](auto& v) {
         // The triple and the accelerator are both unsuitable. The platform sentence is expected,
         // so the triple is tested first.
         v.target_triples = {"x86_64-unknown-linux-gnu"};
         v.accelerators = {"cuda"};
       },
       platform},
      {"accelerator missing",
       [](auto& v) {
         // The host has cpu but not cuda. Every listed accelerator must be present, so one match
         // is not enough.
         v.accelerators = {"cpu", "cuda"};
       },
       hardware},
      {"no accelerators", [](auto& v) { v.accelerators.clear(); }, "none"},
      {"memory 8.0 of 6.0", [](auto& v) { v.minimum_memory_bytes = 8 * kGiB; },
       "This model needs about 8.0 GB for weights, working memory and its conversation length; "
       "6.0 GB is available. Choose a smaller model or shorter-context release."},
      {"memory equal", [](auto& v) { v.minimum_memory_bytes = 6 * kGiB; }, "none"},
  };
  auto small = large_host();
  // Six GiB lies between the two memory cases: a need of 8 fails, and a need of exactly 6 passes.
  small.available_memory_bytes = 6 * kGiB;
  for (const auto& c : onnx_cases) {
    auto variant = onnx_variant();
    c.change(variant);
    EXPECT_EQ(issue_of(variant, small), c.expected) << c.name;
  }
  auto tie = onnx_variant();
  tie.minimum_memory_bytes = 1'342'177'280;  // exactly 1.25 GiB: the tie goes to the even digit
  auto tiny = large_host();
  // One byte short of the need, so the check fails although both amounts print as 1.2. The
  // comparison uses bytes, not the rounded text.
  tiny.available_memory_bytes = 1'342'177'279;
  EXPECT_EQ(issue_of(tie, tiny),
            "This model needs about 1.2 GB for weights, working memory and its conversation "
            "length; 1.2 GB is available. Choose a smaller model or shorter-context release.");
}

// These checks compare the variant's LLM requirements with the engine of the same id. Versions are
// compared as numbers: as text, "1.10.0" would sort below the host's 1.4.0 and wrongly pass.
TEST(VariantCompatibility, LlmEngineChecks) {
  const std::vector<Mutation<ModelVariant>> cases = {
      {"runs", [](auto&) {}, "none"},
      {"engine absent", [](auto& v) { v.llm_requirements->engine = "mlx"; },
       "Update Vexo: this model needs the mlx engine 1.0.0 or newer."},
      {"1.10.0 above 1.4.0", [](auto& v) { v.llm_requirements->minimum_engine_version = "1.10.0"; },
       "Update Vexo: this model needs llama.cpp 1.10.0, but this computer has 1.4.0."},
      {"exactly the minimum", [](auto& v) { v.llm_requirements->minimum_engine_version = "1.4.0"; },
       "none"},
      {"minimum unparsable", [](auto& v) { v.llm_requirements->minimum_engine_version = "1.4"; },
       "invalid model release: engine version must be an exact stable major.minor.patch"},
      {"architecture", [](auto& v) { v.llm_requirements->architecture = "gemma"; },
       "This Vexo engine does not support the gemma architecture. Update Vexo or choose another "
       "release."},
      {"one quantization unsupported",
       [](auto& v) {
         // The engine supports Q4_K_M but not IQ2_XS, and a single unsupported entry is enough to
         // refuse the variant.
         v.llm_requirements->quantizations = {"IQ2_XS", "Q4_K_M"};
       },
       "This model uses a quantization this Vexo engine cannot load. Choose a supported Q/K "
       "release or update Vexo."},
      {"no quantizations", [](auto& v) { v.llm_requirements->quantizations.clear(); }, "none"},
      {"memory overflow falls back",
       [](auto& v) {
         // Multiplying this by 4096 context tokens overflows 64 bits. The need then falls back to
         // the declared minimum of 1 byte, which fits.
         v.llm_requirements->memory.cache_bytes_per_token = UINT64_MAX / 2;
         v.minimum_memory_bytes = 1;
       },
       "none"},
  };
  for (const auto& c : cases) {
    auto variant = gguf_variant();
    c.change(variant);
    EXPECT_EQ(issue_of(variant), c.expected) << c.name;
  }

  auto needs_projector = large_host();
  // The fixture's architecture is llama, so this engine now demands a projector for it. The bare
  // variant is refused, and adding one projector clears the issue.
  needs_projector.llm_engines[0].required_projector_architectures = {"llama"};
  auto variant = gguf_variant();
  EXPECT_EQ(issue_of(variant, needs_projector),
            "This architecture needs a companion model file. Choose a complete registry "
            "release.");
  variant.gguf_assets->projectors = {projector("weights/mmproj.gguf")};
  EXPECT_EQ(issue_of(variant, needs_projector), "none");
  auto broken_engine = large_host();
  // A malformed engine version on the host is reported as an issue, just like a malformed minimum
  // in the variant.
  broken_engine.llm_engines[0].version = "one";
  EXPECT_EQ(issue_of(gguf_variant(), broken_engine),
            "invalid model release: engine version must be an exact stable major.minor.patch");
}

// The need is the larger of the declared minimum and the computed sum. Here the sum is 1000 +
// 12288 + 20 + 7 = 13315, which beats the minimum of 10.
TEST(VariantCompatibility, RequiredMemory) {
  auto variant = gguf_variant();
  variant.minimum_memory_bytes = 10;
  variant.llm_requirements->memory = {1000, 20, 3, 7};  // 1000 + 3 * 4096 + 20 + 7
  EXPECT_EQ(variant_required_memory(variant), 1000u + 3u * 4096u + 20u + 7u);
  // The declared minimum now exceeds 13315 and is returned instead.
  variant.minimum_memory_bytes = 1'000'000;
  EXPECT_EQ(variant_required_memory(variant), 1'000'000u);
  // The sum no longer fits in 64 bits, so the declared minimum is used rather than a wrapped
  // value.
  variant.llm_requirements->memory.weights_bytes = UINT64_MAX;
  EXPECT_EQ(variant_required_memory(variant), 1'000'000u);
  // Without LLM requirements there is nothing to add up, and the minimum is the answer.
  auto plain = onnx_variant();
  plain.minimum_memory_bytes = 77;
  EXPECT_EQ(variant_required_memory(plain), 77u);
}

// Shows the ranking: llm-metal beats llm-cpu, then an explicit triple, more accelerators and a
// smaller artifact each count in a variant's favour. On a full tie the later variant wins.
TEST(VariantSelection, GreatestKeyWinsAndTiesGoToTheLater) {
  auto manifest = golden();
  auto base = manifest.variants[0];
  // Without a registry source or projectors, the candidates differ only in the fields the helper
  // sets.
  base.artifact_source.reset();
  base.gguf_assets->projectors.clear();
  auto variant = [&](std::string id, std::string runtime, std::uint64_t size,
                     std::vector<std::string> triples, std::vector<std::string> accelerators) {
    auto v = base;
    v.id = std::move(id);
    v.runtime = std::move(runtime);
    v.artifact.path = "weights/" + v.id + ".gguf";
    // Deriving the path and digest from the id gives every candidate its own artifact.
    v.artifact.digest = sha256_digest(v.id);
    v.artifact.size = size;
    v.target_triples = std::move(triples);
    v.accelerators = std::move(accelerators);
    return v;
  };
  auto node = large_host();
  node.llm_engines[0].quantizations = {"Q4_K_M"};
  auto pick = [&](std::vector<ModelVariant> variants) {
    manifest.variants = std::move(variants);
    auto chosen = select_compatible_variant(manifest, node);
    // The chosen reference points into manifest.variants. Returning the id as a string keeps the
    // result valid after the next call replaces that list.
    return chosen ? chosen->get().id : chosen.error().text();
  };
  const std::vector<std::string> darwin = {"aarch64-apple-darwin"};
  // The cpu variant is smaller, names the triple and lists more accelerators, yet still loses, so
  // the runtime outranks all three.
  EXPECT_EQ(pick({variant("metal", "llm-metal", 4000, {}, {"cpu"}),
                  variant("cpu", "llm-cpu", 10, darwin, {"cpu", "metal"})}),
            "metal");
  // The variant that names the node's triple wins although its artifact is 400 times larger.
  EXPECT_EQ(pick({variant("universal", "llm-metal", 10, {}, {"cpu"}),
                  variant("darwin", "llm-metal", 4000, darwin, {"cpu"})}),
            "darwin");
  EXPECT_EQ(pick({variant("more", "llm-metal", 4000, {}, {"cpu", "metal"}),
                  variant("fewer", "llm-metal", 10, {}, {"cpu"})}),
            "more");
  EXPECT_EQ(pick({variant("large", "llm-metal", 4000, {}, {"cpu"}),
                  variant("small", "llm-metal", 3000, {}, {"cpu"})}),
            "small");
  EXPECT_EQ(pick({variant("first", "llm-metal", 4000, {}, {"cpu"}),
                  variant("second", "llm-metal", 4000, {}, {"cpu"})}),
            "second");
  // Neither candidate fits, for different reasons, and the error carries the platform sentence
  // that applies to linux.
  EXPECT_EQ(pick({variant("linux", "llm-metal", 4000, {"x86_64-unknown-linux-gnu"}, {"cpu"}),
                  variant("cuda", "llm-metal", 4000, {}, {"cuda"})}),
            "model is incompatible with this node: This release has no compatible variant for "
            "your operating system and processor.");

  // The candidate itself would fit, but the node's record is invalid, and that error is returned
  // instead of a compatibility sentence.
  node.available_memory_bytes = 0;
  EXPECT_EQ(pick({variant("any", "llm-metal", 4000, {}, {"cpu"})}),
            "invalid model release: availableMemoryBytes must be positive");
  manifest.variants.clear();
  EXPECT_FALSE(select_compatible_variant(manifest, node));
}

}  // namespace
}  // namespace vexo::model
