#pragma once

// Native capsules: ZIP archives that carry an extension's code for a native runtime and the
// metadata "vexo-native.json" at their root. The metadata is read and checked here, and a
// capsule archive is validated by unpacking it under fixed limits into a private temporary
// directory that is removed again before the call returns.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/extension/error.hpp"

namespace vexo::extension {

struct PythonEntrypoint {
  std::string module;
  std::string callable;
  bool effectful = false;

  bool operator==(const PythonEntrypoint&) const = default;
};

struct NativeCapsuleMetadata {
  std::uint32_t schema_version = 0;
  std::string runtime;
  std::string python_abi;
  std::string target_abi;
  std::string platform;
  std::optional<std::string> runner;
  std::optional<std::string> library;
  std::optional<std::string> resolution_digest;
  std::map<std::string, std::string> file_aliases;
  std::map<std::string, PythonEntrypoint> entrypoints;

  // The first broken rule, in the fixed order runtime row, entrypoints, aliases.
  ExtensionStatus validate() const;

  bool operator==(const NativeCapsuleMetadata&) const = default;
};

inline constexpr std::uint64_t kNativeMetadataMaxBytes = 1024 * 1024;
inline constexpr std::uint64_t kCapsuleMaxArchiveBytes = 512ULL * 1024 * 1024;
inline constexpr std::uint64_t kCapsuleMaxEntries = 100'000;
inline constexpr std::uint64_t kCapsuleMaxExpandedBytes = 2ULL * 1024 * 1024 * 1024;

// VEXO_EXTENSION_ARTIFACT_INVALID with `message` and no details.
ExtensionError native_artifact_error(std::string message);

// A path named by a capsule, as a relative path: not empty, no backslash and no control
// character, not absolute, no ".." component and no leading "." component. Not normalised.
ExtensionResult<std::filesystem::path> safe_archive_path(std::string_view text);

// Reads and validates "vexo-native.json" at the root of an unpacked capsule directory.
ExtensionResult<NativeCapsuleMetadata> parse_metadata(const std::filesystem::path& directory);

// Unpacks the archive into `directory` (which exists and is empty), reads the metadata and
// creates its file aliases as hard links.
ExtensionStatus extract_capsule(std::string_view archive, const std::filesystem::path& directory);

// The validated metadata of a capsule archive; nothing that was unpacked survives the call.
ExtensionResult<NativeCapsuleMetadata> validate_native_capsule(std::string_view archive);

}  // namespace vexo::extension
