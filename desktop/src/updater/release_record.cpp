/*
 * Turns the update endpoint's answer into the release this installation may take, or into none.
 * read_release() parses the body into a ReleaseRecord and hands it to release_from(), which judges
 * the version first, then the date, the platform's artifact, its address and its signature. The
 * first rule that fails ends the reading with its own error text.
 */
#include "updater/release_record.hpp"

#include <fmt/format.h>

#include <utility>

namespace vexo::desktop::updater {

std::optional<Url> https_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->scheme != "https" || !url->has_host()) return std::nullopt;
  return std::move(*url);
}

std::expected<std::optional<Release>, std::string> release_from(
    const ReleaseRecord& record, const SemanticVersion& current_version,
    std::string_view platform) {
  auto version = SemanticVersion::parse(record.version);
  if (!version) {
    return std::unexpected(
        fmt::format("the release record's version `{}` is not a semantic version", record.version));
  }
  // An equal or older version ends here as no update, before the rest is judged: with 1.4.0
  // running, a 1.4.0 record that lacks this platform gives none, not an error.
  if (compare_precedence(*version, current_version) <= 0) return std::nullopt;
  if (record.date.size() > kMaxReleaseDateBytes) {
    return std::unexpected(std::string("the release record's date is too long"));
  }
  auto artifact = record.platforms.find(std::string(platform));
  if (artifact == record.platforms.end()) {
    return std::unexpected(fmt::format("the release has no artifact for {}", platform));
  }
  auto url = https_url(artifact->second.url);
  if (!url) return std::unexpected(std::string("the release's artifact address is not HTTPS"));
  auto signature = decode_signature(artifact->second.signature);
  if (!signature) {
    return std::unexpected(
        fmt::format("the release's signature is unusable: {}", signature.error()));
  }
  return Release{*version, record.notes, record.date, url->href(), std::move(*signature)};
}

std::expected<std::optional<Release>, std::string> read_release(
    std::string_view body, const SemanticVersion& current_version, std::string_view platform) {
  auto record = json::read_document<ReleaseRecord>(body);
  if (!record) {
    return std::unexpected(
        fmt::format("the release record is not valid: {}", record.error().text()));
  }
  return release_from(*record, current_version, platform);
}

}  // namespace vexo::desktop::updater
