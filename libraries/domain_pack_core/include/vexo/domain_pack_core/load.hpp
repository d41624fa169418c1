#pragma once

// Loading a Solution folder: the manifest at its root and every artifact it names below it, read
// without following links, bounded, and proven against their digests.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "vexo/domain_pack_core/documents.hpp"
#include "vexo/domain_pack_core/error.hpp"
#include "vexo/domain_pack_core/manifest.hpp"
#include "vexo/foundation/bytes.hpp"

namespace vexo::domain_pack {

inline constexpr std::uint64_t kManifestMaxBytes = 1024 * 1024;
inline constexpr std::uint64_t kArtifactMaxBytes = 512ULL * 1024 * 1024;
inline constexpr std::uint64_t kArtifactsTotalMaxBytes = 1024ULL * 1024 * 1024;

struct LoadedDomainPack {
  // The manifest file exactly as read; release signing digests and publishes these bytes.
  Bytes manifest_bytes;
  DomainPackManifest manifest;
  // Artifact bytes by `path` exactly as the manifest writes it.
  ArtifactFiles files;
  // The counts of the validated documents; the documents themselves are not kept.
  DomainPackDocumentSummary summary;
};

// The bytes of one regular file below `root`, at most `max_bytes` long. `relative` is expected in
// normalised form; no component below the root may be a link, and the root itself may be one.
Result<Bytes> read_regular(std::string_view root, std::string_view relative,
                           std::uint64_t max_bytes);

// Reads, parses and validates the manifest, reads every artifact in path order and checks its
// digest, then validates the whole document set and keeps its summary. The folder is never
// written.
Result<LoadedDomainPack> load_directory(std::string_view root);

// What verifying a Solution folder leaves: what load_directory gives but the artifacts' bytes.
struct VerifiedDomainPack {
  Bytes manifest_bytes;
  DomainPackManifest manifest;
  DomainPackDocumentSummary summary;
};

// The same reads, checks, order, results and failures as load_directory, for callers that only
// need to know that the folder is sound. The artifacts that are not documents are hashed through
// one reused buffer and never held, and the documents' bytes are dropped once validated, so the
// memory taken does not grow with the artifacts' size.
Result<VerifiedDomainPack> verify_directory(std::string_view root);

}  // namespace vexo::domain_pack
