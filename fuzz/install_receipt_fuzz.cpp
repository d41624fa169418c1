// Feeds arbitrary bytes, as the package tool's standard output after a setup installation, to
// the reader of its receipt. Output that is no receipt fails with the one unreadable-receipt
// text; a receipt, written back between white space of any script, reads to the same receipt.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "package_center/setup/install_receipt.hpp"

namespace json = vexo::json;
namespace setup = vexo::desktop::package_center::setup;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto receipt = setup::decode_install_receipt(vexo::fuzz::text_of(data, size));
  if (!receipt) {
    check(receipt.error() == setup::kUnreadableReceiptText);
    return 0;
  }
  const std::string compact = json::write_compact(*receipt);
  auto again = setup::decode_install_receipt("\u3000\r\n" + compact + " \u00a0\u2029");
  check(again && json::write_compact(*again) == compact);
  return 0;
}
