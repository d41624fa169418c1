// Document custody of the window registry: path keys, opens and unresolved documents, Receiving
// leases and window removal. Every operation runs whole under the registry lock.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "windows/window_registry.hpp"

namespace vexo::desktop {

namespace fs = std::filesystem;

// --- Keys ------------------------------------------------------------------------------------

namespace {

// The components of a path as the path comparison sees them: the root, then the names between
// separators, without empty names and without "." except as the first name of a relative path.
class PathComponents {
 public:
  // Keeps a view into the path's own text, so the path must outlive this object; a temporary path
  // would leave the view dangling. One leading slash is taken as the root here, and further ones
  // turn into empty names that next() skips.
  explicit PathComponents(const fs::path& path) : rest_(path.native()) {
    if (!rest_.empty() && rest_.front() == '/') {
      rooted_ = true;
      rest_.remove_prefix(1);
    }
  }
  bool rooted() const { return rooted_; }

  // Cuts one name per turn off the front of the remaining text. "/d//./a/" is rooted and yields
  // "d", then "a", then nothing: the empty name between the slashes, the "." and the trailing
  // separator are passed over.
  std::optional<std::string_view> next() {
    while (!rest_.empty()) {
      auto end = rest_.find('/');
      auto name = rest_.substr(0, end);
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
      // The flag is used up by the first name cut off, whether or not it is returned. So "./a"
      // yields "." and "a" and is a different key from "a", while "a/./b" and "a/b" are one key.
      bool first = std::exchange(first_, false);
      if (name.empty()) continue;
      if (name == "." && !(first && !rooted_)) continue;
      return name;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool rooted_ = false;
  bool first_ = true;
};

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  // Identical text needs no walk; the loop below handles differing spellings of one path.
  if (a.native() == b.native()) return true;
  PathComponents left(a), right(b);
  if (left.rooted() != right.rooted()) return false;
  while (true) {
    auto x = left.next();
    auto y = right.next();
    // Compares the optionals themselves, so a path that ends early differs from a longer one: for
    // "/d" and "/d/a" the second turn compares nothing with "a". Past this line both sides have
    // either the same name or no name left.
    if (x != y) return false;
    if (!x) return true;
  }
}

// Hashes the same components that same_path compares, because equal keys must have equal hashes.
// Hashing the raw text would put "/d/a" and "/d/a/" under different hashes and lookups would miss.
// A change to the component rules has to reach both functions, which sharing PathComponents
// ensures.
std::size_t PathKeyHash::operator()(const fs::path& path) const noexcept {
  PathComponents components(path);
  std::size_t hash = components.rooted() ? 0x9e3779b97f4a7c15u : 0;
  while (auto name = components.next()) {
    hash ^= std::hash<std::string_view>{}(*name) + 0x9e3779b97f4a7c15u + (hash << 6) + (hash >> 2);
  }
  return hash;
}

bool same_json(const json::Value& a, const json::Value& b) {
  if (a == b) return true;
  // Values of different kinds, and scalars that already compared unequal, are settled here.
  // Objects and arrays go on, since member order may be the sole difference.
  if (a.kind() != b.kind() || !(a.is_object() || a.is_array())) return false;
  // Sorting happens on copies, so the caller's values keep their member order.
  auto left = a;
  auto right = b;
  json::sort_keys(left);
  json::sort_keys(right);
  return left == right;
}

// --- Registry lookups ----------------------------------------------------------------------------

const std::string* DesktopWindows::Registry::owner(const fs::path& path) const {
  // The pointer refers to the label stored in the map and is good until that entry is erased.
  // Callers use it under the lock and copy the label if they hand it out.
  auto it = opens.find(path);
  return it == opens.end() ? nullptr : &it->second;
}

bool DesktopWindows::Registry::owns(std::string_view window, const fs::path& path) const {
  const auto* label = owner(path);
  return label && *label == window;
}

const PendingDocument* DesktopWindows::Registry::pending_record(const fs::path& path) const {
  // A map that was never created and a path without a record both give null, so callers need no
  // separate test for the map.
  if (!pending) return nullptr;
  auto it = pending->find(path);
  return it == pending->end() ? nullptr : &it->second;
}

// Returns the stored record itself, not a copy, so that a caller can mark it as closing in place.
// Null covers both missing copy custody and a path without a lease.
ReceivingWindowDocument* DesktopWindows::Registry::lease(const fs::path& path) {
  if (!copy_selection) return nullptr;
  auto it = copy_selection->receiving_documents.find(path);
  return it == copy_selection->receiving_documents.end() ? nullptr : &it->second;
}

const ReceivingWindowDocument* DesktopWindows::Registry::lease(const fs::path& path) const {
  // Shares the lookup above, which changes nothing itself; the result is const again for the
  // caller.
  return const_cast<Registry*>(this)->lease(path);
}

CopyWindowSelection& DesktopWindows::Registry::selection() {
  // Copy custody comes into being with the first write. Read paths go through lease() or test the
  // optional, so a mere query does not create it.
  if (!copy_selection) copy_selection.emplace();
  return *copy_selection;
}

namespace {

template <class Map, class Predicate>
void erase_where(std::optional<Map>& map, Predicate predicate) {
  // The predicate sees the record, not its key; a map that was never created counts as empty.
  if (map) std::erase_if(*map, [&](const auto& entry) { return predicate(entry.second); });
}

template <class Map>
void erase_key(std::optional<Map>& map, const fs::path& path) {
  if (map) map->erase(path);
}

// Marks the window's leases, except the one of `kept`, as closing and hands back copies.
std::optional<std::vector<ReceivingWindowDocument>> retire_window_leases(
    std::optional<CopyWindowSelection>& selection, std::string_view window, const fs::path* kept) {
  // Stays empty unless a lease matches, so a caller never gets a present but empty list.
  std::optional<std::vector<ReceivingWindowDocument>> retired;
  if (!selection) return retired;
  for (auto& [path, lease] : selection->receiving_documents) {
    if (lease.window != window || (kept && same_path(lease.path, *kept))) continue;
    // Marked before it is copied, so that the copy handed back also says closing. The lease itself
    // stays in the map until release_closed_receiving_document removes it. A lease that was
    // closing already is handed back again.
    lease.closing = true;
    if (!retired) retired.emplace();
    retired->push_back(lease);
  }
  return retired;
}

// Drops the window's opens except the paths that `keep` holds on to.
template <class Keep>
void drop_window_opens(PathMap<std::string>& opens, std::string_view window, Keep keep) {
  std::erase_if(opens,
                [&](const auto& entry) { return entry.second == window && !keep(entry.first); });
}

bool listed(const std::optional<std::vector<ReceivingWindowDocument>>& leases,
            const fs::path& path) {
  return leases && std::ranges::any_of(
                       *leases, [&](const auto& lease) { return same_path(lease.path, path); });
}

}  // namespace

// --- Opens and unresolved documents ------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> DesktopWindows::claim_document(
    std::string_view window, const fs::path& path) {
  return locked([&](Registry& registry,
                    bool poisoned) -> std::expected<std::optional<std::string>, std::string> {
    // The lock reports poisoning to each operation as a flag. Operations that can return a text
    // refuse with this one; the others here change nothing and give an empty result.
    if (poisoned) return custody_error(kPoisonedLockText);
    if (!registry.registered(window)) return custody_error(kWindowClosedText);
    // Returns the current owner, which may be the calling window itself; an empty optional means
    // the path was newly claimed. This comes before the cap, so a document that is already open
    // still reports its owner when 32 documents are unresolved.
    if (const auto* owner = registry.owner(path)) return *owner;
    // The cap counts unresolved documents, not opens: with 32 of them no new path can be claimed
    // until one is released.
    if (registry.pending && registry.pending->size() >= kMaxPendingDocuments) {
      return custody_error(kTooManyPendingText);
    }
    registry.opens.emplace(path, std::string(window));
    return std::nullopt;
  });
}

std::optional<PendingDocument> DesktopWindows::pending_document(const fs::path& path) const {
  return locked([&](Registry& registry, bool poisoned) -> std::optional<PendingDocument> {
    const auto* record = poisoned ? nullptr : registry.pending_record(path);
    if (!record) return std::nullopt;
    // Hands out a copy, since the stored record may be replaced or erased once the lock is
    // released.
    return *record;
  });
}

void DesktopWindows::release_document(std::string_view window, const fs::path& path) {
  locked([&](Registry& registry, bool poisoned) {
    // An unresolved document or a leased path keeps its open here. Those end through
    // release_closed_pending_document and release_closed_receiving_document, which check the exact
    // record first; dropping the open now would let another window claim a path whose close is
    // still outstanding.
    if (poisoned || registry.pending_record(path) || !registry.owns(window, path) ||
        registry.lease(path)) {
      return;
    }
    retire_copy_window_claims(registry.copy_selection, window, &path);
    registry.opens.erase(path);
    erase_key(registry.active_operations, path);
  });
}

std::optional<std::vector<ReceivingWindowDocument>> DesktopWindows::finish_document_open(
    std::string_view window, const fs::path& path) {
  // Settles the window on one path. If it owns /a, /b with a lease, /c unresolved and /d,
  // finishing /a keeps /a, marks the lease of /b as closing, keeps the opens of /b and /c, and
  // drops /d. It adds no open for the path; that must have been claimed before.
  return locked([&](Registry& registry, bool poisoned) {
    std::optional<std::vector<ReceivingWindowDocument>> retired;
    if (poisoned) return retired;
    retire_copy_window_claims(registry.copy_selection, window, nullptr);
    retired = retire_window_leases(registry.copy_selection, window, &path);
    erase_where(registry.active_operations,
                [&](const ActiveOperationClaim& claim) { return claim.document.window == window; });
    erase_key(registry.pending, path);
    erase_where(registry.admitted, [&](const AdmittedDocument& admitted) {
      return admitted.document.window == window;
    });
    // Runs after the leases were retired and the path's unresolved record was erased, because the
    // test for what to keep reads both results. The finished path is named on its own, as it has
    // no such record any more.
    drop_window_opens(registry.opens, window, [&](const fs::path& owned) {
      return same_path(owned, path) || registry.pending_record(owned) || listed(retired, owned);
    });
    return retired;
  });
}

std::expected<bool, std::string> DesktopWindows::retain_pending_document(
    std::string_view window, const fs::path& path, std::string_view document_id) {
  // The result tells whether the window is still registered. A closed window is not refused, so a
  // document whose window went away during the open can still be kept as unresolved.
  return locked([&](Registry& registry, bool poisoned) -> std::expected<bool, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    // A path without an owner passes, as does one this window already holds; just a different
    // owner is refused.
    if (const auto* owner = registry.owner(path); owner && *owner != window) {
      return custody_error(kOtherWindowOwnsUnresolvedText);
    }
    registry.opens.insert_or_assign(path, std::string(window));
    erase_key(registry.active_operations, path);
    bool registered = registry.registered(window);
    // The highest number is never issued, since stepping past it would wrap to zero and repeat
    // earlier claim identifiers.
    if (registry.sequence == std::numeric_limits<std::uint64_t>::max()) {
      return custody_error(kAdmissionSequenceExhaustedText);
    }
    // The number is used, then advanced: at sequence 7 the claim is "window-admission-7" and the
    // next one gets 8.
    auto claim_id = fmt::format("{}{}", kWindowAdmissionPrefix, registry.sequence++);
    erase_key(registry.admitted, path);
    if (!registry.pending) registry.pending.emplace();
    // Retaining the same path again replaces the record under a new claim identifier, so a release
    // that still carries the earlier record no longer matches and does nothing.
    registry.pending->insert_or_assign(
        path, PendingDocument{path, std::string(window), std::string(document_id), claim_id});
    return registered;
  });
}

void DesktopWindows::release_closed_pending_document(const PendingDocument& document) {
  locked([&](Registry& registry, bool poisoned) {
    const auto* record = poisoned ? nullptr : registry.pending_record(document.path);
    // Path, window, document and claim must all match. A late release for a record that has since
    // been replaced is ignored without an error.
    if (!record || record->window != document.window ||
        record->document_id != document.document_id || record->claim_id != document.claim_id) {
      return;
    }
    registry.pending->erase(document.path);
    // The record pointer dangles after the erase above, so the caller's copy is used from here on.
    // The open is dropped only if the same window still holds it.
    if (registry.owns(document.window, document.path)) registry.opens.erase(document.path);
  });
}

std::expected<void, std::string> DesktopWindows::require_current_draft_document(
    std::string_view window, const fs::path& path) const {
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    // Ownership alone is not enough: an unresolved document also has an open, so its record is
    // tested separately.
    if (!registry.registered(window) || !registry.owns(window, path) ||
        registry.pending_record(path)) {
      return custody_error(kNoLongerOwnsActiveDocumentText);
    }
    return {};
  });
}

