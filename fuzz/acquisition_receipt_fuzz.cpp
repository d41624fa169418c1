// Feeds arbitrary bytes, as the standard output of an acquisition's add run, to the reader of
// its package reference. A reference that is read stands between double quotes as it is (the
// USE statement quotes it so): UTF-8 without quotation marks, backslashes or control
// characters, which a receipt naming it reads back unchanged. A failure is one of the two texts.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "package_center/acquisition_receipt.hpp"
#include "vexo/foundation/utf8.hpp"

namespace pc = vexo::desktop::package_center;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reference = pc::decode_package_reference(vexo::fuzz::text_of(data, size));
  if (!reference) {
    check(reference.error() == pc::kPackageIdentityText ||
          (reference.error().starts_with("decode vexoctl package result: ") &&
           reference.error().size() > 31));
    return 0;
  }
  check(vexo::is_valid_utf8(*reference));
  for (unsigned char c : *reference) check(c != '"' && c != '\\' && c >= 0x20 && c != 0x7F);
  auto again = pc::decode_package_reference(R"({"package":")" + *reference + R"("})");
  check(again && *again == *reference);
  return 0;
}
