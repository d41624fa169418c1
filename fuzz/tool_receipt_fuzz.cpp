// Feeds arbitrary bytes, as the package tool's standard output or plan file, to the readers of
// its receipts: the upgrade plan, the workspace synchronisation, promotion, rollback, recovery
// and retention results, and the publication preparation. Whatever one of them reads writes
// back to bytes that read to the same record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "package_center/lifecycle_records.hpp"
#include "package_center/publication/publication.hpp"

namespace json = vexo::json;
namespace pc = vexo::desktop::package_center;
using vexo::fuzz::check;

namespace {

template <class Record>
void read_receipt(std::string_view text) {
  auto record = pc::read_lifecycle_record<Record>(text);
  if (!record) return check(!record.error().empty());
  auto again = pc::read_lifecycle_record<Record>(json::to_compact(*record));
  check(again && *again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vexo::fuzz::text_of(data, size);
  if (auto plan = pc::read_upgrade_plan_bytes(std::as_bytes(std::span(data, size)))) {
    const std::string compact = json::to_compact(*plan);
    auto again = pc::read_upgrade_plan_bytes(std::as_bytes(std::span(compact)));
    check(again && *again == *plan);
  }
  read_receipt<pc::PackageCenterWorkspaceSyncResult>(text);
  read_receipt<pc::PackageCenterPromotionResult>(text);
  read_receipt<pc::PackageCenterRollbackResult>(text);
  read_receipt<pc::PackageCenterRecoveryResult>(text);
  read_receipt<pc::PackageCenterPruneResult>(text);
  if (auto receipt = pc::publication::decode_preparation(text)) {
    auto again = pc::publication::decode_preparation(json::to_pretty(*receipt));
    check(again && *again == *receipt);
  }
  return 0;
}