RemovedWindow DesktopWindows::remove_with_receiving(std::string_view label) {
  return locked([label](Registry& registry, bool poisoned) {
    RemovedWindow removed;
    if (poisoned) return removed;
    // Must come before the opens are dropped, since this list decides which of them stay. No path
    // is excepted, so every lease of the window is marked as closing.
    removed.receiving = retire_window_leases(registry.copy_selection, label, nullptr);
    // An unknown label is no error; the remaining custody under that label is still cleared.
    if (auto it = registry.windows.find(label); it != registry.windows.end()) {
      registry.windows.erase(it);
    }
    if (auto& selection = registry.copy_selection) {
      auto of_window = [label](const auto& entry) {
        const auto& value = entry.second;
        // Copy claims carry the window label themselves, while issuances and release receipts
        // carry it inside their embedded claim. One predicate serves all three maps by testing
        // which form the record has.
        if constexpr (requires { value.window_label; }) {
          return value.window_label == label;
        } else {
          return value.claim.window_label == label;
        }
      };
      std::erase_if(selection->claims, of_window);
      std::erase_if(selection->issuances, of_window);
      std::erase_if(selection->release_receipts, of_window);
    }
    erase_where(registry.active_operations, [label](const ActiveOperationClaim& claim) {
      return claim.document.window == label;
    });
    erase_where(registry.admitted, [label](const AdmittedDocument& admitted) {
      return admitted.document.window == label;
    });
    // Relies on the window having been erased above; otherwise the replacement could be the label
    // that is being removed.
    if (registry.last_focused == label) {
      // The map orders labels by their bytes, a prefix first: the smallest remaining label.
      registry.last_focused = registry.windows.empty()
                                  ? std::nullopt
                                  : std::optional<std::string>(registry.windows.begin()->first);
    }
    // The unresolved records are copied out but stay in the registry, so that
    // release_closed_pending_document can still match them after the window is gone.
    if (registry.pending) {
      for (const auto& [path, record] : *registry.pending) {
        if (record.window == label) removed.pending.push_back(record);
      }
    }
    // Paths that still await a close remain owned by the removed label. Until they are released,
    // claim_document from another window gets that label back instead of the path.
    drop_window_opens(registry.opens, label, [&](const fs::path& owned) {
      return listed(removed.receiving, owned) ||
             std::ranges::any_of(removed.pending,
                                 [&](const auto& record) { return same_path(record.path, owned); });
    });
    if (registry.updating_window == label) registry.updating_window.reset();
    return removed;
  });
}

