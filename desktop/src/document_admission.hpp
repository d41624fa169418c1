#pragma once

// The admission checks that window custody and the native document commands share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kNativeStampMissingText = "Native publication stamp is missing.";
inline constexpr std::string_view kNativeStampChangedText =
    "Native publication changed after its saved operation.";
// Revisions stay below 2^53, so that the front end's numbers hold them exactly.
inline constexpr std::uint64_t kMaxStampRevisionExclusive = std::uint64_t{1} << 53;
inline constexpr std::size_t kArchiveDigestHexDigits = 64;

// A native publication stamp: an object of exactly "workingRevision" and "archivedRevision",
// two equal non-negative integers below 2^53, and "archiveSha256", 64 lower-case hexadecimal
// digits. It keeps no state.
std::expected<void, std::string> validate_native_stamp(const json::Value& stamp);

}  // namespace vexo::desktop
