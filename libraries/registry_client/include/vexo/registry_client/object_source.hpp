#pragma once

// Publication objects read from wherever the caller keeps them, each held to its declared size
// and SHA-256: once for every distinct object before the first request, and again for each
// object at the moment it is read for its upload.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/registry_client/error.hpp"

namespace vexo::registry_client {

inline constexpr std::size_t kObjectReadChunkBytes = 65'536;
inline constexpr std::size_t kMaxUniqueObjects = 4096;

// An I/O failure of a source; its text is never shown.
struct SourceError {
  bool interrupted = false;
  std::string message;
};

class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // Bytes placed into `buffer`, 0 at the end of the object.
  virtual std::expected<std::size_t, SourceError> read(std::span<char> buffer) = 0;
};

class PublicationObjectSource {
 public:
  virtual ~PublicationObjectSource() = default;
  virtual std::expected<std::unique_ptr<ObjectReader>, SourceError> open(std::string_view digest,
                                                                         std::uint64_t size) = 0;
};

class Payloads {
 public:
  virtual ~Payloads() = default;
  virtual std::expected<std::string, ClientError> read(std::string_view digest,
                                                       std::uint64_t size) = 0;
};

using PlannedObjects = std::vector<std::pair<std::string, std::uint64_t>>;

// A source that passed the preflight over a plan's objects; it borrows the source.
class VerifiedSource final : public Payloads {
 public:
  std::expected<std::string, ClientError> read(std::string_view digest,
                                               std::uint64_t size) override;

 private:
  friend std::expected<VerifiedSource, ClientError> preflight_source(const PlannedObjects&,
                                                                     PublicationObjectSource&);
  explicit VerifiedSource(PublicationObjectSource& source) : source_(&source) {}
  PublicationObjectSource* source_;
};

// Reads one object whole; gives its bytes when `keep`, else an empty string.
std::expected<std::string, ClientError> read_verified(PublicationObjectSource& source,
                                                      std::string_view digest, std::uint64_t size,
                                                      bool keep);
std::expected<VerifiedSource, ClientError> preflight_source(const PlannedObjects& planned,
                                                            PublicationObjectSource& source);

}  // namespace vexo::registry_client
