#include <gtest/gtest.h>

#include "solution_fixture.hpp"
#include "vexo/domain_pack_core/documents_json.hpp"

namespace vexo::domain_pack {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the fixture's names
using json::Value;

TEST(DocumentSet, TheCompleteSolutionPassesWithItsCounts) {
  auto solution = complete_v2_solution();
  auto manifest = DomainPackManifest::from_json(json::write_compact(solution.manifest));
  ASSERT_TRUE(manifest) << manifest.error().message();
  auto summary = documents::validate_documents(*manifest, solution.files());
  ASSERT_TRUE(summary) << summary.error().message();
  const DomainPackDocumentSummary expected{.contracts = 1,
                                           .entities = 2,
                                           .fields = 6,
                                           .workflows = 1,
                                           .workflow_steps = 4,
                                           .ai_policies = 1,
                                           .migrations = 1,
                                           .conformance_models = 1,
                                           .conformance_expectations = 2,
                                           .data_profiles = 1,
                                           .governance_documents = 1,
                                           .governance_roles = 2,
                                           .experiences = 1,
                                           .experience_surfaces = 2,
                                           .qualifications = 1,
                                           .qualification_cases = 9,
                                           .resources = 4,
                                           .standards = 1,
                                           .standard_profiles = 1,
                                           .decision_packages = 1};
  EXPECT_EQ(*summary, expected);
}

}  // namespace
}  // namespace vexo::domain_pack
