/*
 * Keeps credential grants in a map by handle under one mutex, so that insert's answer carries the
 * handle find later needs.
 */
#include "package_center/publication_grants.hpp"

#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;

TextResult<PublisherCredential> PublisherCredentials::insert(
    PublisherCredentialGrant grant, const std::function<std::string()>& next_handle) {
  std::lock_guard lock(mutex_);
  if (grants_.size() >= kMaxCredentialGrants) return failure(kTooManyCredentialsText);
  // Runs with the mutex held, so next_handle must not call back into this table.
  std::string handle = next_handle();
  // A path ending in a separator has an empty filename: "keys/" is refused, "keys/a.json" is
  // labelled "a.json".
  const fs::path name = grant.path.filename();
  if (name.empty() || name == "." || name == "..") return failure(kCredentialFilenameText);
  PublisherCredential answer{
      .handle = handle, .label = lossy_utf8(name.native()), .registry_origin = grant.origin};
  // Comes after the answer is built, since it moves from handle and grant.
  grants_.emplace(std::move(handle), std::move(grant));
  return answer;
}

TextResult<PublisherCredentialGrant> PublisherCredentials::find(std::string_view handle,
                                                                std::string_view origin) const {
  std::lock_guard lock(mutex_);
  const auto found = grants_.find(handle);
  if (found == grants_.end()) return failure(kNoCredentialText);
  // Exact string comparison, so callers must pass the normalised form.
  if (found->second.origin != origin) return failure(kOtherDestinationText);
  return found->second;
}

}  // namespace vexo::desktop::package_center
