// Active operation claims and lifecycle claims of the window registry: a completed native
// operation bound to an ordinary document, and the claims a window proves before the runtime
// host confirms, admits or reads a document, then checks the reply against.

#include "windows/window_registry.hpp"
#include "windows/admission_rules.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {

namespace fs = std::filesystem;

namespace {

// check_identity requires exactly these five members, and claim_active_operation relies on that
// check when it reads documentId without testing it again.
constexpr std::string_view kIdentityMembers[] = {"documentId", "modelId", "operationId",
                                                 "expectedFileId", "expectedRevision"};

// Checks the shape of an identity without touching the registry, so it can run before the lock is
// taken. A missing or non-string documentId gets its own refusal text; every other defect shares
// one.
std::expected<void, std::string> check_identity(const json::Value& identity) {
  const auto* document_id = identity.find("documentId");
  if (!document_id || !document_id->is_string()) return custody_error(kIdentityMissingText);
  // Five members here, together with the loop below finding all five names, leaves no room for an
  // unknown one. An identity with the five names and a sixth member is refused.
  if (identity.as_object().size() != std::size(kIdentityMembers)) {
    return custody_error(kIdentityIncompleteText);
  }
  for (auto name : kIdentityMembers) {
    const auto* member = identity.find(name);
    if (!member || !member->is_string() || member->as_string().empty() ||
        member->as_string().size() > kMaxOperationIdentityFieldBytes ||
        has_control_character(member->as_string())) {
      return custody_error(kIdentityIncompleteText);
    }
  }
  return {};
}

// The identity's "operationId" is `operation_id`.
bool names_operation(const json::Value& identity, std::string_view operation_id) {
  const auto* operation = identity.find("operationId");
  return operation && operation->is_string() && operation->as_string() == operation_id;
}

// The path is left out because accept_lifecycle_document has already looked the record up under
// the claim's own path.
bool same_claim(const PendingDocument& a, const PendingDocument& b) {
  return a.window == b.window && a.document_id == b.document_id && a.claim_id == b.claim_id;
}

// Finds the entry for a path, or null when the map was not yet created or lacks the path. The
// pointer leads into the map, so it may be used only under the registry lock and until that entry
// is erased.
template <class Map>
auto* entry_of(std::optional<Map>& map, const fs::path& path) {
  // The cast gives this null a type, since the deduced return type must be the same pointer type
  // in both returns.
  if (!map) return static_cast<typename Map::mapped_type*>(nullptr);
  auto it = map->find(path);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

// Binds an operation to a document the window already has open and returns the claim for it.
// Repeating the call with the same identity and stamp returns the same claim id; a change in
// either one issues a new id, after which the earlier id no longer matches the entry.
std::expected<PendingDocument, std::string> DesktopWindows::claim_active_operation(
    std::string_view window, const fs::path& path, const json::Value& identity,
    const json::Value& native_stamp) {
  if (auto stamp = validate_native_stamp(native_stamp); !stamp) {
    return std::unexpected(stamp.error());
  }
  if (auto checked = check_identity(identity); !checked) return std::unexpected(checked.error());
  return locked([&](Registry& registry,
                    bool poisoned) -> std::expected<PendingDocument, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    // An ordinary document is one the registered window owns and that has no unresolved record; a
    // pending document is claimed through its own record instead.
    if (!registry.registered(window) || !registry.owns(window, path) ||
        registry.pending_record(path)) {
      return custody_error(kNotOrdinaryOwnerText);
    }
    const auto* held = entry_of(registry.active_operations, path);
    if (held && held->document.window == window && same_json(held->identity, identity) &&
        same_json(held->native_stamp, native_stamp)) {
      return held->document;
    }
    // The limit counts only new paths. When the map is full, a path that already has an entry can
    // still get a new claim, as replacing it does not grow the map.
    if (!held && registry.active_operations &&
        registry.active_operations->size() >= kMaxActiveOperations) {
      return custody_error(kActiveOperationCapacityText);
    }
    // The random bytes are drawn before the registry is changed, so a failure here leaves an
    // earlier claim in place.
    auto bytes = random_bytes(kActiveOperationRandomBytes);
    if (!bytes) return std::unexpected(os_error_text(bytes.error()));
    // The prefix marks the id as an active claim, which verify_lifecycle_claim_effect later uses
    // to recognise one whose entry is gone.
    PendingDocument document{path, std::string(window), identity.find("documentId")->as_string(),
                             std::string(kActiveOperationPrefix) + hex_encode(*bytes)};
    if (!registry.active_operations) registry.active_operations.emplace();
    registry.active_operations->insert_or_assign(
        path, ActiveOperationClaim{document, identity, native_stamp});
    return document;
  });
}

// Looks for the claim among pending, then admitted, then active records, and returns a copy that
// stays usable once the lock is released. Because the registry may change afterwards, the copy has
// to be checked again against the reply.
std::expected<PendingDocument, std::string> DesktopWindows::lifecycle_document_claim(
    std::string_view window, std::string_view document_id, std::string_view claim_id,
    std::optional<std::string_view> operation_id) const {
  return locked(
      [&](Registry& registry, bool poisoned) -> std::expected<PendingDocument, std::string> {
        if (poisoned) return custody_error(kPoisonedLockText);
        if (!registry.registered(window)) return custody_error(kWindowClosedText);
        auto wanted = [&](const PendingDocument& record) {
          return record.window == window && record.document_id == document_id &&
                 record.claim_id == claim_id;
        };
        const PendingDocument* match = nullptr;
        // A pending record holds no operation yet, so a given operation id is not compared here.
        if (registry.pending) {
          for (const auto& [path, record] : *registry.pending) {
            if (wanted(record)) {
              match = &record;
              break;
            }
          }
        }
        // Without an operation id, window, document and claim id are enough. With one, a record
        // admitted for "op-1" does not answer a request for "op-2".
        if (!match && registry.admitted) {
          for (const auto& [path, admitted] : *registry.admitted) {
            if (wanted(admitted.document) &&
                (!operation_id || admitted.operation_id == *operation_id)) {
              match = &admitted.document;
              break;
            }
          }
        }
        // Active claims are found only when the caller names the operation; without it the search
        // ends in a refusal.
        if (!match && operation_id && registry.active_operations) {
          for (const auto& [path, claim] : *registry.active_operations) {
            if (wanted(claim.document) && names_operation(claim.identity, *operation_id)) {
              match = &claim.document;
              break;
            }
          }
        }
        if (!match) return custody_error(kAdmissionChangedText);
        // Ownership is kept in a separate map from these records, so a matching record alone does
        // not prove that the window still owns the path.
        if (!registry.owns(window, match->path)) return custody_error(kNoLongerOwnsPathText);
        return *match;
      });
}

// Compares a reply with the active claim it was asked under. The stamp is compared only if the
// reply brings one, while the identity must match in either case.
std::expected<void, std::string> DesktopWindows::verify_lifecycle_claim_effect(
    const PendingDocument& claim, const json::Value& identity,
    const std::optional<json::Value>& native_stamp) const {
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    const auto* active = entry_of(registry.active_operations, claim.path);
    if (active && active->document.claim_id == claim.claim_id) {
      if (!same_json(active->identity, identity) ||
          (native_stamp && !same_json(active->native_stamp, *native_stamp))) {
        return custody_error(kCertificateChangedText);
      }
      return {};
    }
    // The id has the active prefix but no entry carries it any more: the claim was replaced or
    // removed during the exchange, so the reply no longer applies.
    if (claim.claim_id.starts_with(kActiveOperationPrefix)) {
      return custody_error(kActiveClaimChangedText);
    }
    // Pending and admitted claims have no stored identity to compare here;
    // accept_lifecycle_document checks their records.
    return {};
  });
}

