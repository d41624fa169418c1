// Copy custody of the window registry: challenge claims, issuances, release receipts and
// prepared continuations, the caps on them, their retirement, and the pinning and resumption
// of prepared copies. Every operation runs under the registry lock; the two pinning operations
// take it twice, and the second time repeat the checks they rely on.

#include <algorithm>
#include <unordered_set>

#include "windows/window_registry.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {

namespace fs = std::filesystem;

// --- Counts ------------------------------------------------------------------------------------

std::size_t CopyWindowSelection::live_slots() const {
  return std::ranges::count_if(
      claims, [](const auto& entry) { return !entry.second.prepared && !entry.second.retired; });
}

std::size_t CopyWindowSelection::continuation_slots() const {
  return std::ranges::count_if(claims, [](const auto& entry) {
    return entry.second.preparation.has_value() || entry.second.prepared;
  });
}

std::size_t CopyWindowSelection::copy_units() const {
  std::unordered_set<std::string_view> issued;
  for (const auto& [id, issuance] : issuances) {
    if (issuance.challenge_id) issued.insert(*issuance.challenge_id);
  }
  std::size_t units = kCopyUnitsPerIssuance * issuances.size();
  for (const auto& [challenge, receipt] : release_receipts) units += !issued.contains(challenge);
  for (const auto& [key, claim] : claims) units += !claim.prepared && !issued.contains(key);
  return units;
}

// --- Currency and retirement -------------------------------------------------------------------

std::expected<void, std::string> current_copy_window_claim(const DesktopWindows::Registry& registry,
                                                           std::string_view window,
                                                           const DocumentCopyWindowClaim& claim) {
  if (claim.retired || claim.window_label != window || !registry.registered(window) ||
      !registry.owns(window, claim.document_root) || registry.pending_record(claim.document_root)) {
    return custody_error(kCopyIncarnationStaleText);
  }
  const auto* lease = registry.lease(claim.document_root);
  if (!claim.receiving_route) {
    if (lease) return custody_error(kOrdinaryCopyBorrowsReceivingText);
    return {};
  }
  if (!lease || lease->window != window || lease->closing ||
      !same_json(lease->owner, claim.document_owner)) {
    return custody_error(kReceivingCopyOwnerChangedText);
  }
  return {};
}

void retire_copy_window_claims(std::optional<CopyWindowSelection>& selection,
                               std::string_view window, const fs::path* document_root) {
  if (!selection) return;
  auto matches = [&](const DocumentCopyWindowClaim& claim) {
    return claim.window_label == window &&
           (!document_root || same_path(claim.document_root, *document_root));
  };
  for (auto it = selection->claims.begin(); it != selection->claims.end();) {
    auto& claim = it->second;
    if (matches(claim) && !claim.preparation) {
      it = selection->claims.erase(it);
      continue;
    }
    if (matches(claim)) {
      claim.prepared = true;
      claim.retired = true;
    }
    ++it;
  }
  std::erase_if(selection->issuances,
                [&](const auto& entry) { return matches(entry.second.claim); });
  std::erase_if(selection->release_receipts,
                [&](const auto& entry) { return matches(entry.second.claim); });
}

