#pragma once

// The receipt that the package tool prints when a setup installation succeeds: its standard
// output with surrounding white space removed, one JSON value of any shape, which the job's
// setup result keeps as it stands.

#include <string_view>

#include "package_center/text_result.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::setup {

inline constexpr std::string_view kUnreadableReceiptText =
    "The installer finished but its receipt couldn't be read. Check installed items before "
    "retrying.";

// The receipt of a finished installation's standard output, or kUnreadableReceiptText.
TextResult<json::Value> decode_install_receipt(std::string_view stdout_text);

}  // namespace vexo::desktop::package_center::setup
