#pragma once

// The front end embedded into the desktop binary: every file of frontend/pages, stored
// brotli-compressed under its path, and the content-security hashes of inline scripts.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::frontend {

struct Asset {
  std::string_view path;       // "/index.html"
  std::string_view mime_type;  // "text/html"
  std::span<const unsigned char> compressed;
  std::size_t size = 0;  // bytes after decompression
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;  // "'sha256-...'"
};

struct AssetSet {
  std::span<const Asset> assets;  // ordered by path bytes
  std::span<const std::string_view> global_csp_hashes;
  std::span<const PageHashes> page_hashes;  // ordered by page path bytes

  const Asset* find(std::string_view path) const;
  // The global hashes followed by the page's own.
  std::vector<std::string_view> csp_hashes(std::string_view page) const;
};

const AssetSet& embedded_asset_set();

// The asset's original bytes; nullopt if the stored bytes do not decompress to its size.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace vexo::frontend
