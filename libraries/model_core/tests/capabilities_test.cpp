/*
 * Tests the rules for a node's capability record, the numeric ordering of engine versions, and the
 * JSON form of the record. The validation table starts each case from a fresh small_host(),
 * applies one mutation and compares the exact message. Several cases break two rules at once, so
 * the table also fixes which rule is reported first. The JSON test covers accepted spellings, both
 * output orders and the wording of read errors.
 */
#include "vexo/model_core/capabilities.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vexo/model_core/json.hpp"

namespace vexo::model {
namespace {

using testing::outcome;

// Only the id varies, so two calls with the same id give the repeated-engine cases their
// duplicate. Both lists are already sorted, as validation requires.
LlmEngineCapabilities engine(std::string id) {
  return LlmEngineCapabilities{std::move(id), "1.2.3", {"llama", "qwen2"}, {"Q4_K_M", "Q8_0"}, {}};
}

// A record that passes validation unchanged, so a failure in the table comes from the mutation.
// One byte of memory is enough, because the rule only excludes zero.
NodeModelCapabilities small_host() {
  NodeModelCapabilities small_host;
  small_host.protocol = std::string(kNodeCapabilitiesProtocol);
  small_host.target_triple = "aarch64-apple-darwin";
  small_host.available_memory_bytes = 1;
  small_host.llm_engines = {engine("llama.cpp")};
  small_host.runtimes = {"llm-cpu", "llm-metal"};
  // The order is that of the format rule, not the alphabet: Onnx before Gguf passes, and the table
  // expects the reverse to fail.
  small_host.formats = {ModelFormat::Onnx, ModelFormat::Gguf, ModelFormat::Safetensors};
  small_host.accelerators = {"cpu", "metal"};
  return small_host;
}

TEST(NodeModelCapabilitiesRule, ChecksInOrder) {
  // Builds a mutation that replaces the first engine's version. The inner lambda captures the
  // string by value because it outlives the parameter. The cases separate three outcomes: a wrong
  // overall shape, a component that is not a number in range, and a number in noncanonical form
  // such as 02. The accepted ceiling is 4294967295, and one more is refused.
  auto bad_version = [](std::string version) {
    return [version](NodeModelCapabilities& r) { r.llm_engines[0].version = version; };
  };
  // Changing an expected message here changes the rule order that callers see. Limits are tested
  // just beyond their edge, such as 17 engines or a 129-byte triple.
  const std::vector<testing::Mutation<NodeModelCapabilities>> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"no engines", [](auto& r) { r.llm_engines.clear(); }, "ok"},
      {"protocol 2",
       [](auto& r) {
         r.protocol = "vexo-node-model-capabilities/2";
         // Empty runtimes would fail too, so the expected message shows that the protocol is
         // checked first.
         r.runtimes.clear();
       },
       "unsupported node capability protocol"},
      {"17 engines",
       [](auto& r) {
         // All 17 engines share an id and the first has a bad version, yet the count is what gets
         // reported.
         r.llm_engines.assign(17, engine("x"));
         r.llm_engines[0].version = "bad";
       },
       "too many LLM engines"},
      {"repeat with bad version",
       [](auto& r) {
         r.llm_engines.push_back(engine("llama.cpp"));
         // The second engine is both a duplicate and malformed. Its own version error is expected,
         // so an engine is checked before its id is compared with earlier ones.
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
         // A repeated format gives the same message as a wrong order, so the sequence must be
         // strictly increasing.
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
    // A new record for every case keeps one mutation from leaking into the next.
    auto record = small_host();
    mutation.change(record);
    EXPECT_EQ(outcome(record.validate()), mutation.expected) << mutation.name;
  }
}

// As text, "1.10.0" sorts before "1.9.99". The comparison must treat 10 and 9 as numbers for the
// first to be greater.
TEST(EngineVersion, ComparesNumerically) {
  auto a = llm::version("1.10.0");
  auto b = llm::version("1.9.99");
  ASSERT_TRUE(a && b);
  EXPECT_GT(*a, *b);
  EXPECT_EQ(a->minor, 10u);
}

TEST(NodeModelCapabilitiesJson, ReadAndWrite) {
  // Exercises tolerant input: surrounding whitespace, no llmEngines field, and a format written as
  // {"gguf":null} instead of a plain string.
  const std::string text =
      "  {\"protocol\":\"vexo-node-model-capabilities/1\",\"targetTriple\":\"x86_64-linux\","
      "\"availableMemoryBytes\":8,\"runtimes\":[\"onnx-cpu\"],\"formats\":[\"onnx\",{\"gguf\":null}"
      "],"
      "\"accelerators\":[\"cpu\"]}\n";
  auto read = json::read_document<NodeModelCapabilities>(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->llm_engines.empty());
  EXPECT_EQ(outcome(read->validate()), "ok");
  const std::string compact =
      R"({"protocol":"vexo-node-model-capabilities/1","targetTriple":"x86_64-linux",)"
      R"("availableMemoryBytes":8,"runtimes":["onnx-cpu"],"formats":["onnx","gguf"],)"
      R"("accelerators":["cpu"]})";
  // The struct writer keeps declaration order, leaves out the empty engine list and turns the
  // object form of gguf into a plain string.
  EXPECT_EQ(json::to_compact(*read), compact);
  // Going through a generic value sorts the keys alphabetically, so the same record gives
  // different bytes. Code that hashes or compares the text must stay with one route.
  EXPECT_EQ(json::write_compact(json::to_value(*read)),
            R"({"accelerators":["cpu"],"availableMemoryBytes":8,"formats":["onnx","gguf"],)"
            R"("protocol":"vexo-node-model-capabilities/1","runtimes":["onnx-cpu"],)"
            R"("targetTriple":"x86_64-linux"})");

  auto with_engine = small_host();
  // With an engine present, the field appears straight after availableMemoryBytes.
  EXPECT_NE(json::to_compact(with_engine).find(R"("availableMemoryBytes":1,"llmEngines":[{"id":)"),
            std::string::npos);
  auto again = json::read_document<NodeModelCapabilities>(json::to_compact(with_engine));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, with_engine);