// --- Receiving leases --------------------------------------------------------------------------

namespace {

// 32 digits and 4 hyphens.
constexpr std::size_t kIncarnationLength = 36;

// Lower-case canonical UUID text: 8-4-4-4-12 hexadecimal digits.
bool is_canonical_incarnation(std::string_view text) {
  if (text.size() != kIncarnationLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+5=13, 18 and 23.
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // A hyphen is required at those places and refused elsewhere. Upper-case digits fail too, so
    // one incarnation has one spelling.
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_receiving_owner(const json::Value& owner, std::string_view document_id) {
  // Exactly two members, and both are looked up by name below, so an owner with additional data is
  // refused.
  if (!owner.is_object() || owner.as_object().size() != 2) return false;
  const auto* id = owner.find("documentId");
  const auto* incarnation = owner.find("incarnation");
  return id && id->is_string() && id->as_string() == document_id && incarnation &&
         incarnation->is_string() && is_canonical_incarnation(incarnation->as_string());
}

}  // namespace

// Tells three cases apart. A window without leases gets an empty optional; a window with leases,
// none of them live for this document, gets an error; otherwise a copy of the lease is returned.
// If its one lease is for "d1" and closing, asking for "d1" or "d2" gives the error.
std::expected<std::optional<ReceivingWindowDocument>, std::string>
DesktopWindows::receiving_document(std::string_view window, std::string_view document_id) const {
  return locked(
      [&](Registry& registry,
          bool poisoned) -> std::expected<std::optional<ReceivingWindowDocument>, std::string> {
        if (poisoned) return custody_error(kPoisonedLockText);
        if (!registry.registered(window)) return custody_error(kReceivingWindowClosedText);
        if (!registry.copy_selection) return std::nullopt;
        bool holds_any = false;
        const ReceivingWindowDocument* found = nullptr;
        for (const auto& [path, lease] : registry.copy_selection->receiving_documents) {
          if (lease.window != window) continue;
          holds_any = true;
          if (!lease.closing && lease.document_id == document_id) {
            found = &lease;
            break;
          }
        }
        if (!holds_any) return std::nullopt;
        if (!found) return custody_error(kReceivingClosingText);
        // The lease must still agree with the opens and must not have become unresolved; a lease
        // by itself does not prove that the window holds the document.
        if (!registry.owns(window, found->path) || registry.pending_record(found->path)) {
          return custody_error(kReceivingWindowChangedText);
        }
        return *found;
      });
}

std::expected<void, std::string> DesktopWindows::retain_receiving_open(std::string_view window,
                                                                       const fs::path& path,
                                                                       std::string_view document_id,
                                                                       json::Value owner) {
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    // The path must have been claimed by this window beforehand; a lease never creates the open
    // here.
    if (!registry.registered(window) || !registry.owns(window, path) ||
        registry.pending_record(path) || !is_receiving_owner(owner, document_id)) {
      return custody_error(kReceivingOpenChangedText);
    }
    const auto* existing = registry.lease(path);
    // A live lease may be retained again under the same owner, whatever the order of the owner's
    // members. A closing one has to finish its close first, even for the same owner.
    if (existing && (existing->closing || !same_json(existing->owner, owner))) {
      return custody_error(kReceivingReadmissionText);
    }
    auto& leases = registry.selection().receiving_documents;
    // Replacing a lease does not enlarge the map, so the cap applies to new paths: with 32 leases
    // an existing one can be renewed, but a 33rd is refused.
    if (!existing && leases.size() >= kMaxReceivingLeases) {
      return custody_error(kReceivingCapacityText);
    }
    leases.insert_or_assign(
        path, ReceivingWindowDocument{std::string(window), path, std::string(document_id),
                                      std::move(owner), false});
    return {};
  });
}

