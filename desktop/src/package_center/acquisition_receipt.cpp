/*
 * Turns the package tool's standard output into a package reference: the trimmed text is parsed as
 * JSON, and a "package" string that would need escaping between double quotes is refused.
 */
#include "package_center/acquisition_receipt.hpp"

#include <fmt/format.h>

#include "vexo/foundation/json.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {
namespace {

// Bytes are read as unsigned, so UTF-8 text passes; as a signed char, 0xC3 would be negative and
// count as below 0x20.
bool quotable(std::string_view reference) {
  for (unsigned char c : reference) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

TextResult<std::string> decode_package_reference(std::string_view stdout_text) {
  auto receipt = json::parse(trim_unicode_whitespace(stdout_text));
  if (!receipt)
    return failure(fmt::format("decode vexoctl package result: {}", receipt.error().text()));
  const json::Value* package = receipt->is_object() ? receipt->find("package") : nullptr;
  if (package == nullptr || !package->is_string() || !quotable(package->as_string())) {
    return failure(kPackageIdentityText);
  }
  return package->as_string();
}

}  // namespace vexo::desktop::package_center
