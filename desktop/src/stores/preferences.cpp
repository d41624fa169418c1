/*
 * Keeps the desktop preferences in a locked journal file and answers the commands that read and
 * patch them. A command first passes the page gate for its directory, then runs its work in the
 * store's turn, where the store takes the lock, loads the record and, for a patch that changes it,
 * publishes the new one. Loading and publishing take the held lock as an argument, so the lock
 * comes first and must stay alive across both. Failures travel back as text, with the file
 * helpers' wording taken from one table.
 */
#include "stores/preferences.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "shell/runtime.hpp"
#include "support/store_turns.hpp"

namespace vexo::desktop {

std::expected<std::filesystem::path, std::string> owned_preferences_directory(
    const shell::App& app, const shell::IpcCall& call) {
  return workbench_data_directory(app, call, kPreferencesGateTexts);
}

namespace {

// Entries ending in a colon and a space are prefixes that need a cause after them; the two ending
// in a full stop are whole sentences.
constexpr ProfileStoreTexts kTexts{
    .inspect = "Desktop preferences storage could not be inspected: ",
    .not_regular =
        "Desktop preferences require regular profile storage, not links or special files.",
    .create = "Desktop preferences storage could not be created: ",
    .persist_parent = "Desktop preferences directory could not be persisted: ",
    .open_lock = "Desktop preferences lock could not be opened: ",
    .take_lock = "Desktop preferences could not be locked: ",
    .open_journal = "Desktop preferences could not be read: ",
    .journal_size = "Desktop preferences size could not be read: ",
    .read_journal = "Desktop preferences could not be read: ",
    .too_large = "Desktop preferences exceed their storage size limit.",
    .placement = {.create_temporary = "Desktop preferences temporary file could not be created: ",
                  .write_temporary = "Desktop preferences could not be persisted: ",
                  .flush_temporary = "Desktop preferences could not be persisted: ",
                  .replace = "Desktop preferences could not replace their file: "},
    .persist_directory = "Desktop preferences directory could not be persisted: ",
};

}  // namespace

// --- The store --------------------------------------------------------------------------------

std::expected<void, std::string> inspect_path(const std::filesystem::path& path, EntryKind kind) {
  return check_path(path, kind, kTexts);
}

PreferencesStore::PreferencesStore(std::filesystem::path directory, std::size_t journal_bytes)
    : directory_(std::move(directory)), journal_bytes_(journal_bytes) {}

// Locking, loading and publishing all pass this same description, so they agree on the file names
// and on the size bound given to the constructor. Mode 0600 lets only the owner read and write the
// lock file.
ProfileStoreFiles PreferencesStore::files() const {
  return {.lock_name = "preferences.lock",
          .lock_mode = 0600,
          .journal_name = "preferences-v1.json",
          .journal_bound = journal_bytes_};
}

std::expected<HeldStore, std::string> PreferencesStore::lock() const {
  return hold_store(directory_, files(), kTexts);
}

std::expected<DesktopPreferences, std::string> PreferencesStore::load(
    const HeldStore& store) const {
  auto bytes = read_journal(store, files(), kTexts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Two levels are unwrapped here: the outer result holds a failure, the inner one is empty when
  // there is no journal yet. A first run therefore gets the default record, not an error.
  if (!*bytes) return DesktopPreferences{};
  return decode_preferences(as_text(**bytes));
}

std::expected<DesktopPreferences, std::string> PreferencesStore::read() const {
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  return load(*held);
}

std::expected<DesktopPreferences, std::string> PreferencesStore::apply(
    const DesktopPreferencePatch& patch) const {
  // Checked before the lock, so a bad identity is refused without touching the files. This covers
  // removals too, which would otherwise pass as a patch that changes nothing.
  if (const auto* layer = std::get_if<DefaultLayerPatch>(&patch);
      layer && !is_model_identity(layer->model_id)) {
    return std::unexpected(std::string(kInvalidModelIdentityText));
  }
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // The load and the publish below share one lock, so no other holder of it can change the journal
  // in between and have its change overwritten.
  auto current = load(*held);
  if (!current) return current;
  auto patched = apply_patch(*current, patch);
  // Choosing the theme that is already set ends here. Removing an absent target does too, provided
  // the saved list was already sorted, because a layer patch sorts it.
  if (!patched.changed) return current;
  // Checked after patching because the count depends on the result: with 256 saved layers, a new
  // target makes 257 and is refused, while replacing an existing one stays at 256.
  if (auto valid = validate(patched.record.default_layers); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto published = publish(*held, patched.record); !published) {
    return std::unexpected(std::move(published.error()));
  }
  return std::move(patched.record);
}

// The layer rules are not checked here; the caller validates first, since a record that breaks
// them would be refused by the next load.
std::expected<void, std::string> PreferencesStore::publish(const HeldStore& store,
                                                           const DesktopPreferences& record) const {
  return publish_journal(store, encode_preferences(record), files(), kTexts);
}

// --- The commands -------------------------------------------------------------------------------

namespace {

// `work` on the blocking pool in the store's turn; a failure escaping it is `failed` followed by
// its text.
template <class Work>
asio::awaitable<std::expected<DesktopPreferences, std::string>> on_store(
    commands::Invocation& invocation, std::string_view failed, Work work) {
  // The gate is asked before a turn is requested, so a refused page never reaches the store.
  auto directory = owned_preferences_directory(invocation.app(), invocation.call());
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto store_directory = *directory / kPreferencesStoreDirectory;
  // The closure owns its store and work because it runs later on another thread. The failure
  // prefix is only a view, so callers must pass text that outlives the task, such as a literal.
  auto task =
      in_store_turn(invocation.app(), invocation.call(), store_directory, kPreferencesStoreName,
                    [store = PreferencesStore(store_directory), failed,
                     work = std::move(work)]() -> std::expected<DesktopPreferences, std::string> {
                      try {
                        return work(store);
                      } catch (...) {
                        return std::unexpected(fmt::format(
                            "{}{}", failed, shell::exception_text(std::current_exception())));
                      }
                    });
  co_return co_await std::move(task);
}

}  // namespace

asio::awaitable<commands::Outcome<DesktopPreferences>> read_desktop_preferences(
    const commands::NoArguments&, commands::Invocation& invocation) {
  auto read = on_store(invocation, "Desktop preferences could not finish loading: ",
                       [](const PreferencesStore& store) { return store.read(); });
  co_return co_await std::move(read);
}

asio::awaitable<commands::Outcome<DesktopPreferences>> patch_desktop_preferences(
    const PatchPreferencesArgs& args, commands::Invocation& invocation) {
  // The patch is copied into the closure, so the work on the pool does not depend on the lifetime
  // of the arguments.
  auto patch =
      on_store(invocation, "Desktop preferences could not finish saving: ",
               [patch = args.patch](const PreferencesStore& store) { return store.apply(patch); });
  co_return co_await std::move(patch);
}

}  // namespace vexo::desktop
