#pragma once

// A small signed model: the golden manifest cut to its first variant, whose embedded files
// get real bytes, and the RFC 8032 section 7.1 test key that signs it.

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fixtures.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/model_core/release.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::model::testing {

// RFC 8032 section 7.1, TEST 1.
inline constexpr std::string_view kRfc8032Seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kRfc8032PublicKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline ed25519::PrivateKey rfc8032_key() {
  return std::move(*ed25519::PrivateKey::from_seed(*hex_decode(kRfc8032Seed)));
}

inline ed25519::PrivateKey seeded_key(unsigned char fill) {
  std::array<std::byte, 32> seed{};
  seed.fill(std::byte{fill});
  return std::move(*ed25519::PrivateKey::from_seed(seed));
}

// The key id: the canonical digest of the raw 32-byte public key.
inline std::string key_id_of(const ed25519::PrivateKey& key) {
  return vexo::sha256_digest(ByteView(key.public_key().bytes()));
}

inline std::string content_of(std::string_view path) {
  return "bytes of " + std::string(path);
}

inline ModelManifest small_manifest() {
  auto manifest = golden();
  manifest.variants.resize(1);
  for (auto& file : manifest.variants[0].supporting_files) {
    const auto content = content_of(file.path);
    file.digest = sha256_digest(content);
    file.size = content.size();
  }
  return manifest;
}

inline ModelGraph graph_of(const ModelManifest& manifest) {
  ModelGraph graph;
  for (const auto& [path, file] : manifest.embedded_files()) {
    graph.emplace(path, share_bytes(to_bytes(content_of(path))));
  }
  return graph;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The manifest and every embedded file under `directory`.
inline void write_model(const std::filesystem::path& directory, const ModelManifest& manifest) {
  write_file(directory / kManifestFileName, manifest.serialize());
  for (const auto& [path, file] : manifest.embedded_files()) {
    write_file(directory / path, content_of(path));
  }
}

inline std::string error_text(const ModelError& error) {
  return error.text();
}

}  // namespace vexo::model::testing
