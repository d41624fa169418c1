// Feeds arbitrary bytes, as the standard output of a library project's development run, to the
// reader of its completion receipt. A receipt that is read, written back with white space
// around it and a member of its own beside the seven, reads to the same receipt; a once run
// accepts it only when it succeeded with every identity member and an untouched lockfile.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "package_center/authoring/development_receipt.hpp"

namespace json = vexo::json;
namespace authoring = vexo::desktop::package_center::authoring;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto receipt = authoring::decode_development_receipt(vexo::fuzz::text_of(data, size));
  if (!receipt) {
    check(!authoring::valid_once_receipt(receipt));
    return 0;
  }
  json::Value written = json::to_value(*receipt);
  written.set("cycle", 1);
  auto again =
      authoring::decode_development_receipt("\u2028\t" + json::write_pretty(written) + "\u3000");
  check(again && *again == *receipt);
  check(authoring::valid_once_receipt(receipt) ==
        (receipt->ok && !receipt->lockfile_updated && !receipt->package.empty() &&
         !receipt->version.empty() && !receipt->manifest_digest.empty()));
  return 0;
}
