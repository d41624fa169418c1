// Model drafts of the window's open document: reading one, saving a new source and creating a
// model. A mutation whose result cannot be confirmed once it went out is reported as of unknown
// outcome with its identity, never as a plain refusal.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "documents/runtime_documents.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {

namespace {

// 2^53 - 1, or 9007199254740991: up to here a JSON reader that holds numbers as doubles keeps
// every integer exact. It bounds the base revision of a request and the committed revision of a
// reply.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// The text form of a SHA-256 digest. Uppercase digits are refused, so a digest has a single
// spelling and can be compared as a string.
bool lowercase_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Plain ASCII ranges, independent of the locale. A slash, a space or a byte of a non-ASCII
// character falls outside them.
bool locator_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

json::Value owner_value(const NativeDraftDocumentOwner& owner) {
  return json::Object{{"documentId", owner.document_id}, {"incarnation", owner.incarnation}};
}

// The window's current owner of `document_id`, required to be `expected`: the owner record and
// its selection. Runs in the call's exchange turn.
struct CurrentOwner {
  json::Value record;
  NativeDraftSelection selection;
  // Selects the host route for reads. Mutations do not get this far with it set, as they refuse
  // receiving documents.
  bool receiving = false;
};

// Reads and mutations both start here. The lookup goes by document id alone, so the owner found is
// then compared with `expected`, and its root with the document the window has now. On success the
// caller gets the selection taken from the record and uses its root path in the later checks.
asio::awaitable<DocumentOutcome<CurrentOwner>> current_owner(
    shell::App& app, DesktopWindows& windows, const std::string& window,
    const NativeDraftDocumentOwner& expected, bool refuse_receiving) {
  if (auto chrome = windows.chrome(window); !chrome) {
    co_return std::unexpected(document_refusal(chrome.error()));
  }
  auto looking = current_window_document_owner(app, windows, window, expected.document_id);
  auto record = co_await std::move(looking);
  if (!record) co_return std::unexpected(std::move(record.error()));
  const auto* kind = json_text_member(*record, "ownerKind");
  // A record without `ownerKind` counts as not receiving.
  const bool receiving = kind && *kind == kReceivingOwnerKind;
  if (receiving && refuse_receiving) {
    co_return std::unexpected(document_refusal(kReceivingDraftMutationText));
  }
  auto selection = native_draft_selection(*record, expected.document_id);
  if (!selection) co_return std::unexpected(document_refusal(selection.error()));
  if (selection->owner != expected) {
    co_return std::unexpected(document_refusal(kDraftDocumentReplacedText));
  }
  if (auto current = windows.require_current_draft_document(window, selection->root_path);
      !current) {
    co_return std::unexpected(document_refusal(current.error()));
  }
  co_return CurrentOwner{std::move(*record), std::move(*selection), receiving};
}

// The reply names the selected owner at its root, and a draft of `locator`.
bool same_owner_and_model(const json::Value& reply, const NativeDraftSelection& selection,
                          std::string_view locator) {
  auto named = native_draft_selection(reply, selection.owner.document_id);
  if (!named || named->owner != selection.owner ||
      !same_path(named->root_path, selection.root_path)) {
    return false;
  }
  const auto* draft = reply.find("draft");
  const auto* model = draft ? json_text_member(*draft, "modelLocator") : nullptr;
  return model && *model == locator;
}

// Reads a draft and returns it only if the same owner at the same root is still current
// afterwards. The owner is looked up before and after the request, so a reply that arrives once
// the document has been replaced is refused and not shown as the new document's draft.
asio::awaitable<DocumentOutcome<json::Value>> read_draft(shell::App& app, DesktopWindows& windows,
                                                         const shell::IpcCall& ipc,
                                                         std::string window,
                                                         NativeDraftReadRequest request) {
  if (auto valid = request.validate(); !valid) {
    co_return std::unexpected(document_refusal(valid.error()));
  }
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(document_refusal(turn.error()));
  // Receiving documents may be read, hence `false`; the route below depends on the kind found.
  auto looking = current_owner(app, windows, window, request.document_owner, false);
  auto owner = co_await std::move(looking);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  const auto& selection = owner->selection;
  auto reading = post_desktop_document_request(
      app, owner->receiving ? "receiving/readDraft" : "runtime/readDraft", json::to_value(request));
  auto reply = co_await std::move(reading);
  if (!reply) co_return reply;
  // Parsed here for its error text: `same_owner_and_model` parses the reply again but can only
  // answer false.
  if (auto named = native_draft_selection(*reply, selection.owner.document_id); !named) {
    co_return std::unexpected(document_refusal(named.error()));
  }
  if (!same_owner_and_model(*reply, selection, request.model_locator)) {
    co_return std::unexpected(document_refusal(kDraftOwnerChangedText));
  }
  if (auto current = windows.require_current_draft_document(window, selection.root_path);
      !current) {
    co_return std::unexpected(document_refusal(current.error()));
  }
  // Other work may have run while the host was answering, so the first lookup proves nothing about
  // the present. Owner and root must both match: the same owner at another root is refused too.
  auto again = current_window_document_owner(app, windows, window, selection.owner.document_id);
  auto second = co_await std::move(again);
  if (!second) co_return std::unexpected(std::move(second.error()));
  auto after = native_draft_selection(*second, selection.owner.document_id);
  if (!after) co_return std::unexpected(document_refusal(after.error()));
  if (after->owner != selection.owner || !same_path(after->root_path, selection.root_path)) {
    co_return std::unexpected(document_refusal(kDraftLeaseChangedText));
  }
  json::sort_keys(*reply);
  co_return reply;
}

// A mutation's rejection in its IPC form: a refusal's text or lock object, or the
// outcome-unknown record.
using DraftOutcome = std::expected<json::Value, json::Value>;

// Saves or creates a draft, with the host request as the dividing line. Failures before it are
// plain rejections, as no mutation has been sent. Failures after it become the outcome-unknown
// record, which carries the operation id. Moving a check across that line changes what its failure
// tells the caller.
asio::awaitable<DraftOutcome> native_document_draft_request(
    shell::App& app, DesktopWindows& windows, const shell::IpcCall& ipc, std::string window,
    NativeDraftRequest request, bool create) {
  if (auto valid = request.validate(create); !valid) {
    co_return std::unexpected(json::Value(valid.error()));
  }
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(json::Value(turn.error()));
  auto looking = current_owner(app, windows, window, request.document_owner, true);
  auto owner = co_await std::move(looking);
  if (!owner) co_return std::unexpected(owner.error().to_ipc());
  const auto& selection = owner->selection;
  // Computed from the request's own source, so that the reply's `committedSourceHash` can be
  // matched against exactly what was sent.
  const auto hash = sha256_hex(request.source);
  auto sending = post_desktop_document_request(app, create ? "runtime/create" : "runtime/draft",
                                               json::to_value(request));
  auto reply = co_await std::move(sending);
  // From here on the draft may have been committed.
  auto unknown = [&](std::string_view message) {
    return std::unexpected(native_draft_outcome_unknown(request, message));
  };
  // An error here does not show that nothing happened: the host may have committed the draft and
  // only the answer was lost.
  if (!reply) co_return unknown(reply.error().text());
  if (auto named = native_draft_selection(*reply, selection.owner.document_id); !named) {
    co_return unknown(named.error());
  }
  const auto* operation = json_text_member(*reply, "committedOperationId");
  const auto* committed_hash = json_text_member(*reply, "committedSourceHash");
  const auto* revision = reply->find("committedRevision");
  // The commit counts as confirmed only if owner, root, locator, operation id, source hash and
  // revision all fit. The revision must be an unsigned integer from 1 to 2^53 - 1, so 0, -1 and
  // the string "3" all lead to the unknown outcome. Each pointer is tested before it is
  // dereferenced, and that order has to stay.
  if (!same_owner_and_model(*reply, selection, request.model_locator) || !operation ||
      *operation != request.operation_id || !committed_hash || *committed_hash != hash ||
      !revision || !revision->is_u64() || revision->as_u64() < 1 ||
      revision->as_u64() > kMaxSafeInteger) {
    co_return unknown(kDraftIdentityChangedText);
  }
  // The reply has confirmed the commit by now, so a window that has since changed its document
  // yields the unknown outcome and not a refusal.
  if (auto current = windows.require_current_draft_document(window, selection.root_path);
      !current) {
    co_return unknown(current.error());
  }
  json::sort_keys(*reply);
  co_return std::move(*reply);
}

asio::awaitable<commands::Outcome<json::Value>> draft_mutation(DesktopWindows& windows,
                                                               const DraftArguments& arguments,
                                                               commands::Invocation& call,
                                                               bool create) {
  auto body = native_document_draft_request(call.app(), windows, call.call(), call.window_label(),
                                            arguments.request, create);
  auto outcome = co_await std::move(body);
  if (outcome) co_return std::move(*outcome);
  // The error is already in IPC form and is passed on as JSON, so an outcome-unknown record keeps
  // its code and operation id.
  co_return rejected_with(call, outcome.error());
}

}  // namespace