// Settles a claim once its operation is known. An active claim stays where it is, an admitted one
// is only confirmed, and a pending one moves to the admitted map. Repeating the call with the same
// claim and operation therefore succeeds without a further change.
std::expected<void, std::string> DesktopWindows::accept_lifecycle_document(
    const PendingDocument& claim, std::string_view operation_id) {
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    if (!registry.registered(claim.window) || !registry.owns(claim.window, claim.path)) {
      return custody_error(kDocumentOwnerChangedText);
    }
    if (const auto* active = entry_of(registry.active_operations, claim.path);
        active && active->document.claim_id == claim.claim_id) {
      if (active->document.window != claim.window ||
          active->document.document_id != claim.document_id ||
          !names_operation(active->identity, operation_id)) {
        return custody_error(kActiveWindowOperationChangedText);
      }
      return {};
    }
    // An admitted record decides the outcome alone: a different claim or operation is refused,
    // even if a pending record exists for the path.
    if (const auto* admitted = entry_of(registry.admitted, claim.path)) {
      if (!same_claim(admitted->document, claim) || admitted->operation_id != operation_id) {
        return custody_error(kAdmittedReceiptChangedText);
      }
      return {};
    }
    const auto* pending = registry.pending_record(claim.path);
    if (!pending || !same_claim(*pending, claim)) {
      return custody_error(kPendingAdmissionChangedText);
    }
    // Capacity is tested before the erase, so a refusal keeps the document pending and it can be
    // accepted later.
    if (registry.admitted && registry.admitted->size() >= kMaxAdmittedDocuments) {
      return custody_error(kAdmittedCapacityText);
    }
    // Both steps run under one lock, so no other operation sees the document between the maps. The
    // erase ends the life of the record behind `pending`, which is why the new entry is built from
    // `claim`.
    registry.pending->erase(claim.path);
    if (!registry.admitted) registry.admitted.emplace();
    registry.admitted->insert_or_assign(claim.path,
                                        AdmittedDocument{claim, std::string(operation_id)});
    return {};
  });
}

}  // namespace vexo::desktop
