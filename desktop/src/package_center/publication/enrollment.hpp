#pragma once

// Saved publisher enrollments: the private storage root under the application data directory
// and the identity that names each enrollment's directory.

#include <string>
#include <string_view>

namespace vexo::desktop::package_center::publication::enrollment {

inline constexpr std::string_view kRootDirName = "code-publisher-enrollments";
inline constexpr std::string_view kIdentityDomain = "vexo:desktop:publisher-enrollment:v1";
inline constexpr std::string_view kStorageLabel = "publisher enrollment storage";
inline constexpr std::string_view kSyncStorageText =
    "Could not synchronize publisher enrollment storage.";

// 64 lowercase hex digits over the domain, the origin without trailing "/" and the request
// digest, each separated by one zero byte.
std::string identity(std::string_view origin, std::string_view request_digest);

}  // namespace vexo::desktop::package_center::publication::enrollment