std::expected<void, std::string> DesktopWindows::clear_receiving_after_ordinary_open(
    std::string_view window, const fs::path& path) const {
  // Checks and changes nothing. Any lease on the path refuses the ordinary open, whether it is
  // live or closing.
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    if (!registry.registered(window) || !registry.owns(window, path)) {
      return custody_error(kOrdinaryOpenChangedText);
    }
    if (registry.lease(path)) return custody_error(kOrdinaryReplacesReceivingText);
    return {};
  });
}

std::optional<ReceivingWindowDocument> DesktopWindows::retire_receiving_root(
    std::string_view window, const fs::path& path) {
  return locked([&](Registry& registry, bool poisoned) -> std::optional<ReceivingWindowDocument> {
    auto* lease = poisoned ? nullptr : registry.lease(path);
    if (!lease || lease->window != window || !registry.owns(window, path)) return std::nullopt;
    // The lease and the open both remain, so the path stays taken until the close is acknowledged.
    // Calling this again for a closing lease gives the same record back.
    lease->closing = true;
    auto retired = *lease;
    retire_copy_window_claims(registry.copy_selection, window, &path);
    return retired;
  });
}

std::optional<ReceivingWindowDocument> DesktopWindows::retired_receiving_document(
    const fs::path& path) const {
  return locked([&](Registry& registry, bool poisoned) -> std::optional<ReceivingWindowDocument> {
    const auto* lease = poisoned ? nullptr : registry.lease(path);
    // Looked up by path alone and without asking whether the window is registered, so clean-up can
    // be found after the window was removed.
    if (!lease || !lease->closing || !registry.owns(lease->window, path)) return std::nullopt;
    return *lease;
  });
}

