#include "vexo/model_core/capabilities.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vexo::model {
namespace {

using testing::outcome;

LlmEngineCapabilities engine(std::string id) {
  return LlmEngineCapabilities{std::move(id), "1.2.3", {"llama", "qwen2"}, {"Q4_K_M", "Q8_0"}, {}};
}

NodeModelCapabilities report() {
  NodeModelCapabilities report;
  report.protocol = std::string(kNodeCapabilitiesProtocol);
  report.target_triple = "aarch64-apple-darwin";
  report.available_memory_bytes = 1;
  report.llm_engines = {engine("llama.cpp")};
  report.runtimes = {"llm-cpu", "llm-metal"};
  report.formats = {ModelFormat::Onnx, ModelFormat::Gguf, ModelFormat::Safetensors};
  report.accelerators = {"cpu", "metal"};
  return report;
}

TEST(NodeModelCapabilitiesRule, ChecksInOrder) {
  auto bad_version = [](std::string version) {
    return [version](NodeModelCapabilities& r) { r.llm_engines[0].version = version; };
  };
  const std::vector<testing::Mutation<NodeModelCapabilities>> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"no engines", [](auto& r) { r.llm_engines.clear(); }, "ok"},
      {"protocol 2",
       [](auto& r) {
         r.protocol = "vexo-node-model-capabilities/2";
         r.runtimes.clear();
       },
       "unsupported node capability protocol"},
      {"17 engines",
       [](auto& r) {
         r.llm_engines.assign(17, engine("x"));
         r.llm_engines[0].version = "bad";
       },
       "too many LLM engines"},
      {"repeat with bad version",
       [](auto& r) {
         r.llm_engines.push_back(engine("llama.cpp"));
         r.llm_engines[1].version = "1.2";
       },
       "engine version must be an exact stable major.minor.patch"},
      {"repeat", [](auto& r) { r.llm_engines.push_back(engine("llama.cpp")); },
       "repeated LLM engine"},
      {"triple 129", [](auto& r) { r.target_triple = std::string(129, 't'); },
       "target triple is not a bounded portable token"},
      {"triple hash", [](auto& r) { r.target_triple = "x86#64"; },
       "target triple is not a bounded portable token"},
      {"triple space plus", [](auto& r) { r.target_triple = "x86 64+gnu"; }, "ok"},
      {"zero memory", [](auto& r) { r.available_memory_bytes = 0; },
       "availableMemoryBytes must be positive"},
      {"runtimes unsorted",
       [](auto& r) {
         r.runtimes = {"llm-metal", "llm-cpu"};
       },
       "runtimes must be uniquely sorted"},
      {"runtimes empty", [](auto& r) { r.runtimes.clear(); },
       "runtimes must be a non-empty bounded list"},
      {"formats unsorted",
       [](auto& r) {
         r.formats = {ModelFormat::Gguf, ModelFormat::Onnx};
       },
       "formats must be non-empty, unique, and sorted"},
      {"formats twice",
       [](auto& r) {
         r.formats = {ModelFormat::Gguf, ModelFormat::Gguf};
       },
       "formats must be non-empty, unique, and sorted"},
      {"formats empty", [](auto& r) { r.formats.clear(); },
       "formats must be non-empty, unique, and sorted"},
      {"accelerators empty", [](auto& r) { r.accelerators.clear(); },
       "accelerators must be a non-empty bounded list"},
      {"projector absent",
       [](auto& r) { r.llm_engines[0].required_projector_architectures = {"mllama"}; },
       "projector architecture is absent from its engine"},
      {"projector present",
       [](auto& r) { r.llm_engines[0].required_projector_architectures = {"qwen2"}; }, "ok"},
      {"no architectures", [](auto& r) { r.llm_engines[0].architectures.clear(); },
       "engine architectures must be a non-empty bounded list"},
      {"quantizations unsorted",
       [](auto& r) {
         r.llm_engines[0].quantizations = {"Q8_0", "Q4_K_M"};
       },
       "engine quantizations must be uniquely sorted"},
      {"engine id", [](auto& r) { r.llm_engines[0].id = "a%"; },
       "engine id is not a bounded portable token"},
      {"version 0.0.0", bad_version("0.0.0"), "ok"},
      {"version 1.02.3", bad_version("1.02.3"), "noncanonical engine version"},
      {"version +1.2.3", bad_version("+1.2.3"), "noncanonical engine version"},
      {"version 1.2.x", bad_version("1.2.x"), "invalid engine version"},
      {"version 1.2.", bad_version("1.2."), "invalid engine version"},
      {"version 1..2", bad_version("1..2"), "invalid engine version"},
      {"version 1.-2.3", bad_version("1.-2.3"), "invalid engine version"},
      {"version +", bad_version("+.1.2"), "invalid engine version"},
      {"version 2^32", bad_version("4294967296.0.0"), "invalid engine version"},
      {"version 2^32-1", bad_version("4294967295.0.0"), "ok"},
      {"version 1.2", bad_version("1.2"),
       "engine version must be an exact stable major.minor.patch"},
      {"version 1.2.3.4", bad_version("1.2.3.4"),
       "engine version must be an exact stable major.minor.patch"},
      {"version beta", bad_version("1.2.3-beta.1"),
       "engine version must be an exact stable major.minor.patch"},
      {"version 33 bytes", bad_version("1.2." + std::string(29, '1')),
       "engine version must be an exact stable major.minor.patch"},
  };
  for (const auto& mutation : cases) {
    auto record = report();
    mutation.change(record);
    EXPECT_EQ(outcome(record.validate()), mutation.expected) << mutation.name;
  }
}

TEST(EngineVersion, ComparesNumerically) {
  auto a = llm::version("1.10.0");
  auto b = llm::version("1.9.99");
  ASSERT_TRUE(a && b);
  EXPECT_GT(*a, *b);
  EXPECT_EQ(a->minor, 10u);
}

}  // namespace
}  // namespace vexo::model
