/*
 * Turns a publisher token file on disk into a grant that later operations redeem by handle, so the
 * grant table holds no token. Granting parses the origin, reads the file once and stores its
 * canonical path, byte digest and parsed origin. Redeeming looks the grant up by handle and
 * origin, reads the file again and hands out the token if the digest still matches. Both go
 * through credential(), so the same location, size and text checks apply each time.
 */
#include "package_center/publication/remote.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <system_error>

#include "package_center/publication/enrollment.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/secrets.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::publication::remote {
namespace fs = std::filesystem;

namespace {

std::uint64_t unix_nanoseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

TextResult<registry_client::RegistryEndpoint> endpoint(std::string_view origin) {
  auto parsed = registry_client::RegistryEndpoint::parse(trim_unicode_whitespace(origin));
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  return std::move(*parsed);
}

std::string_view origin_without_slash(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

TextResult<CredentialFile> credential(const fs::path& path) {
  if (!path.has_parent_path()) return failure(kCredentialLocationText);
  if (auto parent = reject_symlinked_package_parent(path.parent_path(), kCredentialDirectoryLabel);
      !parent) {
    return std::unexpected(std::move(parent.error()));
  }
  auto bytes = bounded_file(path, kCredentialFileMaxBytes);
  if (!bytes) return failure(kCredentialFileText);
  // `text` below is a view into this buffer, so nothing may hold on to it past the return.
  const WipeOnExit wipe(*bytes);
  // Taken before the line ends are trimmed, so adding a final newline to the file already counts
  // as a change.
  std::string digest = sha256_digest(ByteView(*bytes));
  std::string_view text = as_text(*bytes);
  if (!is_valid_utf8(text)) return failure(kCredentialNotTextText);
  while (text.ends_with('\r') || text.ends_with('\n')) text.remove_suffix(1);
  auto token = registry_client::PublisherToken::make(text);
  if (!token) return failure(kCredentialNotTokenText);
  return CredentialFile{.token = std::move(*token), .digest = std::move(digest)};
}

TextResult<Credential> grant_credential(PackageCenterState& state, std::string_view origin,
                                        const fs::path& path) {
  auto parsed = endpoint(origin);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto file = credential(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::error_code error;
  // The canonical form keeps a grant made from a relative path independent of the working
  // directory at redemption.
  const fs::path canonical = fs::canonical(path, error);
  if (error) return failure(kCredentialUnavailableText);
  return state.registry_credentials().insert(
      Grant{.path = canonical, .digest = std::move(file->digest), .origin = parsed->origin()},
      [&state] {
        // Job number 7 gives a handle like "publisher-1700000000000000000-7"; the number tells
        // apart handles made at the same clock reading.
        return fmt::format("{}{}-{}", kHandlePrefix, unix_nanoseconds(), state.take_job_number());
      });
}

TextResult<registry_client::PublisherToken> authorized_token(PackageCenterState& state,
                                                             std::string_view handle,
                                                             std::string_view origin) {
  auto grant = state.registry_credentials().find(handle, origin);
  if (!grant) return std::unexpected(std::move(grant.error()));
  auto file = credential(grant->path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->digest != grant->digest) return failure(kCredentialChangedText);
  return std::move(file->token);
}

}  // namespace vexo::desktop::package_center::publication::remote