  auto misspelled = text;
  // The 12 is the length of "targetTriple", so only the key changes. An unknown field is an error,
  // and the message lists the accepted names in declaration order.
  misspelled.replace(misspelled.find("targetTriple"), 12, "targetTriples");
  auto failure = json::read_document<NodeModelCapabilities>(misspelled);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().message,
            "unknown field `targetTriples`, expected one of `protocol`, `targetTriple`, "
            "`availableMemoryBytes`, `llmEngines`, `runtimes`, `formats`, `accelerators`");
  // The newline after the first document is accepted, but a second document behind it is not.
  auto second = json::read_document<NodeModelCapabilities>(text + compact);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "trailing characters");
  auto null_engines = compact;
  // Replacing zero characters inserts the field before "runtimes". Leaving llmEngines out is
  // allowed, while an explicit null is refused.
  null_engines.replace(null_engines.find(R"("runtimes")"), 0, R"("llmEngines":null,)");
  EXPECT_EQ(json::read_document<NodeModelCapabilities>(null_engines).error().message,
            "invalid type: unit value, expected a sequence");
  auto negative = compact;
  negative.replace(negative.find(":8,"), 3, ":-8,");
  EXPECT_EQ(json::read_document<NodeModelCapabilities>(negative).error().message,
            "invalid value: integer `-8`, expected u64");
  // An array is read as the fields in order. Here 1 lands on protocol, which must be a string.
  EXPECT_EQ(json::read_document<NodeModelCapabilities>("[1]").error().message,
            "invalid type: integer `1`, expected a string");
  // Both strings fit the first two fields, so the error concerns the length: 2 elements where the
  // struct has 5.
  EXPECT_EQ(json::read_document<LlmEngineCapabilities>(R"(["a","1.0.0"])").error().message,
            "invalid length 2, expected struct LlmEngineCapabilities with 5 elements");
}

}  // namespace
}  // namespace vexo::model
