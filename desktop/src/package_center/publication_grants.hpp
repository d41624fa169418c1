#pragma once

// What publication is granted in this process, held by the Package Center's state: the artifact
// folders and the signing key files chosen for preparation, each set up to the same limit, and
// the publisher credential files chosen for a Registry, in a table of their own. Only plain types
// live here; the rules that grant and use them are publication's (publication/), which the
// Package Center's core does not include.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "package_center/text_result.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::size_t kMaxPublicationGrants = 128;
inline constexpr std::string_view kTooManyGrantsText =
    "Too many publication inputs are open. Restart Vexo before choosing more.";

inline constexpr std::size_t kMaxCredentialGrants = 128;
inline constexpr std::string_view kTooManyCredentialsText =
    "Too many publisher credentials selected. Restart Vexo to clear this session's grants.";
inline constexpr std::string_view kCredentialFilenameText = "Invalid credential filename.";
inline constexpr std::string_view kNoCredentialText =
    "Choose a publisher credential for this Registry before continuing.";
inline constexpr std::string_view kOtherDestinationText =
    "The selected credential belongs to a different Registry destination. Choose it again for "
    "this destination.";

// A granted credential as the front end sees it.
struct PublisherCredential {
  std::string handle;
  std::string label;
  std::string registry_origin;

  bool operator==(const PublisherCredential&) const = default;
};

struct PublisherCredentialGrant {
  std::filesystem::path path;  // canonical
  std::string digest;
  std::string origin;  // normalised
};

// The grant table of the process: it only grows, up to 128 grants.
class PublisherCredentials {
 public:
  // Counts, names (under the table's lock, from `next_handle`) and inserts the grant.
  TextResult<PublisherCredential> insert(PublisherCredentialGrant grant,
                                         const std::function<std::string()>& next_handle);
  // A copy of the grant under `handle`, checked against `origin`.
  TextResult<PublisherCredentialGrant> find(std::string_view handle, std::string_view origin) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PublisherCredentialGrant, std::less<>> grants_;
};

}  // namespace vexo::desktop::package_center