std::expected<void, std::string> DesktopWindows::retain_retired_receiving_open(
    ReceivingWindowDocument lease) {
  // Puts a closing lease back into custody together with its open, even when neither is stored any
  // more. The window need not be registered.
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    const auto* owner = registry.owner(lease.path);
    // Accepts a path that nobody owns or that the lease's own window owns. A lease that is not
    // marked as closing is refused.
    if (!lease.closing || (owner && *owner != lease.window) ||
        registry.pending_record(lease.path)) {
      return custody_error(kCleanupOtherOwnerText);
    }
    const auto* stored = registry.lease(lease.path);
    // A stored lease may be live or closing; one with the same window and owner is overwritten by
    // the closing one, document identifier included.
    if (stored && (stored->window != lease.window || !same_json(stored->owner, lease.owner))) {
      return custody_error(kCleanupLeaseReplacedText);
    }
    auto& leases = registry.selection().receiving_documents;
    if (!stored && leases.size() >= kMaxReceivingLeases) return custody_error(kCleanupCapacityText);
    registry.opens.insert_or_assign(lease.path, lease.window);
    // The key is copied first because the lease is moved in the same call, and its path would move
    // along with it. The open above is written before that for the same reason.
    auto path = lease.path;
    leases.insert_or_assign(std::move(path), std::move(lease));
    return {};
  });
}

