/*
 * Checks validate_io_specs() and validate_provenance() on their own, without a manifest around
 * them. Both tests walk a table of inputs with the exact outcome text expected; pairs at a limit,
 * such as 128 and 129, show that the limit is inclusive, and inputs with two faults show which
 * check reports first. Provenance cases alter a new valid record, while specs are built whole for
 * their case.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"

namespace vexo::model {
namespace {

using testing::outcome;

// The defaults form a valid spec: an empty shape is accepted, so a case needs to state only what
// it tests.
ModelIoSpec spec(std::string name, std::vector<std::int64_t> shape = {}) {
  return ModelIoSpec{std::move(name), ModelValueKind::Text, "described", std::move(shape)};
}

TEST(IoSpecs, NamesDescriptionsAndShapes) {
  const std::string kNames = "inputs must be canonical lowercase ASCII";
  const std::string kInvalid = "inputs names or shapes are invalid";
  const std::string kText = "inputs is empty, oversized, or contains controls";
  using Specs = std::vector<ModelIoSpec>;
  auto described = [](std::string description) {
    auto s = spec("a");
    s.description = std::move(description);
    return s;
  };
  // Sixty-four specs named "x" are within the count, so the repeated name is what rejects them. A
  // shape may have up to 8 dimensions, each positive or -1; 0, -2 and a ninth dimension are
  // refused.
  const std::pair<Specs, std::string> cases[] = {
      {{spec("a"), spec("7"), spec("a0._-"), spec(std::string(128, 'n'))}, "ok"},
      {Specs(64, spec("x")), kInvalid},
      {{}, "inputs must contain 1..=64 entries"},
      {{spec(std::string(129, 'n'))}, kNames},
      {{spec("")}, kNames},
      {{spec("Ab")}, kNames},
      {{spec("_a")}, kNames},
      {{spec(".a")}, kNames},
      {{spec("-a")}, kNames},
      {{spec("a b")}, kNames},
      {{spec("caf\xc3\xa9")}, kNames},
      {{spec("a"), spec("a")}, kInvalid},
      {{described(std::string(1000, 'd'))}, "ok"},
      {{described(std::string(1001, 'd'))}, kText},
      {{described("  ")}, kText},
      {{described("a\tb")}, kText},
      {{spec("a"),
        [] {
          // The repeated name and the empty description are both faults. The text error is
          // expected, so descriptions are checked before duplicates.
          auto repeat = spec("a");
          repeat.description = "";
          return repeat;
        }()},
       kText},
      {{spec("a", {1, 3, 224, 224}), spec("b", {-1, -1, 768}),
        spec("c", std::vector<std::int64_t>(8, 1))},
       "ok"},
      {{spec("a", std::vector<std::int64_t>(9, 1))}, kInvalid},
      {{spec("a", {0})}, kInvalid},
      {{spec("a", {-2})}, kInvalid},
  };
  for (const auto& [specs, expected] : cases) {
    // Calling front() on an empty vector is undefined, hence the guard for the case without specs.
    EXPECT_EQ(outcome(validate_io_specs("inputs", specs)), expected)
        << (specs.empty() ? "" : specs.front().name);
  }
  // Names n0 to n63 are distinct, unlike the 64 equal specs above, so the full count passes and
  // one more exceeds it. The label "outputs" must show up in the message in place of "inputs".
  std::vector<ModelIoSpec> sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four.push_back(spec("n" + std::to_string(i)));
  EXPECT_EQ(outcome(validate_io_specs("outputs", sixty_four)), "ok");
  sixty_four.push_back(spec("extra"));
  EXPECT_EQ(outcome(validate_io_specs("outputs", sixty_four)),
            "outputs must contain 1..=64 entries");
}

// A valid record to start from. The source artifact digest and the training datasets may be left
// out, so cases add them when they need them.
ModelProvenance provenance() {
  ModelProvenance record;
  record.source_url = "https://example.com/model";
  record.source_revision = "main";
  record.evaluation_report_path = "eval/report.json";
  record.evaluation_report_digest = testing::digest("report");
  record.evaluation_split = "test";
  record.metrics = {{"accuracy", 0.9}};
  record.license_files = {"LICENSE"};
  return record;
}

TEST(Provenance, ChecksInOrder) {
  const std::string kDigest = "digest is not canonical SHA-256";
  const std::string kMetrics = "evaluation metrics must be a bounded finite map";
  const std::string kLicenses = "provenance requires bounded license files";
  auto dataset = ModelDatasetProvenance{"Corpus", "https://data.example", "MIT", std::nullopt};
  // The keys m0, m1 and so on never repeat, so the map holds exactly count entries, and with valid
  // names and values only its size can fail.
  auto metrics = [](std::size_t count) {
    std::map<std::string, double> out;
    for (std::size_t i = 0; i < count; ++i) out["m" + std::to_string(i)] = 1;
    return out;
  };
  const std::vector<testing::Mutation<ModelProvenance>> cases = {
      {"source and licenses bad",
       [](auto& p) {
         // The missing licenses must not hide the bad source URL, which is checked before them.
         p.source_url = "ftp://x";
         p.license_files.clear();
       },
       "sourceUrl must be a bounded absolute HTTPS URL"},
      {"revision", [](auto& p) { p.source_revision = std::string(257, 'r'); },
       "sourceRevision is empty, oversized, or contains controls"},
      {"source digest upper",
       [](auto& p) { p.source_artifact_digest = "sha256:" + std::string(64, 'A'); }, kDigest},
      {"source digest 63",
       [](auto& p) { p.source_artifact_digest = "sha256:" + std::string(63, 'a'); }, kDigest},
      {"report path", [](auto& p) { p.evaluation_report_path = "/abs"; },
       "model file path is not a normalized relative path"},
      {"report digest 65",
       [](auto& p) { p.evaluation_report_digest = "sha256:" + std::string(65, 'a'); }, kDigest},
      {"split", [](auto& p) { p.evaluation_split = std::string(2001, 's'); },
       "evaluationSplit is empty, oversized, or contains controls"},
      {"128 metrics", [&](auto& p) { p.metrics = metrics(128); }, "ok"},
      {"129 metrics", [&](auto& p) { p.metrics = metrics(129); }, kMetrics},
      {"no metrics", [](auto& p) { p.metrics.clear(); }, kMetrics},
      {"metric upper case", [](auto& p) { p.metrics["F1"] = 1; }, kMetrics},
      {"metric space", [](auto& p) { p.metrics["f 1"] = 1; }, kMetrics},
      {"metric not finite",
       [](auto& p) { p.metrics["loss"] = std::numeric_limits<double>::infinity(); }, kMetrics},
      {"32 licenses", [](auto& p) { p.license_files.assign(32, "LICENSE"); }, "ok"},
      {"33 licenses", [](auto& p) { p.license_files.assign(33, "LICENSE"); }, kLicenses},
      {"no licenses, bad datasets",
       [&](auto& p) {
         // Forty datasets exceed the limit of 32, but the license check comes before the dataset
         // count.
         p.license_files.clear();
         p.training_datasets.assign(40, dataset);
       },
       kLicenses},
      {"license path", [](auto& p) { p.license_files = {"a/../LICENSE"}; },
       "model file path is not a normalized relative path"},
      {"32 datasets", [&](auto& p) { p.training_datasets.assign(32, dataset); }, "ok"},
      {"33 datasets", [&](auto& p) { p.training_datasets.assign(33, dataset); },
       "too many training datasets"},
      {"dataset name",
       [&](auto& p) {
         p.training_datasets = {dataset};
         p.training_datasets[0].name = "";
       },
       "dataset name is empty, oversized, or contains controls"},
      {"dataset url",
       [&](auto& p) {
         // A scheme without a host is refused here, although the manifest's upstreamUrl accepts
         // it.
         p.training_datasets = {dataset};
         p.training_datasets[0].url = "https://";
       },
       "dataset URL must be a bounded absolute HTTPS URL"},
      {"dataset license",
       [&](auto& p) {
         p.training_datasets = {dataset};
         p.training_datasets[0].license = "\n";
       },
       "dataset license is empty, oversized, or contains controls"},
      {"dataset digest",
       [&](auto& p) {
         p.training_datasets = {dataset};
         p.training_datasets[0].digest = "sha256:x";
       },
       kDigest},
  };
  // Without a valid base record no case would prove anything, so a failure here ends the test.
  ASSERT_EQ(outcome(validate_provenance(provenance())), "ok");
  for (const auto& mutation : cases) {
    auto record = provenance();
    mutation.change(record);
    EXPECT_EQ(outcome(validate_provenance(record)), mutation.expected) << mutation.name;
  }
}

}  // namespace
}  // namespace vexo::model
