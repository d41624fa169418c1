#include "package_center/setup/install_receipt.hpp"

#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center::setup {

TextResult<json::Value> decode_install_receipt(std::string_view stdout_text) {
  auto receipt = json::parse(trim_unicode_whitespace(stdout_text));
  if (!receipt) return failure(kUnreadableReceiptText);
  return std::move(*receipt);
}

}  // namespace vexo::desktop::package_center::setup
