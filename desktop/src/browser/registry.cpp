// The session registry: the one bookkeeping of surfaces and pane presentations, behind the turns
// of one asynchronous lock, so that holding or awaiting it never blocks a thread, and the calls
// that wait for it are bounded and hold no place of their way in.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <limits>

#include "browser/surfaces.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

constexpr std::uint64_t kMaxStamp = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view kNotOpenText = "browser surface session is not open";
constexpr std::string_view kCollisionText = "browser surface session identifier collision";

// The queue is shared because every Turn built on it holds a pointer to it, while the registry
// itself is handed out by reference and relies on the slot being static.
struct RegistrySlot {
  std::shared_ptr<TurnQueue> turns = std::make_shared<TurnQueue>(std::string(kBrowserSessionsName));
  BrowserSessionRegistry registry;
};

// Lets try_lock_session_registry, session_registry_created and the lease destructor ask about the
// registry without building it.
std::atomic<bool> g_created{false};

// The static is built once, on the first call, even when threads race for it. The flag is set
// after construction, so whoever reads true finds a finished slot.
RegistrySlot& slot() {
  static RegistrySlot instance;
  g_created.store(true);
  return instance;
}

// Stops at the maximum instead of wrapping to 0, since a wrapped stamp would make the newest
// surface look like the oldest to eviction_candidate.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == kMaxStamp ? value : value + 1;
}

}  // namespace

// Opens a record or renews its stamp. A label held under another session id is refused before the
// counter moves, so a collision changes nothing. A new record takes a fresh generation, which is
// how a reopened label is told from its predecessor.
Status BrowserSessionRegistry::touch(const std::string& label, std::string_view session_id) {
  auto found = sessions.find(label);
  if (found != sessions.end() && found->second.session_id != session_id) {
    return std::unexpected(std::string(kCollisionText));
  }
  touch_counter = saturating_increment(touch_counter);
  if (found != sessions.end()) {
    found->second.touched = touch_counter;
  } else {
    BrowserSessionRecord record;
    record.session_id = std::string(session_id);
    record.touched = touch_counter;
    record.generation = ++generations_;
    sessions.emplace(label, std::move(record));
  }
  return {};
}

Status BrowserSessionRegistry::admit(const std::string& label, std::string_view session_id,
                                     const std::optional<DataStoreId>& data_store) {
  // Checked before touch, so a refused store neither renews the stamp nor creates a record. After
  // touch the record surely exists, which at() below relies on.
  if (auto valid = validate_data_store(label, data_store); !valid) return valid;
  if (auto touched = touch(label, session_id); !touched) return touched;
  sessions.at(label).data_store = data_store;
  return {};
}

Status BrowserSessionRegistry::validate_identity(const std::string& label,
                                                 std::string_view session_id) const {
  auto found = sessions.find(label);
  if (found == sessions.end()) return std::unexpected(std::string(kNotOpenText));
  if (found->second.session_id != session_id) return std::unexpected(std::string(kCollisionText));
  return {};
}

// A label without a record passes, as there is nothing to conflict with. Otherwise the stores must
// be equal, where two empty values count as equal and an id against an empty value is refused.
Status BrowserSessionRegistry::validate_data_store(
    const std::string& label, const std::optional<DataStoreId>& data_store) const {
  auto found = sessions.find(label);
  if (found == sessions.end() || found->second.data_store == data_store) return {};
  return std::unexpected(
      std::string("close this Browser surface before changing its incognito setting"));
}

// Picks the least recently touched resident that nobody needs: not the one being opened, not
// leased and not shown by an unreleased presentation. With stamps a=7, b=3, c=5 and a lease on b,
// the answer is c. Empty means that nothing can be given up.
std::optional<std::string> BrowserSessionRegistry::eviction_candidate(
    const std::set<std::string>& resident, const std::string& opening) const {
  std::optional<std::string> chosen;
  std::uint64_t chosen_touched = 0;
  // The set is in ascending byte order, so the first of equal stamps is the smallest label.
  for (const auto& label : resident) {
    if (label == opening) continue;
    auto record = sessions.find(label);
    if (record == sessions.end() || record->second.leases != 0) continue;
    if (auto presented = presentations.find(label);
        presented != presentations.end() && !presented->second.released) {
      continue;
    }
    if (!chosen || record->second.touched < chosen_touched) {
      chosen = label;
      chosen_touched = record->second.touched;
    }
  }
  return chosen;
}

