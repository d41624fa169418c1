// What the document sidecar's replies mean: a success's JSON value, or the refusal a reply
// carries, with a lifecycle lock kept whole as the refusal's envelope.

#include <fmt/format.h>

#include "documents/runtime_documents.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {
namespace {

// The failure text of a refused reply: "/error/message", then "message", then "error".
std::string refusal_text(const json::Value& reply) {
  auto text_of = [](const json::Value& value) {
    return value.is_string() ? value.as_string() : std::string(kDocumentRequestFailedText);
  };
  if (const auto* error = reply.find("error")) {
    if (const auto* message = error->find("message")) return text_of(*message);
  }
  if (const auto* message = reply.find("message")) return text_of(*message);
  if (const auto* error = reply.find("error")) return text_of(*error);
  return std::string(kDocumentRequestFailedText);
}

// A lifecycle lock: a valid "documentId" and a "lifecycle" whose binding is locked.
bool is_lifecycle_lock(const json::Value& reply) {
  const auto* document_id = reply.find("documentId");
  if (!document_id || !document_id->is_string() || !valid_document_id(document_id->as_string())) {
    return false;
  }
  const auto* lifecycle = reply.find("lifecycle");
  if (!lifecycle || !lifecycle->is_object()) return false;
  if (const auto* binding = lifecycle->find("binding")) {
    const auto* status = binding->find("status");
    if (status && status->is_string() && status->as_string() == "locked") return true;
  }
  const auto* locked = lifecycle->find("documentLocked");
  return locked && locked->is_bool() && locked->as_bool();
}

}  // namespace

bool valid_document_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxDocumentIdBytes && !has_control_character(id);
}

DesktopDocumentRequestError document_response_error(std::string_view method, std::uint16_t status,
                                                    json::Value reply) {
  auto text = fmt::format("{} {}: {}", method, status, refusal_text(reply));
  if (status == kLockedStatus && is_lifecycle_lock(reply)) {
    return {DesktopDocumentRequestError::Locked{status, std::move(text), std::move(reply)}};
  }
  return DesktopDocumentRequestError::message(std::move(text));
}

DocumentOutcome<json::Value> document_reply(std::string_view method, std::uint16_t status,
                                            std::string_view body) {
  auto reply = json::parse(body);
  if (!reply) {
    return std::unexpected(DesktopDocumentRequestError::message(
        fmt::format("{} response was not JSON: {}", method, reply.error().text())));
  }
  if (status >= 200 && status <= 299) return std::move(*reply);
  return std::unexpected(document_response_error(method, status, std::move(*reply)));
}

}  // namespace vexo::desktop
