/*
 * Compares the embedded set with the page sources on disk, so the source tree must be present when
 * the tests run. Other cases check icon links, a truncated stream and empty hash lists.
 */
#include "vexo/frontend/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "vexo/test_support/build_paths.hpp"

namespace vexo::frontend {
namespace {

TEST(EmbeddedAssets, EveryPageFileIsEmbeddedAndDecompressesToItsBytes) {
  const auto& set = embedded_asset_set();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator((vexo::test_support::source_root() / "frontend/pages"))) {
    if (!entry.is_regular_file()) continue;
    ++files;
    auto path =
        "/" + std::filesystem::relative(entry.path(), (vexo::test_support::source_root() / "frontend/pages")).generic_string();
    const Asset* asset = set.find(path);
    // A fatal assertion, because the pointer is dereferenced below.
    ASSERT_NE(asset, nullptr) << path;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(decompress(*asset), bytes.str()) << path;
  }
  // Beside the pages, the one asset the build writes: the command form's argument skeletons.
  EXPECT_EQ(set.assets.size(), files + 1);
  const Asset* skeletons = set.find("/command-arguments.json");
  ASSERT_NE(skeletons, nullptr);
  EXPECT_EQ(skeletons->mime_type, "application/json");
  EXPECT_TRUE(decompress(*skeletons));
  EXPECT_EQ(set.find("/missing.html"), nullptr);
  ASSERT_NE(set.find("/index.html"), nullptr);
  EXPECT_EQ(set.find("/index.html")->mime_type, "text/html");
}

// A browser asks for /favicon.ico on every load of a page that names no icon, and the headless
// bridge refuses any request without the run's secret: every page names its own.
TEST(EmbeddedAssets, EveryPageNamesItsIconSoThatALoadAsksForNothingRefused) {
  const auto& set = embedded_asset_set();
  std::vector<std::pair<std::string, std::string>> pages;
  for (const auto& asset : set.assets) {
    if (asset.mime_type == "text/html") {
      // A page that fails to decompress becomes empty text, which holds no icon link, so it fails
      // the check below under its own path.
      pages.emplace_back(asset.path, decompress(asset).value_or(""));
    }
  }
  // This page lies outside frontend/pages, so it is read from disk and joins the same check.
  const auto join = vexo::test_support::source_root() / "frontend/browser-join/index.html";
  std::ifstream in(join, std::ios::binary);
  ASSERT_TRUE(in) << join;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  pages.emplace_back(join.string(), bytes.str());
  for (const auto& [path, html] : pages) {
    // Only text before the closing head tag counts; without that tag, find gives npos and substr
    // keeps the whole page.
    auto head = html.substr(0, html.find("</head>"));
    EXPECT_TRUE(head.contains(R"(<link rel="icon" )")) << path;
  }
}

TEST(EmbeddedAssets, DamagedBytesDoNotDecompress) {
  // The copy shares the embedded bytes, so the cut is made in a separate vector, which must
  // outlive the decompress call. The size stays unchanged; half a stream leaves the decoder short
  // of input, hence nullopt.
  Asset asset = *embedded_asset_set().find("/index.html");
  std::vector<unsigned char> damaged(asset.compressed.begin(), asset.compressed.end());
  damaged.resize(damaged.size() / 2);
  asset.compressed = damaged;
  EXPECT_FALSE(decompress(asset));
}

TEST(EmbeddedAssets, PagesWithoutInlineScriptsHaveNoOwnHashes) {
  // The result starts with the global hashes, so an empty one shows that the global list is empty
  // too.
  EXPECT_TRUE(embedded_asset_set().csp_hashes("/index.html").empty());
  EXPECT_TRUE(embedded_asset_set().csp_hashes("/deck-audience.html").empty());
}

}  // namespace
}  // namespace vexo::frontend