namespace {

// The same copy effect: window, document, owner, route and destination.
bool same_effect(const DocumentCopyWindowClaim& a, const DocumentCopyWindowClaim& b) {
  return a.window_label == b.window_label && same_path(a.document_root, b.document_root) &&
         same_json(a.document_owner, b.document_owner) && a.receiving_route == b.receiving_route &&
         same_path(a.copied_root, b.copied_root);
}

bool same_preparation(const std::optional<CopyPreparation>& a,
                      const std::optional<CopyPreparation>& b) {
  if (!a || !b) return !a && !b;
  return a->operation_id == b->operation_id && same_path(a->receiving_root, b->receiving_root);
}

template <class Map>
auto* find_in(Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

DocumentCopyWindowClaim* find_claim(DesktopWindows::Registry& registry, std::string_view key) {
  return registry.copy_selection ? find_in(registry.copy_selection->claims, key) : nullptr;
}

std::string resume_key(std::string_view operation_id) {
  return std::string(kResumeKeyPrefix).append(operation_id);
}

// The first check of `document_copy_challenge`, which the prepare command also relies on.
std::expected<DocumentCopyWindowClaim, std::string> challenge_of(DesktopWindows::Registry& registry,
                                                                 std::string_view window,
                                                                 std::string_view challenge_id) {
  const auto* claim = find_claim(registry, challenge_id);
  if (!claim) return custody_error(kChallengeNotRetainedText);
  if (claim->retired || claim->prepared || claim->window_label != window ||
      !registry.registered(window) || !registry.owns(window, claim->document_root) ||
      registry.pending_record(claim->document_root)) {
    return custody_error(kChallengeWindowStaleText);
  }
  return *claim;
}

// A retained issuance or release receipt whose claim is current for the window; nothing when
// none is retained under the id.
template <class Entry>
std::expected<std::optional<Entry>, std::string> current_entry(
    const DesktopWindows::Registry& registry, TextMap<Entry> CopyWindowSelection::*map,
    std::string_view window, std::string_view id) {
  const auto* entry =
      registry.copy_selection ? find_in((*registry.copy_selection).*map, id) : nullptr;
  if (!entry) return std::nullopt;
  if (auto current = current_copy_window_claim(registry, window, entry->claim); !current) {
    return std::unexpected(current.error());
  }
  return *entry;
}

// --- Release receipts ---

bool is_true(const json::Value* value) {
  return value && value->is_bool() && value->as_bool();
}
bool is_absent_or_null(const json::Value* value) {
  return !value || value->is_null();
}

constexpr std::string_view kReceiptMembers[] = {
    "released",    "prepared",      "challengeId",         "documentOwner",
    "operationId", "receivingRoot", "preparationUncertain"};

// Whether the receipt is the runtime host's whole, own answer for this challenge and claim.
bool receipt_is_complete(const json::Value& receipt, std::string_view challenge_id,
                         const DocumentCopyWindowClaim& claim) {
  if (claim.prepared || !receipt.is_object()) return false;
  for (const auto& [name, value] : receipt.as_object()) {
    if (std::ranges::find(kReceiptMembers, name) == std::end(kReceiptMembers)) return false;
  }
  const auto* owner = receipt.find("documentOwner");
  const auto* challenge = receipt.find("challengeId");
  const auto* prepared = receipt.find("prepared");
  const auto* uncertain = receipt.find("preparationUncertain");
  return owner && same_json(*owner, claim.document_owner) && challenge && challenge->is_string() &&
         challenge->as_string() == challenge_id && is_true(receipt.find("released")) && prepared &&
         prepared->is_bool() && (!uncertain || uncertain->is_bool());
}

// A root that is UTF-8 must come back as exactly its text; one that is not cannot come back
// as text at all.
bool names_root(const json::Value* given, const fs::path& root) {
  const auto& text = root.native();
  bool given_text = given && given->is_string();
  if (!is_valid_utf8(text)) return !given_text;
  return given_text && given->as_string() == text;
}

bool receipt_matches_preparation(const json::Value& receipt, const DocumentCopyWindowClaim& claim) {
  const auto* operation = receipt.find("operationId");
  if (claim.preparation && operation && operation->is_string() &&
      operation->as_string() == claim.preparation->operation_id &&
      names_root(receipt.find("receivingRoot"), claim.preparation->receiving_root) &&
      (is_true(receipt.find("prepared")) || is_true(receipt.find("preparationUncertain")))) {
    return true;
  }
  return !is_true(receipt.find("prepared")) && is_absent_or_null(operation) &&
         is_absent_or_null(receipt.find("receivingRoot")) &&
         !is_true(receipt.find("preparationUncertain"));
}

}  // namespace

// --- Challenges and issuances ------------------------------------------------------------------

std::expected<DocumentCopyWindowClaim, std::string> DesktopWindows::document_copy_challenge(
    std::string_view window, std::string_view challenge_id) const {
  return locked([&](Registry& registry,
                    bool poisoned) -> std::expected<DocumentCopyWindowClaim, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    return challenge_of(registry, window, challenge_id);
  });
}

