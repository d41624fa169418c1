#pragma once

// The receipt of an acquisition's add run: the package tool's standard output, a JSON object
// whose "package" names the package that the slot now holds.

#include <string>
#include <string_view>

#include "package_center/text_result.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::string_view kPackageIdentityText =
    "vexoctl package result omitted package identity";

// The package reference of an add run's standard output: a JSON object whose "package" is a
// string that can stand between double quotes in a USE statement. Output that is no JSON
// fails with "decode vexoctl package result: " and the reader's text, any other shape with
// kPackageIdentityText.
TextResult<std::string> decode_package_reference(std::string_view stdout_text);

}  // namespace vexo::desktop::package_center
