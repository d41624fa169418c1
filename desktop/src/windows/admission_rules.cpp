/*
 * Decides whether requests about a resolved document are well formed and whether the replies to
 * them speak of the same document, model, operation, file and revision. native_payload() reduces a
 * request to its identity members, and the validators compare a reply, a session or a recovery
 * record with that payload member by member. Each check answers with a fixed text on the first
 * rule that fails. Nothing is stored here, so the results depend on the arguments alone.
 */
#include "windows/admission_rules.hpp"

#include <initializer_list>
#include <string_view>

#include "windows/custody_records.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {

namespace {

// A missing member, a value that is not an unsigned integer and one at or above the bound all give
// null, so callers need a single test.
const json::Value* revision(const json::Value& stamp, std::string_view name) {
  const auto* value = stamp.find(name);
  return value && value->is_u64() && value->as_u64() < kMaxStampRevisionExclusive ? value : nullptr;
}

bool valid_field(std::string_view field) {
  return !field.empty() && field.size() <= kMaxOperationIdentityFieldBytes &&
         !has_control_character(field);
}

// The same text is returned whichever field is bad, so the caller does not learn which one it was.
std::expected<void, std::string> fields_valid(std::initializer_list<std::string_view> fields,
                                              std::string_view failure) {
  for (auto field : fields) {
    if (!valid_field(field)) return std::unexpected(std::string(failure));
  }
  return {};
}

// Both request kinds build their payload here, so the key names the validators look up stay the
// same for both. The file and revision go in as expectations, under "expectedFileId" and
// "expectedRevision".
json::Value identity_payload(std::string_view document_id, std::string_view model_id,
                             std::string_view operation_id, std::string_view file_id,
                             std::string_view revision) {
  return json::Object{{"documentId", json::Value(document_id)},
                      {"expectedFileId", json::Value(file_id)},
                      {"expectedRevision", json::Value(revision)},
                      {"modelId", json::Value(model_id)},
                      {"operationId", json::Value(operation_id)}};
}

// Whether `value` is a string equal to the payload's `key`.
bool equals_member(const json::Value* value, const json::Value& payload, std::string_view key) {
  const auto* expected = payload.find(key);
  // A member absent on both sides does not match: both must be present and be strings.
  return value && value->is_string() && expected && expected->is_string() &&
         value->as_string() == expected->as_string();
}

// Follows the keys downwards and gives null at the first one that is missing. The result points
// into `value` and must not outlive it.
const json::Value* at(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* here = &value;
  for (auto key : keys) {
    here = here->find(key);
    if (!here) return nullptr;
  }
  return here;
}

// Requires a reply whose "document" holds a "models" array. validate_effect_response() establishes
// that first; the unchecked dereferences below rely on it.
bool matches_receipt(const json::Value& payload, const json::Value& reply,
                     const std::filesystem::path& root) {
  const auto& document = *reply.find("document");
  const auto* root_path = document.find("rootPath");
  if (!equals_member(document.find("documentId"), payload, "documentId") || !root_path ||
      !root_path->is_string() || !same_path(root_path->as_string(), root)) {
    return false;
  }
  // The model must be listed exactly once: none means it is not in the document, and two entries
  // with the same "modelId" make the receipt ambiguous, so both are a mismatch.
  std::size_t named = 0;
  for (const auto& model : document.find("models")->as_array()) {
    if (model.is_object() && equals_member(model.find("modelId"), payload, "modelId")) ++named;
  }
  if (named != 1) return false;
  if (!equals_member(reply.find("committedOperationId"), payload, "operationId")) return false;
  const auto* lifecycle = reply.find("lifecycle");
  if (!lifecycle || !lifecycle->is_object()) return false;
  const auto* status = at(*lifecycle, {"binding", "status"});
  const auto* locked = lifecycle->find("documentLocked");
  // The binding must be verified and the document expressly unlocked: a missing "documentLocked"
  // fails just as true does. Both the recorded and the observed file must be the expected one.
  return equals_member(lifecycle->find("locator"), payload, "modelId") && status &&
         status->is_string() && status->as_string() == "verified" && locked && locked->is_bool() &&
         !locked->as_bool() &&
         equals_member(lifecycle->find("fileId"), payload, "expectedFileId") &&
         equals_member(lifecycle->find("observedFileId"), payload, "expectedFileId") &&
         equals_member(lifecycle->find("revisionId"), payload, "expectedRevision");
}

}  // namespace

