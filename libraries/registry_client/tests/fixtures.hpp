#pragma once

// Publications of the four kinds built from small byte strings, and an in-memory object source
// that can be made to change an object or to be interrupted.

#include <cstring>
#include <map>
#include <string>

#include "vexo/foundation/digest.hpp"
#include "vexo/registry_client/client.hpp"

namespace vexo::registry_client::testing {

struct Object {
  std::string path;
  std::string bytes;
};

class MemorySource final : public PublicationObjectSource {
 public:
  void add(const std::string& bytes) { objects_[sha256_digest(bytes)] = bytes; }
  void replace(const std::string& digest, std::string bytes) {
    objects_[digest] = std::move(bytes);
  }
  std::size_t opens = 0;
  bool interrupt_first_read = false;

  std::expected<std::unique_ptr<ObjectReader>, SourceError> open(std::string_view digest,
                                                                 std::uint64_t) override {
    ++opens;
    auto found = objects_.find(std::string(digest));
    if (found == objects_.end()) return std::unexpected(SourceError{false, "missing"});
    return std::make_unique<Reader>(found->second, interrupt_first_read);
  }

 private:
  class Reader final : public ObjectReader {
   public:
    Reader(std::string bytes, bool interrupt) : bytes_(std::move(bytes)), interrupt_(interrupt) {}
    std::expected<std::size_t, SourceError> read(std::span<char> buffer) override {
      if (interrupt_) {
        interrupt_ = false;
        return std::unexpected(SourceError{true, "interrupted"});
      }
      const auto n = std::min(buffer.size(), bytes_.size() - at_);
      std::memcpy(buffer.data(), bytes_.data() + at_, n);
      at_ += n;
      return n;
    }

   private:
    std::string bytes_;
    bool interrupt_;
    std::size_t at_ = 0;
  };
  std::map<std::string, std::string> objects_;
};

// Release, manifest and artifacts of one publication, in canonical order.
struct Publication {
  Object release;
  Object manifest;
  std::vector<Object> artifacts;

  void fill(MemorySource& source) const {
    source.add(release.bytes);
    source.add(manifest.bytes);
    for (const auto& a : artifacts) source.add(a.bytes);
  }
};

inline Publication sample(std::string_view release, std::string_view manifest, int artifacts,
                          std::size_t artifact_bytes = 100) {
  Publication p{{std::string(release), "release of " + std::string(release)},
                {std::string(manifest), "manifest of " + std::string(manifest)},
                {}};
  for (int i = 0; i < artifacts; ++i) {
    std::string bytes(artifact_bytes, static_cast<char>('a' + i % 26));
    bytes += std::to_string(i);
    p.artifacts.push_back({"lib/a" + std::to_string(1000 + i) + ".bin", std::move(bytes)});
  }
  return p;
}

inline ns_packages::PublicationDescriptor library_descriptor(const Publication& p) {
  using Role = ns_packages::PublicationObjectRole;
  ns_packages::PublicationDescriptor d{std::string(ns_packages::kSubmissionProtocol),
                                       ns_packages::PublicationKind::Package,
                                       "pkg:acme/stats@1.0.0",
                                       sha256_digest("key"),
                                       sha256_digest(p.release.bytes),
                                       {}};
  d.objects.push_back({Role::Release,
                       {},
                       {},
                       p.release.path,
                       sha256_digest(p.release.bytes),
                       p.release.bytes.size()});
  d.objects.push_back({Role::Manifest,
                       {},
                       {},
                       p.manifest.path,
                       sha256_digest(p.manifest.bytes),
                       p.manifest.bytes.size()});
  for (std::size_t i = 0; i < p.artifacts.size(); ++i) {
    const auto& a = p.artifacts[i];
    d.objects.push_back({Role::Artifact, "a" + std::to_string(1000 + i),
                         ns_packages::PublicationEngine::Wasm, a.path, sha256_digest(a.bytes),
                         a.bytes.size()});
  }
  return d;
}

template <class D, class Role>
D generic_descriptor(const Publication& p, std::string protocol, std::string coordinate,
                     std::string key_id) {
  D d;
  d.protocol = std::move(protocol);
  d.coordinate = std::move(coordinate);
  d.publisher_key_id = std::move(key_id);
  d.release_digest = sha256_digest(p.release.bytes);
  auto add = [&](Role role, const Object& o) {
    typename decltype(d.objects)::value_type object{};
    object.role = role;
    object.path = o.path;
    object.digest = sha256_digest(o.bytes);
    object.size = o.bytes.size();
    if constexpr (requires { object.media_type; }) {
      object.media_type = role == Role::Release    ? std::string(model::kReleaseMediaType)
                          : role == Role::Manifest ? std::string(model::kManifestMediaType)
                                                   : std::string(model::kArtifactMediaType);
    }
    d.objects.push_back(std::move(object));
  };
  add(Role::Release, p.release);
  add(Role::Manifest, p.manifest);
  for (const auto& a : p.artifacts) add(static_cast<Role>(2), a);
  return d;
}

}  // namespace vexo::registry_client::testing
