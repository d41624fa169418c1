/*
 * Carries an update from the configured endpoint to the installation directory in steps the caller
 * runs in order. settings_from_configuration() checks the written entry, and Updater::create()
 * decodes the key that later judges the download. check() yields a Release, download() streams its
 * artifact to disk while hashing it and returns the file's owner once the signature holds, and
 * install() unpacks that file and swaps it in. The Updater keeps no state between the steps: the
 * Release and the DownloadedArtifact pass through the caller.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <utility>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/http.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::desktop::updater {
namespace fs = std::filesystem;

namespace {

// The configuration's entry as it is written (members in key order).
struct PluginEntry {
  std::vector<std::string> endpoints;
  std::string pubkey;
  json::Value windows;
};

// Progress is reported each time this much more has arrived (or a hundredth of the whole).
constexpr std::uint64_t kProgressStepBytes = 64 * 1024;

// The length counts only when there is exactly one such header and its whole text is a decimal
// number that fits 64 bits. Anything else, such as "12 bytes" or a repeated header, is an unknown
// length, not an error.
std::optional<std::uint64_t> content_length(const std::vector<std::string>& header_lines) {
  auto values = http::header_values(header_lines, "Content-Length");
  if (values.size() != 1) return std::nullopt;
  std::uint64_t length = 0;
  const auto& text = values.front();
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

http::Options client_options(const UpdaterSettings& settings, std::chrono::milliseconds timeout,
                             std::uint64_t cap) {
  http::Options options;
  options.connect_timeout = settings.connect_timeout;
  options.timeout = timeout;
  options.max_body_bytes = static_cast<std::size_t>(cap);
  // A redirect is not followed, so an answer comes from the HTTPS address that was checked; a 3xx
  // then fails the callers' status tests.
  options.follow_redirects = false;
  options.ca_file = settings.ca_file;
  return options;
}

// A directory that only this user can enter, for one download.
std::expected<fs::path, std::string> private_directory() {
  std::error_code error;
  auto base = fs::temp_directory_path(error);
  if (error) return std::unexpected(fmt::format("no temporary directory: {}", error.message()));
  // mkdtemp() writes the chosen name over the X's, so the pattern must be a mutable string; it
  // creates the directory with mode 0700.
  auto pattern = (base / "vexo-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("no temporary directory: {}", os_error_text(errno)));
  }
  return fs::path(pattern);
}

}  // namespace
}  // namespace vexo::desktop::updater

template <>
struct vexo::json::Record<vexo::desktop::updater::PluginEntry> {
  using T = vexo::desktop::updater::PluginEntry;
  static constexpr std::string_view expectation = "struct UpdaterConfig";
  static constexpr auto fields =
      json::fields(json::required("endpoints", &T::endpoints), json::required("pubkey", &T::pubkey),
                   json::required("windows", &T::windows));
};

namespace vexo::desktop::updater {

std::expected<UpdaterSettings, std::string> settings_from_configuration(
    std::string_view plugin_json, SemanticVersion current_version, fs::path installation_dir,
    std::string executable_name) {
  auto entry = json::read_document<PluginEntry>(plugin_json);
  if (!entry) return std::unexpected(entry.error().text());
  if (entry->endpoints.size() != 1) {
    return std::unexpected(std::string("the updater needs exactly one endpoint"));
  }
  const auto& endpoint = entry->endpoints.front();
  auto url = https_url(endpoint);
  if (!url || url->port || url->query || url->path != kEndpointPath) {
    return std::unexpected(fmt::format(
        "the update endpoint must be an HTTPS URL with the path \"{}\" and no port or query",
        kEndpointPath));
  }
  if (entry->pubkey.size() != kPublicKeySettingLength) {
    return std::unexpected(
        fmt::format("the updater's public key must be {} characters", kPublicKeySettingLength));
  }
  // The key is decoded here just to refuse a bad setting early; Updater::create() decodes it again
  // and keeps the result.
  if (auto key = decode_public_key(entry->pubkey); !key) return std::unexpected(key.error());
  UpdaterSettings settings;
  settings.endpoint = endpoint;
  settings.pubkey = entry->pubkey;
  settings.current_version = std::move(current_version);
  settings.installation_dir = std::move(installation_dir);
  settings.executable_name = std::move(executable_name);
  return settings;
}

DownloadedArtifact::DownloadedArtifact(fs::path directory) : directory_(std::move(directory)) {}
// An empty path marks an object that owns nothing, as after a move. Removal errors are dropped
// because a destructor has nobody to report them to.
DownloadedArtifact::~DownloadedArtifact() {
  if (directory_.empty()) return;
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}
// std::exchange leaves the source's path empty for certain, which a plain move of a path does not
// promise; otherwise two objects could remove one directory.
DownloadedArtifact::DownloadedArtifact(DownloadedArtifact&& other) noexcept
    : directory_(std::exchange(other.directory_, {})) {}
DownloadedArtifact& DownloadedArtifact::operator=(DownloadedArtifact&& other) noexcept {
  if (this != &other) {
    // `gone` takes over the directory held so far and removes it at the end of this block.
    DownloadedArtifact gone(std::move(*this));
    directory_ = std::exchange(other.directory_, {});
  }
  return *this;
}

std::expected<Updater, std::string> Updater::create(UpdaterSettings settings) {
  if (!https_url(settings.endpoint)) {
    return std::unexpected(std::string("the update endpoint is not an HTTPS URL"));
  }
  auto key = decode_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  return Updater(std::move(settings), std::move(*key));
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  http::Request request;
  request.url = settings_.endpoint;
  request.headers = {{"Accept", "application/json"}};
  auto response = http::perform(
      request, client_options(settings_, settings_.record_timeout, kMaxReleaseRecordBytes));
  if (!response) {
    return std::unexpected(
        fmt::format("the update endpoint cannot be reached: {}", response.error().message));
  }
  if (response->status == 204) return std::nullopt;
  if (response->status != 200) {
    return std::unexpected(
        fmt::format("the update endpoint answered with status {}", response->status));
  }
  if (response->body_over_cap) {
    return std::unexpected(
        fmt::format("the release record is larger than {} bytes", kMaxReleaseRecordBytes));
  }
  // A body that broke off is refused before it is parsed, so the error names the transfer and not
  // the JSON.
  if (response->body_failure) {
    return std::unexpected(fmt::format("the release record was not received whole: {}",
                                       response->body_failure->message));
  }
  return read_release(response->body, settings_.current_version, settings_.platform);
}

std::expected<DownloadedArtifact, std::string> Updater::download(
    const Release& release, const ProgressCallback& progress) const {
  auto directory = private_directory();
  if (!directory) return std::unexpected(directory.error());
  // From here on the directory has an owner, so each early return below removes it along with
  // whatever was written.
  DownloadedArtifact artifact(*directory);
  files::Fd file(
      ::open(artifact.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    return std::unexpected(fmt::format("the update cannot be stored: {}", os_error_text(errno)));
  }

  Blake2b512 digest;
  DownloadProgress state;
  std::uint64_t reported = 0;
  int write_error = 0;
  bool declared_too_large = false;
  auto options =
      client_options(settings_, settings_.download_timeout, settings_.max_artifact_bytes);
  // Decides from the status and headers whether the body is wanted at all. `declared_too_large`
  // records why it was turned down, so that the size error can be told from a status error after
  // the call.
  options.accept_head = [&](std::uint16_t status, const std::vector<std::string>& lines) {
    if (status != 200) return false;
    state.total = content_length(lines);
    declared_too_large = state.total && *state.total > settings_.max_artifact_bytes;
    return !declared_too_large;
  };
  options.on_body = [&](std::string_view piece) {
    if (auto written = files::write_all(file, as_bytes(piece)); !written) {
      // An error without a number becomes EIO, since zero in `write_error` means that nothing
      // failed.
      write_error = written.error().error_number ? written.error().error_number : EIO;
      return false;
    }
    digest.update(piece);
    state.downloaded += piece.size();
    // The step is the larger of 64 KiB and a hundredth of the total: 1 MiB for a 100 MiB artifact,
    // 64 KiB for a 1 MiB one or an unknown total.
    auto step = std::max(kProgressStepBytes, state.total.value_or(0) / 100);
    if (progress && state.downloaded - reported >= step) {
      reported = state.downloaded;
      progress(state);
    }
    return true;
  };
  http::Request request;
  request.url = release.url;
  auto response = http::perform(request, options);
  if (!response) {
    return std::unexpected(
        fmt::format("the update cannot be downloaded: {}", response.error().message));
  }
  if (declared_too_large || response->body_over_cap) {
    return std::unexpected(
        fmt::format("the update is larger than {} bytes", settings_.max_artifact_bytes));
  }
  if (response->status != 200) {
    return std::unexpected(
        fmt::format("the update's address answered with status {}", response->status));
  }
  // Tested before the body failure, so that a transfer stopped by on_body over a full disk is
  // reported as a storage error, not as a broken download.
  if (write_error != 0) {
    return std::unexpected(
        fmt::format("the update cannot be stored: {}", os_error_text(write_error)));
  }
  if (response->body_failure) {
    return std::unexpected(
        fmt::format("the update download broke off: {}", response->body_failure->message));
  }
  if (state.total && *state.total != state.downloaded) {
    return std::unexpected(std::string("the update download broke off"));
  }
  // The digest has taken in the same pieces that were written, so the signature is checked without
  // reading the file again. No artifact leaves this method before this check passes.
  if (auto verified = verify(key_, release.signature, digest.finish()); !verified) {
    return std::unexpected(fmt::format("the update is refused: {}", verified.error()));
  }
  // Reports the remainder that fell short of a step. With 200,000 bytes arriving in 16 KiB pieces,
  // the reports are 65,536, 131,072, 196,608 and, after verification, 200,000.
  if (progress && reported != state.downloaded) progress(state);
  return artifact;
}

// Expects an artifact that download() returned, as the signature is not checked again here.
// Unpacking comes first, so a failure there returns before swap_in() is called.
std::expected<void, std::string> Updater::install(const DownloadedArtifact& artifact) const {
  auto staged = unpack_beside(artifact.file(), settings_.installation_dir,
                              settings_.executable_name, settings_.unpack_limits);
  if (!staged) return std::unexpected(staged.error());
  return swap_in(*staged, settings_.installation_dir);
}

}  // namespace vexo::desktop::updater