// "." and ".." consist of permitted bytes and so need a test of their own, whereas `a/b` fails on
// its slash.
bool native_model_locator(std::string_view locator) {
  if (!native_draft_identity(locator) || locator == "." || locator == "..") return false;
  if (locator.starts_with(kReservedLocatorPrefix)) return false;
  return std::ranges::all_of(locator, locator_byte);
}

std::expected<void, std::string> NativeDraftReadRequest::validate() const {
  if (!native_draft_identity(document_owner.document_id) ||
      !native_draft_operation(document_owner.incarnation) || !native_model_locator(model_locator)) {
    return std::unexpected(std::string(kDraftReadRequestText));
  }
  return {};
}

// One set of rules for two opposite cases: creation must not name a base state, while saving must
// name the one it builds on. Whichever rule fails, the caller gets the same text.
std::expected<void, std::string> NativeDraftRequest::validate(bool create) const {
  const bool valid = [&] {
    if (!native_draft_identity(document_owner.document_id) ||
        !native_draft_identity(document_owner.incarnation) ||
        !native_draft_operation(operation_id) || !native_model_locator(model_locator) ||
        source.size() > kMaxDraftSourceBytes) {
      return false;
    }
    // A new model's locator is derived from its operation: for an operation id X it has to be
    // `model-X`. Repeating the request under the same id therefore names the same model again.
    if (create) {
      return model_locator == "model-" + operation_id && !base_source_hash &&
             !base_working_revision;
    }
    // Both base values are tested for presence before they are dereferenced, so the order of these
    // terms matters.
    return base_source_hash && lowercase_hex_digest(*base_source_hash) && base_working_revision &&
           *base_working_revision <= kMaxSafeInteger;
  }();
  if (!valid) return std::unexpected(std::string(kDraftRequestText));
  return {};
}

