/*
 * Looks up embedded files and page hashes by binary search in the sorted spans of an AssetSet, and
 * decompresses a stored file in one call.
 */
#include "vexo/frontend/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace vexo::frontend {

const Asset* AssetSet::find(std::string_view path) const {
  auto it =
      std::lower_bound(assets.begin(), assets.end(), path,
                       [](const Asset& asset, std::string_view key) { return asset.path < key; });
  // The search stops at the first path not below the key: with "/a" and "/c" stored, "/b" lands on
  // "/c", and the equality test turns that into null.
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

std::vector<std::string_view> AssetSet::csp_hashes(std::string_view page) const {
  std::vector<std::string_view> out(global_csp_hashes.begin(), global_csp_hashes.end());
  auto it = std::lower_bound(
      page_hashes.begin(), page_hashes.end(), page,
      [](const PageHashes& entry, std::string_view key) { return entry.page < key; });
  if (it != page_hashes.end() && it->page == page)
    out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // The call replaces the capacity in decoded with the count written, so a valid but shorter
  // stream is caught by the count alone.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

}  // namespace vexo::frontend
