/*
 * Turns a development run's printed output into a receipt, or into nothing when it does not parse,
 * and decides whether that receipt lets a once run complete.
 */
#include "package_center/authoring/development_receipt.hpp"

#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center::authoring {

std::optional<SourceDevelopmentReceipt> decode_development_receipt(std::string_view stdout_text) {
  auto read = json::read_document<SourceDevelopmentReceipt>(trim_unicode_whitespace(stdout_text));
  if (!read) return std::nullopt;
  return std::move(*read);
}

// An absent receipt fails too, so the decoder's result can be passed straight in.
bool valid_once_receipt(const std::optional<SourceDevelopmentReceipt>& receipt) {
  return receipt && receipt->ok && !receipt->lockfile_updated && !receipt->package.empty() &&
         !receipt->version.empty() && !receipt->manifest_digest.empty();
}

}  // namespace vexo::desktop::package_center::authoring
