#pragma once

// Native record requirements: the record tables that a Solution asking for native record
// admission needs, carried by the one contract that its manifest's admission marker names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "vexo/domain_pack_core/error.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::domain_pack {

inline constexpr std::size_t kNativeRecordTablesMax = 64;
inline constexpr std::size_t kNativeRecordTableNameMaxBytes = 128;
// Bounds both the admission contract's file and the requirements' canonical encoding.
inline constexpr std::size_t kNativeRecordMaxBytes = 65536;

struct NativeRecordTableRequirement {
  std::string table;
  std::string contract_sha256;
  friend bool operator==(const NativeRecordTableRequirement&,
                         const NativeRecordTableRequirement&) = default;
};

struct NativeRecordRequirements {
  std::uint32_t schema_version = 0;
  // In strictly ascending byte order of `table`.
  std::vector<NativeRecordTableRequirement> tables;
  friend bool operator==(const NativeRecordRequirements&,
                         const NativeRecordRequirements&) = default;

  // Version, bounds, canonical sorted names, digests, then the size of the canonical encoding.
  Result<void> validate() const;
};

}  // namespace vexo::domain_pack

namespace vexo::json {

template <>
struct Record<domain_pack::NativeRecordTableRequirement> {
  using T = domain_pack::NativeRecordTableRequirement;
  static constexpr std::string_view expectation = "struct NativeRecordTableRequirement";
  static constexpr auto fields = std::make_tuple(required("table", &T::table),
                                                 required("contractSha256", &T::contract_sha256));
};

template <>
struct Record<domain_pack::NativeRecordRequirements> {
  using T = domain_pack::NativeRecordRequirements;
  static constexpr std::string_view expectation = "struct NativeRecordRequirements";
  static constexpr auto fields = std::make_tuple(required("schemaVersion", &T::schema_version),
                                                 required("tables", &T::tables));
};

}  // namespace vexo::json
