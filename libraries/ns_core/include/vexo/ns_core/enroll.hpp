#pragma once

// Turning a descriptor into trust: its signature checked with its signer's key, that key
// matched against a pin, and every listed signing key collected as an anchor.

#include <expected>
#include <string_view>
#include <vector>

#include "vexo/ns_core/crypto.hpp"
#include "vexo/ns_core/wire.hpp"

namespace vexo::ns {

inline constexpr std::string_view kTrustedProtocol = "vexo-ns/1";

// Every listed key becomes an anchor, whatever its status; the last entry of a repeated key
// id wins. An empty list fails.
std::expected<AnchorSet, NsError> collect_anchors(const std::vector<SigningKeyEntry>& keys);

// Verifies the descriptor's signature with the first listed key of the signature's key id,
// then collects all listed keys.
std::expected<AnchorSet, NsError> verify_descriptor_and_collect(const Descriptor& descriptor);

// Checks the protocol and that the signer's fingerprint equals the pin (byte for byte, before
// the signature is verified), then verifies and collects.
std::expected<AnchorSet, NsError> trust_descriptor_via_pin(const Descriptor& descriptor,
                                                           std::string_view pin);

}  // namespace vexo::ns
