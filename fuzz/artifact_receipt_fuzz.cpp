// Feeds arbitrary bytes to the reader of a registry artifact installation's receipt: the first
// line as the reviewed coordinate, the second as the destination, the rest as the package tool's
// standard output. Output that is no JSON value fails with the unreadable-receipt text, a
// coordinate that is no exact release with its own refusal, any other receipt that does not
// name the release and destination with the mismatch text. A receipt that is read names both,
// and, written back between white space of any script, reads to the same receipt.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "package_center/setup/artifact_receipt.hpp"
#include "vexo/foundation/text.hpp"

namespace json = vexo::json;
namespace artifacts = vexo::desktop::package_center::setup::artifacts;
using vexo::fuzz::check;

namespace {

// The text up to the first line feed, and what follows it.
std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  const auto line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

bool names(const json::Value& receipt, std::string_view key, std::string_view expected) {
  const json::Value* member = receipt.find(key);
  return member && member->is_string() && member->as_string() == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rest = vexo::fuzz::text_of(data, size);
  const auto coordinate = next_line(rest);
  const auto destination = next_line(rest);
  auto receipt = artifacts::decode_receipt(coordinate, destination, rest);
  const auto kind = artifacts::kind(coordinate);
  if (!receipt) {
    const bool readable = json::parse(vexo::trim_unicode_whitespace(rest)).has_value();
    if (!readable) {
      check(receipt.error() == artifacts::kUnreadableReceiptText);
    } else if (!kind) {
      check(receipt.error() == kind.error());
    } else {
      check(receipt.error() == artifacts::kReceiptMismatchText);
    }
    return 0;
  }
  check(kind.has_value() && receipt->is_object());
  check(names(*receipt, "coordinate", coordinate) && names(*receipt, "destination", destination));
  const std::string compact = json::write_compact(*receipt);
  auto again =
      artifacts::decode_receipt(coordinate, destination, "\u3000\r\n" + compact + " \u00a0\u2029");
  check(again && json::write_compact(*again) == compact);
  return 0;
}
