// Feeds arbitrary bytes to the readers of the registry submission protocol's answers: the
// create response with its upload instructions, and the status response. Whatever reads writes
// back to bytes that read to the same record, and validation gives a text or passes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "vexo/ns_packages/protocol.hpp"

namespace json = vexo::json;
namespace packages = vexo::ns_packages;
using vexo::fuzz::check;

namespace {

template <class Record>
void read_record(std::string_view text) {
  auto record = json::read_document<Record>(text);
  if (!record) return check(!record.error().message.empty());
  const std::string compact = json::to_compact(*record);
  auto again = json::read_document<Record>(compact);
  check(again && *again == *record);
  auto valid = record->validate();
  if (!valid) check(!valid.error().detail().empty());
  check(again->validate().has_value() == valid.has_value());
  if constexpr (requires { record->uploads; }) {
    for (const auto& upload : record->uploads) {
      if (auto ok = upload.validate(); !ok) check(!ok.error().detail().empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vexo::fuzz::text_of(data, size);
  read_record<packages::CreateSubmissionResponse>(text);
  read_record<packages::SubmissionStatusResponse>(text);
  return 0;
}
