/*
 * Streams publication objects from a caller's source and accepts them when their byte count and
 * SHA-256 digest agree with what was declared. preflight_source checks each distinct planned
 * object this way and drops the bytes; if they pass, it returns a VerifiedSource.
 * VerifiedSource::read runs the same check again while keeping the bytes, so a source that changes
 * after preflight is still caught.
 */
#include "vexo/registry_client/object_source.hpp"

#include <map>
#include <new>

#include "vexo/foundation/digest.hpp"

namespace vexo::registry_client {
namespace {

constexpr std::string_view kUnreadable = "publication object source could not be read";

}  // namespace

std::expected<std::string, ClientError> read_verified(PublicationObjectSource& source,
                                                      std::string_view digest, std::uint64_t size,
                                                      bool keep) {
  auto reader = source.open(digest, size);
  if (!reader) return std::unexpected(object_mismatch(std::string(kUnreadable)));
  Sha256 hash;
  std::uint64_t count = 0;
  std::vector<char> buffer(kObjectReadChunkBytes);
  std::string object;
  while (true) {
    // One byte more than the object may still hold, so an over-long object shows itself.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - count + 1, kObjectReadChunkBytes));
    // size - count cannot wrap, because count is at most size whenever the loop comes round. With
    // size 10 and 10 bytes already read, want is 1: a read of 0 ends the loop, and a read of 1
    // makes count 11 and fails.
    auto got = (*reader)->read(std::span<char>(buffer.data(), want));
    if (!got) {
      // An interrupted read delivered nothing, so count and hash stand and the same request is
      // made again.
      if (got.error().interrupted) continue;
      return std::unexpected(object_mismatch(std::string(kUnreadable)));
    }
    if (*got == 0) break;
    count += *got;
    if (count > size) {
      return std::unexpected(object_mismatch("publication object exceeds its declared size"));
    }
    const std::string_view piece(buffer.data(), *got);
    hash.update(as_bytes(piece));
    if (keep) {
      try {
        object.append(piece);
      } catch (const std::bad_alloc&) {
        return std::unexpected(object_mismatch(std::string(kUnreadable)));
      }
    }
  }
  if (count != size || sha256_digest_of(hash.finish()) != digest) {
    return std::unexpected(
        object_mismatch("publication object bytes do not match their digest and size"));
  }
  return object;
}

std::expected<std::string, ClientError> VerifiedSource::read(std::string_view digest,
                                                             std::uint64_t size) {
  return read_verified(*source_, digest, size, true);
}

std::expected<VerifiedSource, ClientError> preflight_source(const PlannedObjects& planned,
                                                            PublicationObjectSource& source) {
  // The map holds one entry per digest, so an object planned twice is read once and counts once
  // towards the limit.
  const std::map<std::string_view, std::uint64_t> unique(planned.begin(), planned.end());
  if (unique.size() > kMaxUniqueObjects) {
    return std::unexpected(invalid_input("publication contains too many unique objects"));
  }
  for (const auto& [digest, size] : unique) {
    if (auto read = read_verified(source, digest, size, false); !read) {
      return std::unexpected(read.error());
    }
  }
  return VerifiedSource(source);
}

}  // namespace vexo::registry_client
