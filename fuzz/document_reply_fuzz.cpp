// Feeds arbitrary replies of the document sidecar (a status line and a body, fuzz_answers.hpp)
// to the reader of the document road. A success is a 2xx reply's JSON; a refusal has a text
// naming the method, and only a 423 reply whose body is an object becomes a lifecycle lock.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "documents/runtime_documents.hpp"
#include "fuzz_answers.hpp"
#include "fuzz_check.hpp"

namespace desktop = vexo::desktop;
using vexo::fuzz::check;

namespace {

constexpr std::string_view kMethod = "openDocument";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = vexo::fuzz::answer_of(vexo::fuzz::text_of(data, size));
  auto reply = desktop::document_reply(kMethod, answer.status, answer.body);
  if (reply) {
    check(answer.status >= 200 && answer.status <= 299);
    return 0;
  }
  const auto& error = reply.error().value;
  if (const auto* message = std::get_if<desktop::DesktopDocumentRequestError::Message>(&error)) {
    check(message->text.starts_with(kMethod));
    return 0;
  }
  const auto& locked = std::get<desktop::DesktopDocumentRequestError::Locked>(error);
  check(answer.status == desktop::kLockedStatus && locked.status == desktop::kLockedStatus);
  check(locked.envelope.is_object() && locked.message.starts_with(kMethod));
  return 0;
}
