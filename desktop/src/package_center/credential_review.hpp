#pragma once

// Runtime credential decisions as they travel between the front end and the back end: the
// list every workspace view shows, and the user's saved review turned into stored profiles.

#include <set>
#include <string>
#include <vector>

#include "package_center/runtime_intent.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

struct PackageCenterRuntimeCredential {
  std::string capability;
  bool reviewed = false;
  std::string scheme;
  std::optional<std::string> variable;
  std::optional<std::string> header;

  friend bool operator==(const PackageCenterRuntimeCredential&,
                         const PackageCenterRuntimeCredential&) = default;
};

// One record per active decision, in capability order; retired decisions are never shown.
std::vector<PackageCenterRuntimeCredential> public_runtime_credentials(
    const PackageCenterRuntimeIntentFile& intent);

// A reviewed profile for exactly each current network capability, or the first failure.
TextResult<RuntimeCredentialProfiles> runtime_credentials_from_request(
    const std::vector<PackageCenterRuntimeCredential>& decisions,
    const std::set<std::string>& network_capabilities);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterRuntimeCredential> {
  using C = desktop::package_center::PackageCenterRuntimeCredential;
  static constexpr std::string_view expectation = "struct PackageCenterRuntimeCredential";
  static constexpr auto fields =
      json::fields(required("capability", &C::capability), required("reviewed", &C::reviewed),
                   required("scheme", &C::scheme), optional("variable", &C::variable),
                   optional("header", &C::header));
};

}  // namespace vexo::json