// Repeats the request's owner, locator and operation id, so the caller can tell which mutation is
// in doubt. `message` only gives the reason.
json::Value native_draft_outcome_unknown(const NativeDraftRequest& request,
                                         std::string_view message) {
  json::Value out = json::Object{{"code", json::Value(kDraftOutcomeUnknownCode)},
                                 {"documentOwner", owner_value(request.document_owner)},
                                 {"message", json::Value(message)},
                                 {"modelLocator", request.model_locator},
                                 {"operationId", request.operation_id}};
  json::sort_keys(out);
  return out;
}

// Reads answer through `answer_document_command`. Mutations go through `draft_mutation` instead,
// because their error may be the outcome-unknown record.
asio::awaitable<commands::Outcome<json::Value>> read_native_document_draft(
    DesktopWindows& windows, const DraftReadArguments& arguments, commands::Invocation& call) {
  co_return co_await answer_document_command(
      call, read_draft(call.app(), windows, call.call(), call.window_label(), arguments.request));
}

// `false` means saving: the request has to carry the base hash and revision.
asio::awaitable<commands::Outcome<json::Value>> save_native_document_draft(
    DesktopWindows& windows, const DraftArguments& arguments, commands::Invocation& call) {
  auto body = draft_mutation(windows, arguments, call, false);
  co_return co_await std::move(body);
}

// `true` means creation: a request that carries a base hash or revision is refused.
asio::awaitable<commands::Outcome<json::Value>> create_native_document_model(
    DesktopWindows& windows, const DraftArguments& arguments, commands::Invocation& call) {
  auto body = draft_mutation(windows, arguments, call, true);
  co_return co_await std::move(body);
}

}  // namespace vexo::desktop