std::expected<std::optional<DocumentCopyIssuanceClaim>, std::string>
DesktopWindows::document_copy_issuance(std::string_view window,
                                       std::string_view issuance_id) const {
  return locked(
      [&](Registry& registry,
          bool poisoned) -> std::expected<std::optional<DocumentCopyIssuanceClaim>, std::string> {
        if (poisoned) return custody_error(kPoisonedLockText);
        return current_entry(registry, &CopyWindowSelection::issuances, window, issuance_id);
      });
}

std::expected<void, std::string> DesktopWindows::retain_document_copy_issuance(
    std::string_view window, std::string_view issuance_id, const fs::path& document_root,
    json::Value document_owner, bool receiving_route, fs::path copied_root) {
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    DocumentCopyWindowClaim claim{std::string(window),
                                  document_root,
                                  std::move(copied_root),
                                  std::nullopt,
                                  std::move(document_owner),
                                  false,
                                  false,
                                  receiving_route};
    if (auto current = current_copy_window_claim(registry, window, claim); !current) return current;
    auto& selection = registry.selection();
    if (const auto* existing = find_in(selection.issuances, issuance_id)) {
      if (!same_effect(existing->claim, claim)) return custody_error(kIssuanceMismatchText);
      return {};
    }
    if (selection.copy_units() + kCopyUnitsPerIssuance > kMaxCopyUnits) {
      return custody_error(kCopyUnitsCapacityText);
    }
    auto unbound = std::ranges::count_if(
        selection.issuances, [](const auto& entry) { return !entry.second.challenge_id; });
    if (static_cast<std::size_t>(unbound) + selection.live_slots() >= kMaxLiveCopyCaptures) {
      return custody_error(kLiveIssuanceCapacityText);
    }
    selection.issuances.emplace(std::string(issuance_id),
                                DocumentCopyIssuanceClaim{std::move(claim), std::nullopt, false});
    return {};
  });
}

std::expected<void, std::string> DesktopWindows::complete_document_copy_issuance(
    std::string_view window, std::string_view issuance_id, std::string_view challenge_id) {
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    auto* issuance = registry.copy_selection
                         ? find_in(registry.copy_selection->issuances, issuance_id)
                         : nullptr;
    if (!issuance) return custody_error(kIssuanceNotPinnedText);
    if (auto current = current_copy_window_claim(registry, window, issuance->claim); !current) {
      return current;
    }
    if (issuance->released || (issuance->challenge_id && *issuance->challenge_id != challenge_id)) {
      return custody_error(kIssuanceReleasedText);
    }
    auto& claims = registry.copy_selection->claims;
    if (const auto* held = find_in(claims, challenge_id)) {
      if (held->retired || held->prepared || !same_effect(*held, issuance->claim)) {
        return custody_error(kChallengeOtherOwnerText);
      }
    } else if (registry.copy_selection->live_slots() < kMaxLiveCopyCaptures) {
      claims.emplace(std::string(challenge_id), issuance->claim);
    } else {
      return custody_error(kLiveChallengeCapacityText);
    }
    issuance->challenge_id = std::string(challenge_id);
    return {};
  });
}

// --- Releases ----------------------------------------------------------------------------------

std::expected<std::optional<RetainedReleaseReceipt>, std::string>
DesktopWindows::document_copy_release_receipt(std::string_view window,
                                              std::string_view challenge_id) const {
  return locked([&](Registry& registry, bool poisoned)
                    -> std::expected<std::optional<RetainedReleaseReceipt>, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    return current_entry(registry, &CopyWindowSelection::release_receipts, window, challenge_id);
  });
}

