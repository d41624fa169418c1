// Feeds arbitrary bytes, as a project creation's completion output, to the reader of its
// scaffold receipt. Output that is no JSON value fails with the one receipt text; a receipt,
// written back as the object it says, reads to the same receipt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "package_center/authoring/completion_receipts.hpp"

namespace json = vexo::json;
namespace authoring = vexo::desktop::package_center::authoring;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto receipt = authoring::decode_scaffold_receipt(vexo::fuzz::text_of(data, size));
  if (!receipt) {
    check(receipt.error() == authoring::kNoCompletionReceiptText);
    return 0;
  }
  json::Value written = json::Object{};
  written.set("ok", receipt->ok);
  const auto put = [&written](std::string key, const std::optional<std::string>& member) {
    if (member) written.set(std::move(key), *member);
  };
  put("path", receipt->path);
  put("id", receipt->id);
  put("name", receipt->name);
  put("version", receipt->version);
  put("language", receipt->language);
  put("manifestDigest", receipt->manifest_digest);
  put("coordinate", receipt->coordinate);
  auto again = authoring::decode_scaffold_receipt(json::write_pretty(written));
  check(again && *again == *receipt);
  return 0;
}
