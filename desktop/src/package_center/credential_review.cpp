/*
 * Turns stored credential profiles into the flat list that views show, and turns a submitted list
 * back into a map keyed by capability, stopping at the first decision that breaks a rule.
 */
#include "package_center/credential_review.hpp"

#include <fmt/format.h>

namespace vexo::desktop::package_center {

std::vector<PackageCenterRuntimeCredential> public_runtime_credentials(
    const PackageCenterRuntimeIntentFile& intent) {
  std::vector<PackageCenterRuntimeCredential> out;
  out.reserve(intent.credentials.size());
  for (const auto& [capability, p] : intent.credentials) {
    out.push_back({capability, p.reviewed, p.scheme, p.variable, p.header});
  }
  return out;
}

TextResult<RuntimeCredentialProfiles> runtime_credentials_from_request(
    const std::vector<PackageCenterRuntimeCredential>& decisions,
    const std::set<std::string>& network_capabilities) {
  // Equal counts, membership and no repeats together prove one decision per capability. For {a,
  // b}, the list [a, a] passes here, but its second entry fails at emplace. Two empty inputs give
  // an empty map.
  if (decisions.size() != network_capabilities.size()) {
    return std::unexpected(
        std::string("runtime intent must explicitly review every current network capability"));
  }
  RuntimeCredentialProfiles profiles;
  for (const auto& decision : decisions) {
    if (!decision.reviewed) {
      return std::unexpected(
          std::string("saving runtime intent requires an explicit decision for every host"));
    }
    if (!network_capabilities.contains(decision.capability)) {
      return std::unexpected(fmt::format(
          "runtime capability `{}` is not requested by an installed package", decision.capability));
    }
    // The literal true stands for reviewed, which was tested above.
    PackageCenterRuntimeCredentialProfile profile{true, decision.scheme, decision.variable,
                                                  decision.header};
    if (auto ok = validate_runtime_credential_profile(decision.capability, profile); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Validation must come before this line, since the profile is moved away here.
    if (!profiles.emplace(decision.capability, std::move(profile)).second) {
      return std::unexpected(
          fmt::format("runtime capability `{}` is repeated", decision.capability));
    }
  }
  return profiles;
}

}  // namespace vexo::desktop::package_center