std::expected<void, std::string> DesktopWindows::require_retained_receiving_close(
    const ReceivingWindowDocument& lease) const {
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    const auto* stored = registry.lease(lease.path);
    if (!stored) return custody_error(kCleanupMissingText);
    // Every field has to match, the document identifier too, unlike in
    // release_closed_receiving_document.
    if (!stored->closing || stored->window != lease.window ||
        stored->document_id != lease.document_id || !same_json(stored->owner, lease.owner) ||
        !registry.owns(stored->window, lease.path)) {
      return custody_error(kCleanupChangedText);
    }
    return {};
  });
}

std::expected<void, std::string> DesktopWindows::release_closed_receiving_document(
    const ReceivingWindowDocument& lease) {
  return locked([&](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return custody_error(kPoisonedLockText);
    const auto* stored = registry.lease(lease.path);
    if (!stored) return custody_error(kCleanupMissingText);
    // The document identifier is not compared: a reopen under the same owner closes as one.
    if (!stored->closing || stored->window != lease.window ||
        !same_json(stored->owner, lease.owner) || !registry.owns(stored->window, lease.path)) {
      return custody_error(kCloseCompletionReplacedText);
    }
    // The claims that borrow the lease are retired before it goes. The lookup above proves that
    // copy custody exists, and the caller's copy supplies the path because the stored pointer
    // dangles after the erase.
    retire_copy_window_claims(registry.copy_selection, lease.window, &lease.path);
    registry.copy_selection->receiving_documents.erase(lease.path);
    // From here on any registered window can claim the path again.
    registry.opens.erase(lease.path);
    return {};
  });
}

// --- Inspection --------------------------------------------------------------------------------

namespace {

template <class Map, class Out>
void copy_into(const Map& map, Out& out) {
  for (const auto& [key, value] : map) {
    // Path keys are stored as their text, the spelling under which they were first inserted; the
    // other maps already have text keys.
    if constexpr (std::is_same_v<std::decay_t<decltype(key)>, fs::path>) {
      out.emplace(key.native(), value);
    } else {
      out.emplace(key, value);
    }
  }
}

}  // namespace

CustodySnapshot DesktopWindows::custody() const {
  // Everything is copied under one lock, so the maps in a snapshot agree with one another. A map
  // that was never created looks the same as an empty one.
  return locked([](Registry& registry, bool poisoned) {
    CustodySnapshot snapshot;
    if (poisoned) return snapshot;
    copy_into(registry.opens, snapshot.opens);
    if (registry.pending) copy_into(*registry.pending, snapshot.pending);
    if (registry.admitted) copy_into(*registry.admitted, snapshot.admitted);
    if (registry.active_operations) {
      copy_into(*registry.active_operations, snapshot.active_operations);
    }
    if (const auto& selection = registry.copy_selection) {
      copy_into(selection->claims, snapshot.claims);
      copy_into(selection->receiving_documents, snapshot.receiving_documents);
      copy_into(selection->issuances, snapshot.issuances);
      copy_into(selection->release_receipts, snapshot.release_receipts);
    }
    // The next number to be issued, not the last one used.
    snapshot.sequence = registry.sequence;
    return snapshot;
  });
}

}  // namespace vexo::desktop