// The window admission is checked here although native_payload() leaves it out of what is compared
// with replies.
std::expected<void, std::string> ResolvedDocumentRequest::validate() const {
  return fields_valid({document_id, model_id, operation_id, expected_file_id, expected_revision,
                       window_admission_id},
                      kReceiptIncompleteRequestText);
}

std::expected<void, std::string> ActiveResolvedDocumentRequest::validate() const {
  return fields_valid({document_id, model_id, operation_id, expected_file_id, expected_revision},
                      kOperationIncompleteText);
}

std::expected<void, std::string> ActiveResolvedDocumentRequest::validate_response(
    const json::Value& reply, const std::filesystem::path& root) const {
  // Passes false for the complete model, so a reply without the model's source is accepted here.
  // The receipt is judged before the stamp, and its error wins when both are bad.
  if (auto checked = validate_effect_response(native_payload(*this), reply, root, false);
      !checked) {
    return checked;
  }
  const auto* stamp = reply.find("nativeStamp");
  return validate_native_stamp(stamp ? *stamp : json::Value());
}

json::Value native_payload(const ResolvedDocumentRequest& request) {
  return identity_payload(request.document_id, request.model_id, request.operation_id,
                          request.expected_file_id, request.expected_revision);
}

json::Value native_payload(const ActiveResolvedDocumentRequest& request) {
  return identity_payload(request.document_id, request.model_id, request.operation_id,
                          request.expected_file_id, request.expected_revision);
}

std::expected<void, std::string> validate_effect_response(const json::Value& payload,
                                                          const json::Value& reply,
                                                          const std::filesystem::path& root,
                                                          bool require_complete_model) {
  // find() answers nothing below a value that is not an object.
  const auto* models = at(reply, {"document", "models"});
  // Comes before matches_receipt(), which reads the array without testing for it, and gives a
  // missing model list its own text.
  if (!models || !models->is_array()) {
    return std::unexpected(std::string(kLiveModelMissingText));
  }
  if (!matches_receipt(payload, reply, root)) {
    return std::unexpected(std::string(kReceiptMismatchText));
  }
  // Asked for by callers that need the model's text itself: "source" must be a string, and a
  // "sourceOmitted" of true refuses the reply even when a source is there.
  if (require_complete_model) {
    const auto* model = reply.find("model");
    const auto* source = model ? model->find("source") : nullptr;
    const auto* omitted = model ? model->find("sourceOmitted") : nullptr;
    if (!model || !equals_member(model->find("id"), payload, "modelId") || !source ||
        !source->is_string() || (omitted && omitted->is_bool() && omitted->as_bool())) {
      return std::unexpected(std::string(kCompleteModelUnavailableText));
    }
  }
  return {};
}

std::expected<void, std::string> validate_native_stamp(const json::Value& stamp) {
  if (!stamp.is_object()) return std::unexpected(std::string(kNativeStampMissingText));
  const auto* working = revision(stamp, "workingRevision");
  const auto* archived = revision(stamp, "archivedRevision");
  const auto* digest = stamp.find("archiveSha256");
  // Three members in all, with these three found, leaves no room for an unknown one. The working
  // and archived revisions must agree: 7 and 7 pass, 8 and 7 do not.
  if (stamp.as_object().size() != 3 || !working || !archived ||
      working->as_u64() != archived->as_u64() || !digest || !digest->is_string() ||
      digest->as_string().size() != kArchiveDigestHexDigits || !is_lower_hex(digest->as_string())) {
    return std::unexpected(std::string(kNativeStampChangedText));
  }
  return {};
}

