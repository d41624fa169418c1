#pragma once

// What the package tool prints when it has installed a registry artifact as source: a JSON
// object that must name the reviewed release and destination, the release's and manifest's
// digests, the publisher's key and a positive count of what was written. The kind of an exact
// release coordinate lives here too, since the count's member and the object digest depend on
// it.

#include <cstddef>
#include <string>
#include <string_view>

#include "package_center/text_result.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::setup::artifacts {

inline constexpr std::size_t kCoordinateMaxBytes = 300;
inline constexpr std::string_view kTemplateKind = "template";
inline constexpr std::string_view kSolutionKind = "domain-pack";

inline constexpr std::string_view kExactReleaseText =
    "Choose an exact Template or Solution release.";
inline constexpr std::string_view kCanonicalCoordinateText =
    "Choose a canonical exact artifact coordinate.";
inline constexpr std::string_view kUnreadableReceiptText =
    "The installer returned an unreadable receipt. Inspect the destination before retrying.";
inline constexpr std::string_view kReceiptMismatchText =
    "The installer's receipt does not match the reviewed artifact and destination. Inspect the "
    "destination before retrying.";

// "template" or "domain-pack" for a canonical exact coordinate of either kind.
TextResult<std::string> kind(std::string_view coordinate);

// A "sha256:" digest of 64 lower-case hexadecimal digits.
bool valid_digest(const json::Value& value);

// Whether `receipt` names this release and destination with every member its kind needs, else
// kReceiptMismatchText (or the coordinate's own refusal).
TextResult<void> validate_receipt_identity(std::string_view coordinate,
                                           std::string_view destination,
                                           const json::Value& receipt);

// The receipt of an installation's standard output: kUnreadableReceiptText when the output,
// without surrounding white space, is not one JSON value, else as validate_receipt_identity
// decides.
TextResult<json::Value> decode_receipt(std::string_view coordinate, std::string_view destination,
                                       std::string_view stdout_text);

}  // namespace vexo::desktop::package_center::setup::artifacts