std::expected<DocumentCopyWindowClaim, std::string> DesktopWindows::reserve_document_copy_release(
    std::string_view window, std::string_view challenge_id) const {
  return locked([&](Registry& registry,
                    bool poisoned) -> std::expected<DocumentCopyWindowClaim, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    const auto* claim = find_claim(registry, challenge_id);
    if (!claim) return custody_error(kCaptureMissingText);
    if (auto current = current_copy_window_claim(registry, window, *claim); !current) {
      return std::unexpected(current.error());
    }
    if (claim->prepared) return custody_error(kResumptionNotCaptureText);
    return *claim;
  });
}

std::expected<void, std::string> DesktopWindows::complete_document_copy_release(
    std::string_view window, std::string_view challenge_id, json::Value receipt) {
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    const auto* found = find_claim(registry, challenge_id);
    if (!found) return custody_error(kCaptureAcknowledgementOrphanText);
    if (auto current = current_copy_window_claim(registry, window, *found); !current) {
      return current;
    }
    if (!receipt_is_complete(receipt, challenge_id, *found)) {
      return custody_error(kReceiptIncompleteText);
    }
    if (!receipt_matches_preparation(receipt, *found)) {
      return custody_error(kReceiptChangedPreparationText);
    }
    auto& selection = *registry.copy_selection;
    auto claim = *found;
    selection.release_receipts.insert_or_assign(std::string(challenge_id),
                                                RetainedReleaseReceipt{claim, std::move(receipt)});
    for (auto& [id, issuance] : selection.issuances) {
      if (issuance.challenge_id == challenge_id) issuance.released = true;
    }
    selection.claims.erase(selection.claims.find(challenge_id));
    if (!claim.preparation) return {};
    auto key = resume_key(claim.preparation->operation_id);
    if (const auto* held = find_in(selection.claims, key);
        held && !(held->window_label == claim.window_label &&
                  same_path(held->document_root, claim.document_root) &&
                  same_json(held->document_owner, claim.document_owner) &&
                  held->receiving_route == claim.receiving_route &&
                  same_preparation(held->preparation, claim.preparation))) {
      return custody_error(kReleasedContinuationConflictText);
    }
    claim.prepared = true;
    selection.claims.insert_or_assign(std::move(key), std::move(claim));
    return {};
  });
}

// --- Preparation and resumption ------------------------------------------------------------------

std::expected<void, std::string> DesktopWindows::pin_document_copy_receiving(
    std::string_view window, std::string_view challenge_id, std::string_view operation_id,
    fs::path receiving_root) {
  if (auto challenge = document_copy_challenge(window, challenge_id); !challenge) {
    return std::unexpected(challenge.error());
  }
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    if (!registry.registered(window)) return custody_error(kCopyWindowClosedText);
    if (!registry.copy_selection) return custody_error(kChallengeDisappearedText);
    auto* claim = find_claim(registry, challenge_id);
    if (claim && !claim->preparation &&
        registry.copy_selection->continuation_slots() >= kMaxCopyContinuations) {
      return custody_error(kContinuationCapacityBeforePreparationText);
    }
    if (!claim) return custody_error(kChallengeDisappearedText);
    if (claim->window_label != window) return custody_error(kChallengeOwnerChangedText);
    CopyPreparation preparation{std::string(operation_id), std::move(receiving_root)};
    if (!claim->preparation) {
      claim->preparation = std::move(preparation);
      return {};
    }
    if (same_preparation(claim->preparation, preparation)) return {};
    return custody_error(kChallengePinnedElsewhereText);
  });
}

