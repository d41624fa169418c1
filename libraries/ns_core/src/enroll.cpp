/*
 * Builds an AnchorSet from a descriptor that vouches for itself through one of its own signing
 * keys. With a pin, the protocol is checked first, then the signer's fingerprint, then the
 * signature, and only then are all listed keys anchored. A failure at any step returns an error
 * and no set.
 */
#include "vexo/ns_core/enroll.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vexo::ns {
namespace {

// Takes the first entry whose id matches the signature. The pointer refers into the descriptor,
// which must outlive it.
std::expected<const SigningKeyEntry*, NsError> find_signer(const Descriptor& descriptor) {
  const auto& keys = descriptor.signing_keys;
  auto signer = std::find_if(keys.begin(), keys.end(), [&](const SigningKeyEntry& key) {
    return key.key_id == descriptor.signature.key_id;
  });
  if (signer == keys.end()) {
    return std::unexpected(NsError::unanchored_key(descriptor.signature.key_id));
  }
  return &*signer;
}

}  // namespace

std::expected<AnchorSet, NsError> collect_anchors(const std::vector<SigningKeyEntry>& keys) {
  AnchorSet set;
  for (const auto& key : keys) {
    auto anchor = Anchor::from_wire(key.key_id, key.alg, key.public_key);
    // One bad key fails the whole list; it is not skipped.
    if (!anchor) return std::unexpected(anchor.error());
    // For a repeated id the last entry wins, whereas find_signer takes the first.
    set.insert(std::move(*anchor));
  }
  if (set.empty()) {
    return std::unexpected(NsError::unanchored_key("descriptor listed no signing keys"));
  }
  return set;
}

std::expected<AnchorSet, NsError> verify_descriptor_and_collect(const Descriptor& descriptor) {
  auto signer = find_signer(descriptor);
  if (!signer) return std::unexpected(signer.error());
  auto anchor = Anchor::from_wire((*signer)->key_id, (*signer)->alg, (*signer)->public_key);
  if (!anchor) return std::unexpected(anchor.error());
  // The signature is checked against the signer alone, so a repeated id later in the list cannot
  // replace the key being tested.
  AnchorSet only_signer;
  only_signer.insert(std::move(*anchor));
  auto bytes = descriptor.signing_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const auto& signature = descriptor.signature;
  if (auto verified =
          only_signer.verify(signature.key_id, kDescriptorDomain, *bytes, signature.value);
      !verified) {
    return std::unexpected(verified.error());
  }
  return collect_anchors(descriptor.signing_keys);
}

std::expected<AnchorSet, NsError> trust_descriptor_via_pin(const Descriptor& descriptor,
                                                           std::string_view pin) {
  if (descriptor.protocol != kTrustedProtocol) {
    return std::unexpected(NsError::protocol(descriptor.protocol));
  }
  auto signer = find_signer(descriptor);
  if (!signer) return std::unexpected(signer.error());
  auto fingerprint = wire_key_fingerprint((*signer)->public_key);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // A valid signature shows only that the descriptor agrees with its own key; this comparison ties
  // that key to the pin.
  if (*fingerprint != pin) {
    return std::unexpected(NsError::unanchored_key(fmt::format(
        "descriptor signer fingerprint {} does not match pinned {}", *fingerprint, pin)));
  }
  return verify_descriptor_and_collect(descriptor);
}

}  // namespace vexo::ns