Status BrowserSessionRegistry::claim_presentation(const std::string& owner,
                                                  const std::string& label,
                                                  const BrowserPaneClaim& claim) {
  if (auto valid = session_label(claim.session_id); !valid) return valid;
  if (!valid_mount(claim)) {
    return std::unexpected(std::string("browser pane presentation identity is invalid"));
  }
  auto stale = [] { return std::unexpected(std::string("browser pane presentation is stale")); };
  if (auto found = presentations.find(label); found != presentations.end()) {
    const auto& present = found->second;
    if (present.owner != owner || present.claim.session_id != claim.session_id) {
      return std::unexpected(std::string("browser pane presentation owner mismatch"));
    }
    // With order 5 in place, 4 is stale and 6 takes over. Order 5 again succeeds only as a repeat
    // of the same mount id that is not yet released, so a resent claim is harmless but a released
    // mount cannot come back.
    if (claim.mount_order < present.claim.mount_order) return stale();
    if (claim.mount_order == present.claim.mount_order) {
      if (claim.mount_id == present.claim.mount_id && !present.released) return {};
      return stale();
    }
  } else {
    auto retired = retired_mount_orders.find(owner);
    // An owner with nothing retired has floor 0, which every valid claim passes because
    // valid_mount demands an order of at least 1.
    std::uint64_t floor = retired == retired_mount_orders.end() ? 0 : retired->second;
    if (claim.mount_order <= floor) {
      return std::unexpected(std::string("browser pane presentation is retired"));
    }
    // Released presentations still count towards the window's limit, but they alone can make room,
    // the lowest mount order first.
    std::size_t owned = 0;
    auto oldest_released = presentations.end();
    for (auto it = presentations.begin(); it != presentations.end(); ++it) {
      if (it->second.owner != owner) continue;
      ++owned;
      if (it->second.released &&
          (oldest_released == presentations.end() ||
           it->second.claim.mount_order < oldest_released->second.claim.mount_order)) {
        oldest_released = it;
      }
    }
    if (owned >= kPresentationsPerWindow) {
      if (oldest_released == presentations.end()) {
        return std::unexpected(std::string("browser pane presentation limit reached"));
      }
      // The floor takes over the memory of the erased entry, so it must be raised before the
      // erase. After dropping order 4, a late claim with order 4 is refused as retired while 5
      // passes. The maximum keeps the floor from ever sinking.
      auto& floor_now = retired_mount_orders[owner];
      floor_now = std::max(floor_now, oldest_released->second.claim.mount_order);
      presentations.erase(oldest_released);
    }
  }
  // Replaces the whole entry, so a newer mount inherits neither the released flag nor other state
  // of the one before it.
  presentations[label] = BrowserPanePresentation{owner, claim, 0, false, false};
  return {};
}

bool BrowserSessionRegistry::has_presentation(const std::string& label) const {
  auto found = presentations.find(label);
  return found != presentations.end() && !found->second.released;
}

// Asks about the whole window: one unreleased presentation of any label blocks it.
// require_legacy_presentation asks about a single label instead.
Status BrowserSessionRegistry::require_legacy_display(std::string_view owner) const {
  for (const auto& [label, present] : presentations) {
    if (present.owner == owner && !present.released) {
      return std::unexpected(std::string(
          "browser pane presentations own this window; use a pane presentation to display "
          "another page"));
    }
  }
  return {};
}

Status BrowserSessionRegistry::require_legacy_presentation(const std::string& label) const {
  if (has_presentation(label)) {
    return std::unexpected(std::string("browser surface is owned by a pane presentation"));
  }
  return {};
}

