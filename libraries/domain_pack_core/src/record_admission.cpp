/*
 * Checks that a list of native record table requirements has its one accepted form: schema version
 * 1, a bounded and non-empty list, strictly ascending table names, and lower-case SHA-256 contract
 * digests.
 */
#include "vexo/domain_pack_core/record_admission.hpp"

#include <algorithm>
#include <string_view>

#include "vexo/foundation/digest.hpp"

namespace vexo::domain_pack {
namespace {

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_byte(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_canonical_table_name(std::string_view name) {
  return !name.empty() && name.size() <= kNativeRecordTableNameMaxBytes &&
         is_name_start(name.front()) && std::ranges::all_of(name.substr(1), is_name_byte);
}

}  // namespace

Result<void> NativeRecordRequirements::validate() const {
  if (schema_version != 1 || tables.empty() || tables.size() > kNativeRecordTablesMax) {
    return fail("unsupported or unbounded native record requirements");
  }
  // Points into `tables` instead of copying. Requiring each name to be strictly greater than the
  // last rules out disorder and repeats together: after `b`, both `a` and `b` fail.
  const std::string* previous = nullptr;
  for (const auto& requirement : tables) {
    // Names hold only ASCII bytes once canonical, so the string order is the unsigned byte order.
    if (!is_canonical_table_name(requirement.table) ||
        (previous != nullptr && !(*previous < requirement.table))) {
      return fail("native record table requirements must be sorted unique canonical names");
    }
    if (!is_sha256_hex(requirement.contract_sha256)) {
      return fail("digest must be a lower-case SHA-256");
    }
    previous = &requirement.table;
  }
  // The serialised size is measured last, once the table count and the names are known to be
  // bounded.
  if (json::to_compact(*this).size() > kNativeRecordMaxBytes) {
    return fail("native record requirement byte bound");
  }
  return {};
}

}  // namespace vexo::domain_pack