namespace {

// Whether `value` is a string equal to `expected`, which must be a string too.
bool same_text(const json::Value* value, const json::Value* expected) {
  return value && expected && value->is_string() && expected->is_string() &&
         value->as_string() == expected->as_string();
}

// Checks the form alone: groups of 8, 4, 4, 4 and 12 lower-case hex digits with dashes between
// them. Capitals are refused, and the version and variant digits are not looked at.
bool lower_uuid_form(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> validate_commercial_execution_session(const json::Value& session,
                                                                       const json::Value& payload) {
  if (!session.is_object()) return std::unexpected(std::string(kCommercialSessionMissingText));
  const auto changed = [] { return std::unexpected(std::string(kCommercialSessionChangedText)); };
  // Seven members, and the loop below finds seven distinct names, so a session with an additional
  // member is refused.
  if (session.as_object().size() != 7) return changed();
  for (auto key : {"sessionId", "documentId", "modelLocator", "incarnation", "fileId", "revisionId",
                   "operationId"}) {
    const auto* member = session.find(key);
    if (!member || !member->is_string() || !valid_field(member->as_string())) return changed();
  }
  // The session's own names on the left, the payload's on the right. "sessionId" and "incarnation"
  // have no counterpart in the payload, so they are held to the form of a field and no more.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"documentId", "documentId"},
      {"modelLocator", "modelId"},
      {"operationId", "operationId"},
      {"fileId", "expectedFileId"},
      {"revisionId", "expectedRevision"}};
  for (const auto& [own, theirs] : pairs) {
    if (!same_text(session.find(own), payload.find(theirs))) return changed();
  }
  return {};
}

std::expected<void, std::string> validate_commercial_recovery_response(const json::Value& payload,
                                                                       const json::Value& reply) {
  const auto* stamp = reply.is_object() ? reply.find("nativeStamp") : nullptr;
  // Must stay first: passing it means that `stamp` is not null and has an "archiveSha256", which
  // the digest comparison below dereferences without a test.
  if (auto checked = validate_native_stamp(stamp ? *stamp : json::Value()); !checked) {
    return checked;
  }
  const auto changed = [] { return std::unexpected(std::string(kCommercialReceiptChangedText)); };
  const auto* recovery = reply.find("commercialRecovery");
  // The seven are the kind, the pending locator, the four identity members and the archive digest,
  // each tested below, so an unknown member cannot pass unnoticed.
  if (!recovery || !recovery->is_object() || recovery->as_object().size() != 7) return changed();
  const auto* kind = recovery->find("kind");
  const auto* pending = recovery->find("pendingLocator");
  if (!kind || !kind->is_string() || kind->as_string() != kCommercialRecoveryKind || !pending ||
      !pending->is_string() || !lower_uuid_form(pending->as_string())) {
    return changed();
  }
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"operationId", "operationId"},
      {"modelId", "modelId"},
      {"fileId", "expectedFileId"},
      {"revisionId", "expectedRevision"}};
  for (const auto& [own, theirs] : pairs) {
    const auto* member = recovery->find(own);
    const auto* expected = payload.find(theirs);
    if (!member || !expected || !same_json(*member, *expected)) return changed();
  }
  const auto* digest = recovery->find("archiveSha256");
  // Ties the recovery to the stamp in the same reply: both must name the same archive, not merely
  // hold a well-formed digest each.
  if (!digest || !same_json(*digest, *stamp->find("archiveSha256"))) return changed();
  // A recovery reply must not also carry a model or an owner; the presence of either member is
  // enough to refuse it, whatever its value.
  if (reply.find("model") || reply.find("nativeDocumentOwner")) return changed();
  return {};
}

}  // namespace vexo::desktop