// Drops records whose surface is gone, leased or not. Tickets still out for them are then ignored
// by release_lease.
void BrowserSessionRegistry::reconcile(const std::set<std::string>& live_surfaces) {
  std::erase_if(sessions, [&](const auto& entry) { return !live_surfaces.contains(entry.first); });
}

void BrowserSessionRegistry::reconcile_presentation_owners(
    const std::set<std::string>& live_windows) {
  std::erase_if(presentations,
                [&](const auto& entry) { return !live_windows.contains(entry.second.owner); });
  // Floors last as long as their window. A later window of the same label starts again from floor
  // 0.
  std::erase_if(retired_mount_orders,
                [&](const auto& entry) { return !live_windows.contains(entry.first); });
}

Outcome<LeaseTicket> BrowserSessionRegistry::acquire_lease(const std::string& label,
                                                           std::string_view session_id,
                                                           bool exclusive) {
  // Since the identity must already match, the touch below can only renew a record here, never
  // open one.
  if (auto valid = validate_identity(label, session_id); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Only a second exclusive lease is refused; shared leases and one exclusive lease can stand side
  // by side. The test comes before any change, so a refusal leaves stamp and count alone.
  if (exclusive && sessions.at(label).exclusive) {
    return std::unexpected(std::string(kExclusiveAutomationText));
  }
  if (auto touched = touch(label, session_id); !touched) {
    return std::unexpected(std::move(touched.error()));
  }
  auto& record = sessions.at(label);
  record.leases = saturating_increment(record.leases);
  if (exclusive) record.exclusive = true;
  return LeaseTicket{label, exclusive, record.generation};
}

void BrowserSessionRegistry::release_lease(const LeaseTicket& ticket) {
  auto found = sessions.find(ticket.label);
  // A record of another generation belongs to a surface opened after the lease was taken.
  if (found == sessions.end() || found->second.generation != ticket.generation) return;
  if (found->second.leases > 0) --found->second.leases;
  // Only the exclusive holder's ticket clears the flag, so a shared lease that ends earlier does
  // not let a second exclusive one in.
  if (ticket.exclusive) found->second.exclusive = false;
}

// --- The lock ----------------------------------------------------------------------------------

asio::awaitable<Outcome<LockedRegistry>> lock_session_registry(const shell::IpcCall& call) {
  auto& instance = slot();
  auto waiting = call_turn(call, instance.turns);
  auto turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  // The turn travels with the registry reference, so the lock is held for as long as the caller
  // keeps the result.
  co_return LockedRegistry(std::move(*turn), instance.registry);
}

asio::awaitable<LockedRegistry> task_lock_session_registry() {
  auto& instance = slot();
  auto waiting = task_turn(instance.turns);
  auto turn = co_await std::move(waiting);
  co_return LockedRegistry(std::move(turn), instance.registry);
}

// Never waits and never creates the registry. Empty means either that it does not exist yet or
// that another holder has the lock.
std::optional<LockedRegistry> try_lock_session_registry() {
  if (!g_created.load()) return std::nullopt;
  auto& instance = slot();
  auto guard = instance.turns->lock().try_acquire();
  if (!guard.owns_lock()) return std::nullopt;
  return LockedRegistry(Turn(instance.turns, std::nullopt, std::move(guard)), instance.registry);
}

bool session_registry_created() {
  return g_created.load();
}

// Releases at once when the lock is free and otherwise hands the work to a task on the lease's
// executor. A lease that is not held has nothing to give back.
BrowserSessionLease::~BrowserSessionLease() {
  if (!held_ || !g_created.load()) return;
  if (auto locked = try_lock_session_registry()) {
    (*locked)->release_lease(ticket_);
    return;
  }
  if (!executor_) return;
  // The lock is busy: a task waits for it, so the dropping thread never blocks.
  asio::co_spawn(
      executor_,
      [ticket = ticket_]() -> asio::awaitable<void> {
        // The task works on its own copy of the ticket, because the lease object is gone by the
        // time the lock is granted.
        auto locking = task_lock_session_registry();
        auto locked = co_await std::move(locking);
        locked->release_lease(ticket);
      },
      asio::detached);
}

}  // namespace vexo::desktop::browser_surfaces
