#pragma once

// The selected registry's catalog: one page of "/api/search" fetched over HTTPS and checked for
// its shape before the front end sees it (the catalog is not signed; what is installed from it
// is verified on its own), and publisher links opened in the user's browser.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/setup/registry.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::setup {

inline constexpr std::size_t kCatalogMaxBytes = 2'097'152;
inline constexpr std::size_t kCatalogMaxEntries = 100;
inline constexpr std::size_t kCatalogTextMaxBytes = 8192;
inline constexpr std::size_t kCatalogCursorMaxBytes = 4096;
inline constexpr std::size_t kCatalogQueryMaxBytes = 200;
inline constexpr std::size_t kPublisherLinkMaxBytes = 4096;
inline constexpr std::chrono::milliseconds kCatalogTimeout{15'000};

inline constexpr std::string_view kInvalidSearchText = "Invalid catalog search.";
inline constexpr std::string_view kCatalogUnreachableText =
    "Couldn't reach the registry. Check your connection and try again.";
inline constexpr std::string_view kCatalogUnavailableText =
    "This registry's catalog is unavailable. Try again or choose another registry.";
inline constexpr std::string_view kCatalogOversizedText =
    "The registry returned an oversized catalog.";
inline constexpr std::string_view kCatalogInterruptedText = "The catalog download was interrupted.";
inline constexpr std::string_view kCatalogUnreadableText =
    "The registry returned an unreadable catalog.";
inline constexpr std::string_view kNoCatalogText =
    "This registry doesn't provide a searchable catalog.";
inline constexpr std::string_view kInvalidPageText =
    "The registry returned an invalid catalog page.";
inline constexpr std::string_view kInvalidEntryText =
    "The registry returned an invalid catalog entry.";
inline constexpr std::string_view kInvalidLinkText = "Invalid publisher link.";
inline constexpr std::string_view kLinkRulesText =
    "Publisher links must use HTTPS without account credentials.";
inline constexpr std::string_view kOpenerFailedText =
    "Couldn't open your browser. Copy the link and open it in your browser.";

struct CatalogSearch {
  std::string kind;
  std::string query;
  std::optional<std::string> cursor;
  std::optional<SetupRegistry> expected_registry;
};

// How the search reaches the registry: the trust store (none: the system's) and the limit.
struct CatalogOptions {
  std::optional<std::string> ca_file;
  std::chrono::milliseconds timeout = kCatalogTimeout;
};

// The page's shape for the requested kind: the first failure's text.
std::expected<void, std::string> validate_catalog(const json::Value& page, std::string_view kind);

// The URL of the request: "<origin without trailing "/">/api/search?kind=..&q=..[&cursor=..]".
std::expected<std::string, std::string> catalog_url(const SetupRegistry& registry,
                                                    const CatalogSearch& search);

// Checks, the selected registry, the GET and the page. Blocks.
std::expected<json::Value, std::string> fetch_setup_catalog(const std::filesystem::path& app_data,
                                                            const CatalogSearch& search,
                                                            const CatalogOptions& options);
asio::awaitable<std::expected<json::Value, std::string>> search_setup_catalog(
    asio::any_io_executor pool, std::filesystem::path app_data, CatalogSearch search,
    CatalogOptions options);

// The link, checked, handed to `opener` as its one argument (no shell); waits for it on `pool`.
asio::awaitable<std::expected<void, std::string>> open_setup_publisher_link(
    asio::any_io_executor pool, std::string url, std::filesystem::path opener);

}  // namespace vexo::desktop::package_center::setup
