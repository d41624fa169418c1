// Feeds arbitrary bytes to the Solution document readers and their rules. The first byte picks
// the record; the rest is the document. A refused document's text is the reader's behind the
// fixed prefix; an accepted one writes a canonical text that reads back to the same text, and
// its kind's rules run to a verdict against small sets of ids without failing otherwise.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vexo/domain_pack_core/documents_json.hpp"

namespace {

using namespace vexo::domain_pack::documents;  // NOLINT(google-build-using-namespace)
using vexo::fuzz::check;

const IdSet kNames = {"a", "a/b", "a/b/c", "job.run", "process.execute.v1", "w", "s", "r"};

template <class T, class Rules>
void exercise(std::string_view text, Rules&& rules) {
  constexpr std::string_view kPrefix = "invalid Domain Pack fuzz document `input`: ";
  auto document = parse_document<T>("fuzz", "input", text);
  if (!document) {
    check(document.error().message().starts_with(kPrefix));
    return;
  }
  const std::string canonical = vexo::json::to_compact(*document);
  auto again = parse_document<T>("fuzz", "input", canonical);
  check(again.has_value());
  check(vexo::json::to_compact(*again) == canonical);
  (void)rules(*document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = vexo::fuzz::text_of(data + 1, size - 1);
  const StandardsById standards = {
      {"a", {.id = "a", .name = "A", .version = "1", .profile = {}, .uri = {}, .license = {}}}};
  const StandardProfilesById profiles;
  switch (data[0] % 9) {
    case 0:
      exercise<DomainContractDocument>(text, [](auto& d) { return validate_contract(d, true); });
      break;
    case 1:
      exercise<DomainWorkflowDocument>(
          text, [](auto& d) { return validate_workflow(d, true, kNames, kNames); });
      break;
    case 2:
      exercise<DomainAiPolicyDocument>(
          text, [](auto& d) { return validate_ai_policy(d, false, kNames, kNames); });
      break;
    case 3:
      exercise<DomainMigrationDocument>(
          text, [](auto& d) { return validate_migration(d, true, "1.0.0"); });
      break;
    case 4:
      exercise<DomainDataProfileDocument>(
          text, [](auto& d) { return validate_data_profile(d, kNames, kNames, kNames); });
      break;
    case 5:
      exercise<DomainExperienceDocument>(
          text, [](auto& d) { return validate_experience(d, kNames, kNames); });
      break;
    case 6:
      exercise<DomainStandardProfileDocument>(
          text, [&](auto& d) { return validate_standard_profile(d, standards, kNames); });
      break;
    case 7:
      exercise<DomainQualificationDocument>(text, [&](auto& d) {
        return validate_qualification(d, {kNames, kNames, kNames, kNames, profiles});
      });
      break;
    default:
      // Governance has no rules of its own apart from the document set.
      exercise<DomainGovernanceDocument>(text, [](auto&) { return true; });
      break;
  }
  return 0;
}