namespace {

// A replacement owner a retired continuation may adopt: the same document under a new
// incarnation.
bool adoptable_owner(const json::Value& held, const json::Value& offered) {
  const auto* held_id = held.find("documentId");
  if (!held_id || !held_id->is_string()) return false;
  if (!offered.is_object() || offered.as_object().size() != 2) return false;
  const auto* offered_id = offered.find("documentId");
  const auto* incarnation = offered.find("incarnation");
  return offered_id && offered_id->is_string() && offered_id->as_string() == held_id->as_string() &&
         incarnation && incarnation->is_string() && !incarnation->as_string().empty();
}

}  // namespace

std::expected<std::optional<DocumentCopyWindowClaim>, std::string>
DesktopWindows::renew_document_copy_resumption(std::string_view window,
                                               std::string_view operation_id,
                                               const fs::path& document_root,
                                               json::Value document_owner, bool receiving_route) {
  return locked(
      [&](Registry& registry,
          bool poisoned) -> std::expected<std::optional<DocumentCopyWindowClaim>, std::string> {
        if (poisoned) return custody_error(kPoisonedLockText);
        if (!registry.copy_selection) return std::nullopt;
        auto& claims = registry.copy_selection->claims;
        const std::string* pinned_key = nullptr;
        for (const auto& [key, claim] : claims) {
          if (!claim.preparation || claim.preparation->operation_id != operation_id) continue;
          if (pinned_key) return custody_error(kConflictingContinuationsText);
          pinned_key = &key;
        }
        if (!pinned_key) return std::nullopt;
        const auto& held = claims.find(*pinned_key)->second;
        if (held.window_label != window || !same_path(held.document_root, document_root) ||
            held.receiving_route != receiving_route ||
            !adoptable_owner(held.document_owner, document_owner)) {
          return custody_error(kPreparedCopyChangedText);
        }
        if (!held.retired && !same_json(held.document_owner, document_owner)) {
          return custody_error(kLiveContinuationOwnerText);
        }
        auto renewed = held;
        renewed.document_owner = std::move(document_owner);
        renewed.prepared = true;
        renewed.retired = false;
        if (auto current = current_copy_window_claim(registry, window, renewed); !current) {
          return std::unexpected(current.error());
        }
        auto key = resume_key(operation_id);
        if (*pinned_key != key && claims.contains(key)) {
          return custody_error(kPreparedOperationElsewhereText);
        }
        claims.erase(claims.find(*pinned_key));
        claims.insert_or_assign(std::move(key), renewed);
        return renewed;
      });
}

std::expected<void, std::string> DesktopWindows::pin_document_copy_resumption(
    std::string_view window, std::string_view operation_id, const fs::path& document_root,
    json::Value document_owner, bool receiving_route, fs::path receiving_root) {
  if (auto current = require_current_draft_document(window, document_root); !current) {
    return current;
  }
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    if (!registry.registered(window) || !registry.owns(window, document_root)) {
      return custody_error(kResumptionWindowChangedText);
    }
    auto& selection = registry.selection();
    auto key = resume_key(operation_id);
    std::optional<CopyPreparation> preparation =
        CopyPreparation{std::string(operation_id), receiving_root};
    if (const auto* held = find_in(selection.claims, key)) {
      if (held->retired || !held->prepared || held->window_label != window ||
          !same_path(held->document_root, document_root) ||
          !same_json(held->document_owner, document_owner) ||
          held->receiving_route != receiving_route ||
          !same_preparation(held->preparation, preparation)) {
        return custody_error(kResumptionMismatchText);
      }
      return {};
    }
    if (selection.continuation_slots() >= kMaxCopyContinuations) {
      return custody_error(kContinuationCapacityText);
    }
    selection.claims.emplace(
        std::move(key),
        DocumentCopyWindowClaim{std::string(window), document_root, std::move(receiving_root),
                                std::move(preparation), std::move(document_owner), true, false,
                                receiving_route});
    return {};
  });
}

}  // namespace vexo::desktop
