#include "package_center/setup/catalog.hpp"

#include <algorithm>
#include <array>

#include "shell/runtime.hpp"
#include "vexo/foundation/http.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::desktop::package_center::setup {

namespace {

constexpr std::array<std::string_view, 4> kCatalogKinds = {"model", "package", "template",
                                                           "domain_pack"};
constexpr std::array<std::string_view, 7> kRequiredEntryTexts = {
    "id", "publisher", "slug", "displayName", "summary", "latestVersion", "reviewStatus"};
constexpr std::array<std::string_view, 3> kOptionalEntryTexts = {"digest", "releaseStage",
                                                                 "betaLimitation"};

bool bounded_text(const json::Value* value, std::size_t max_bytes) {
  return value && value->is_string() && value->as_string().size() <= max_bytes;
}

// Absent, null, or a text of at most `max_bytes`.
bool optional_bounded_text(const json::Value* value, std::size_t max_bytes) {
  return !value || value->is_null() || bounded_text(value, max_bytes);
}

bool valid_entry(const json::Value& entry, std::string_view kind) {
  if (!entry.is_object()) return false;
  const json::Value* entry_kind = entry.find("kind");
  if (!entry_kind || !entry_kind->is_string() || entry_kind->as_string() != kind) return false;
  for (auto key : kRequiredEntryTexts) {
    if (!bounded_text(entry.find(key), kCatalogTextMaxBytes)) return false;
  }
  for (auto key : kOptionalEntryTexts) {
    if (!optional_bounded_text(entry.find(key), kCatalogTextMaxBytes)) return false;
  }
  return true;
}

bool valid_search(const CatalogSearch& search) {
  return std::ranges::find(kCatalogKinds, search.kind) != kCatalogKinds.end() &&
         search.query.size() <= kCatalogQueryMaxBytes &&
         (!search.cursor || search.cursor->size() <= kCatalogCursorMaxBytes);
}

bool is_error_status(std::uint16_t status) {
  return status >= 400 && status <= 599;
}

}  // namespace

std::expected<void, std::string> validate_catalog(const json::Value& page, std::string_view kind) {
  const json::Value* entries = page.find("entries");
  if (!entries || !entries->is_array()) return std::unexpected(std::string(kNoCatalogText));
  const json::Value* source = page.find("source");
  if (entries->as_array().size() > kCatalogMaxEntries || !source || !source->is_string() ||
      !optional_bounded_text(page.find("nextCursor"), kCatalogCursorMaxBytes)) {
    return std::unexpected(std::string(kInvalidPageText));
  }
  for (const auto& entry : entries->as_array()) {
    if (!valid_entry(entry, kind)) return std::unexpected(std::string(kInvalidEntryText));
  }
  return {};
}

std::expected<std::string, std::string> catalog_url(const SetupRegistry& registry,
                                                    const CatalogSearch& search) {
  std::string base(origin_without_trailing_slashes(registry.origin));
  base += "/api/search";
  auto url = parse_url(base);
  if (!url) return std::unexpected(std::move(url.error()));
  std::string query = "kind=" + form_urlencode(search.kind);
  query += "&q=" + form_urlencode(trim_unicode_whitespace(search.query));
  if (search.cursor) query += "&cursor=" + form_urlencode(*search.cursor);
  url->query = std::move(query);
  return url->href();
}

std::expected<json::Value, std::string> fetch_setup_catalog(const std::filesystem::path& app_data,
                                                            const CatalogSearch& search,
                                                            const CatalogOptions& options) {
  if (!valid_search(search)) return std::unexpected(std::string(kInvalidSearchText));
  auto selected = read_registry(app_data);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (search.expected_registry) {
    if (auto same = ensure_selected_registry(*selected, *search.expected_registry); !same) {
      return std::unexpected(std::move(same.error()));
    }
  }
  auto url = catalog_url(*selected, search);
  if (!url) return std::unexpected(std::move(url.error()));

  http::Options client;
  client.timeout = options.timeout;
  client.connect_timeout = options.timeout;
  client.follow_redirects = false;
  client.ca_file = options.ca_file;
  // The cap stops the transfer at the first byte past it, so no more than the cap is held.
  client.max_body_bytes = kCatalogMaxBytes;
  client.accept_head = [](std::uint16_t status, const std::vector<std::string>&) {
    return !is_error_status(status);
  };
  http::Request request;
  request.url = std::move(*url);
  auto answer = http::perform(request, client);
  if (!answer) return std::unexpected(std::string(kCatalogUnreachableText));
  if (is_error_status(answer->status)) return std::unexpected(std::string(kCatalogUnavailableText));
  if (answer->body_over_cap) return std::unexpected(std::string(kCatalogOversizedText));
  if (answer->body_failure) return std::unexpected(std::string(kCatalogInterruptedText));
  auto page = json::parse(answer->body);
  if (!page) return std::unexpected(std::string(kCatalogUnreadableText));
  if (auto valid = validate_catalog(*page, search.kind); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::move(*page);
}

asio::awaitable<std::expected<json::Value, std::string>> search_setup_catalog(
    asio::any_io_executor pool, std::filesystem::path app_data, CatalogSearch search,
    CatalogOptions options) {
  auto fetching = shell::run_blocking(
      pool,
      [app_data = std::move(app_data), search = std::move(search), options = std::move(options)] {
        return fetch_setup_catalog(app_data, search, options);
      });
  co_return co_await std::move(fetching);
}

asio::awaitable<std::expected<void, std::string>> open_setup_publisher_link(
    asio::any_io_executor pool, std::string url, std::filesystem::path opener) {
  auto parsed = parse_url(url);
  if (!parsed) co_return std::unexpected(std::string(kInvalidLinkText));
  std::string link = parsed->href();
  if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() ||
      link.size() > kPublisherLinkMaxBytes) {
    co_return std::unexpected(std::string(kLinkRulesText));
  }
  auto opening = shell::run_blocking(
      pool,
      [link = std::move(link), opener = std::move(opener)]() -> std::expected<void, std::string> {
        Command command(opener.string());
        command.arg(link);
        command.stdout_mode = Stdio::Null;
        command.stderr_mode = Stdio::Null;
        auto child = spawn(command);
        if (!child) return std::unexpected(std::string(kOpenerFailedText));
        auto status = child->wait();
        if (!status || !status->success()) return std::unexpected(std::string(kOpenerFailedText));
        return {};
      });
  co_return co_await std::move(opening);
}

}  // namespace vexo::desktop::package_center::setup
