/*
 * Guards, stores and serves one record of desktop preferences. A command first passes the owner
 * gate, which ties the calling webview to a registered workbench window and to the node facade's
 * origin, and then runs its store work on the blocking pool. Inside the store, a change takes the
 * lock, loads the journal, patches a copy, validates it and publishes it, in that order and under
 * the same held lock. Refusals and storage failures travel back as text in std::expected, while
 * exceptions are turned into text at the pool boundary.
 */
#include "desktop_preferences.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "app_paths.hpp"
#include "desktop_windows.hpp"
#include "shell/runtime.hpp"
#include "sidecars.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::desktop {
namespace {

// Accepts the labels that DesktopWindows::allocate hands out: "workbench-12" passes, while
// "workbench-", "workbench-0", "workbench-07" and "workbench-1a" do not. A change to the label
// format there has to be matched here, or real windows lose access.
bool is_workbench_label(std::string_view label) {
  if (label == kFirstWindowLabel) return true;
  if (!label.starts_with(kWorkbenchLabelPrefix)) return false;
  auto number = label.substr(kWorkbenchLabelPrefix.size());
  return !number.empty() && number.front() != '0' &&
         std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Collects the facts for caller_is_owner and answers false as soon as one is missing: managed
// state, a registered window or a URL that parses. The chrome lookup serves purely as the
// registration test, so a closed window or a poisoned registry also ends in a refusal.
bool is_workbench_page_call(const shell::App& app, const shell::IpcCall& call) {
  auto windows = app.state<DesktopWindows>();
  if (!windows || !windows->chrome(call.window_label)) return false;
  auto sidecars = app.state<SidecarState>();
  if (!sidecars) return false;
  auto node = parse_url(sidecars->node_api_url());
  if (!node || call.origin.local) return false;
  auto page = parse_url(call.origin.url);
  if (!page) return false;
  // The node address itself must be plain http on the loopback address. The page needs no such
  // test of its own, because its origin has to equal the node's in the next step.
  if (node->scheme != "http" || node->host != "127.0.0.1") return false;
  return caller_is_owner(call.webview_label, call.window_label, page->origin(), node->origin());
}

// Works on plain strings, with no app or registry needed. The emptiness test matters because two
// empty origins would otherwise compare equal and pass.
bool caller_is_owner(std::string_view webview_label, std::string_view window_label,
                     std::string_view page_origin, std::string_view node_origin) {
  return is_workbench_label(window_label) && webview_label == window_label &&
         !page_origin.empty() && page_origin == node_origin;
}

// Checks the caller before looking up the directory, so a refused page learns nothing about where
// storage lies or why it could not be located.
std::expected<std::filesystem::path, std::string> owned_preferences_directory(
    const shell::App& app, const shell::IpcCall& call) {
  if (!is_workbench_page_call(app, call)) return std::unexpected(std::string(kNotOwnerText));
  auto directory = app_data_directory();
  if (!directory) {
    return std::unexpected(
        fmt::format("Desktop preferences could not locate their storage: {}", directory.error()));
  }
  return std::filesystem::path(*directory);
}

// --- The record and its patches ------------------------------------------------------------------

namespace {

// The number is written out in the sentence, so it must be changed together with
// kMaxDefaultLayers; the same holds for the expectation text in bounded_layers.
constexpr std::string_view kTooManyLayersText =
    "Desktop preferences already contain 256 default layers. Remove one before adding another.";
constexpr std::string_view kDuplicateTargetsText =
    "Desktop preferences contain duplicate model layer targets.";
constexpr std::string_view kDamagedText =
    "Desktop preferences are damaged and were left unchanged.";
constexpr std::string_view kUnsupportedText =
    "Desktop preferences have an unsupported version and were left unchanged.";

// Handed to each storage helper call below, so failures there speak of desktop preferences.
// Entries ending in a colon and a space leave room for a cause; those ending in a full stop are
// whole sentences.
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
    .create_temporary = "Desktop preferences temporary file could not be created: ",
    .write_temporary = "Desktop preferences could not be persisted: ",
    .replace = "Desktop preferences could not replace their file: ",
    .persist_directory = "Desktop preferences directory could not be persisted: ",
};

std::expected<void, std::string> refusal(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Identity bytes first (a proper prefix sorts first), then the partition.
bool target_before(const DefaultLayerPreference& a, const DefaultLayerPreference& b) {
  const int order = a.model_id.compare(b.model_id);
  return order != 0 ? order < 0 : a.partition < b.partition;
}

}  // namespace

// The limit counts bytes, not characters, so an identity with non-ASCII letters reaches it sooner.
// A string_view can carry an embedded NUL, hence the explicit search.
bool is_model_identity(std::string_view model_id) {
  return !model_id.empty() && model_id.size() <= kMaxModelIdBytes &&
         model_id.find('\0') == std::string_view::npos;
}

// Checks the count first, then each identity, then that no model and partition pair occurs twice;
// the same model under partitions 0 and 1 is fine. The order of the layers is not checked.
std::expected<void, std::string> validate(const std::vector<DefaultLayerPreference>& layers) {
  if (layers.size() > kMaxDefaultLayers) return refusal(kTooManyLayersText);
  // Holds views into the layers rather than copies, which is valid because the vector outlives the
  // set and is not modified meanwhile.
  std::set<std::pair<std::string_view, std::uint32_t>> targets;
  for (const auto& entry : layers) {
    if (!is_model_identity(entry.model_id)) return refusal(kInvalidModelIdentityText);
    if (!targets.emplace(entry.model_id, entry.partition).second) {
      return refusal(kDuplicateTargetsText);
    }
  }
  return {};
}

// Pure function: it edits a copy and leaves limits to the caller, so adding a layer to a full list
// yields one too many until validate refuses it.
PatchedPreferences apply_patch(const DesktopPreferences& current,
                               const DesktopPreferencePatch& patch) {
  DesktopPreferences next = current;
  std::visit(
      [&](const auto& change) {
        using P = std::remove_cvref_t<decltype(change)>;
        if constexpr (std::is_same_v<P, ThemeModePatch>) {
          next.theme_mode = change.value;
        } else if constexpr (std::is_same_v<P, ThemeFamilyPatch>) {
          next.theme_family = change.value;
        } else if constexpr (std::is_same_v<P, NavigationModePatch>) {
          next.navigation_mode = change.value;
        } else if constexpr (std::is_same_v<P, MotionModePatch>) {
          next.motion_mode = change.value;
        } else if constexpr (std::is_same_v<P, UpdateChecksPatch>) {
          next.update_checks = change.value;
        } else {
          // Erasing first makes one path serve both replacement and removal: with a layer in the
          // patch the entry is added anew, without one it stays gone. Replacing an entry in a full
          // list therefore does not exceed the limit.
          std::erase_if(next.default_layers, [&](const DefaultLayerPreference& entry) {
            return entry.model_id == change.model_id && entry.partition == change.partition;
          });
          if (change.layer) {
            next.default_layers.push_back({change.model_id, change.partition, *change.layer});
          }
          // Restores a fixed order after the append, so the same set of layers compares equal
          // however it was built. For example, ("b", 0), ("a", 2), ("a", 1) becomes ("a", 1),
          // ("a", 2), ("b", 0).
          std::ranges::stable_sort(next.default_layers, target_before);
        }
      },
      patch);
  // Must be computed before the return below moves next away. Setting a value that is already
  // stored gives false, which lets apply skip the write.
  const bool changed = next != current;
  return {std::move(next), changed};
}

json::Result<std::vector<DefaultLayerPreference>> bounded_layers(json::Reader& reader) {
  std::vector<DefaultLayerPreference> layers;
  auto read = json::detail::read_sequence(
      reader, "at most 256 model layer preferences", [&](json::Reader& r) -> json::Status {
        // Tested before the next element is decoded, so an overlong array is refused at its first
        // surplus entry instead of being read into memory whole.
        if (layers.size() >= kMaxDefaultLayers) {
          return std::unexpected(r.error_at_next("Too many model layer preferences"));
        }
        auto entry = json::read<DefaultLayerPreference>(r);
        if (!entry) return std::unexpected(std::move(entry.error()));
        layers.push_back(std::move(*entry));
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return layers;
}

// Turns journal bytes into a record, or into a text fit for the user; the parser's own error
// detail is dropped. The version is compared only after the whole document has decoded, so bytes
// that do not fit PreferencesJournal count as damaged whatever version they carry.
std::expected<DesktopPreferences, std::string> decode_preferences(std::string_view bytes) {
  auto journal = json::read_document<PreferencesJournal>(bytes);
  if (!journal) return std::unexpected(std::string(kDamagedText));
  if (journal->version != 1) return std::unexpected(std::string(kUnsupportedText));
  // Well-formed JSON can still hold duplicate targets or unusable identities, so a loaded record
  // meets the same rules as one about to be saved.
  if (auto valid = validate(journal->preferences.default_layers); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::move(journal->preferences);
}

// The version written here must stay equal to the one decode_preferences accepts, or the store
// could not read back its own journal.
std::string encode_preferences(const DesktopPreferences& record) {
  return json::to_compact(PreferencesJournal{1, record});
}

// --- The store --------------------------------------------------------------------------------

std::expected<void, std::string> inspect_path(const std::filesystem::path& path, EntryKind kind) {
  return check_path(path, kind, kTexts);
}

PreferencesStore::PreferencesStore(std::filesystem::path directory, std::size_t journal_bytes)
    : directory_(std::move(directory)), journal_bytes_(journal_bytes) {}

// Single source of the file names and the size bound, so locking, reading and publishing agree on
// them. Mode 0600 limits the lock file to its owner.
ProfileStoreFiles PreferencesStore::files() const {
  return {.lock_name = "preferences.lock",
          .lock_mode = 0600,
          .journal_name = "preferences-v1.json",
          .journal_bound = journal_bytes_};
}

std::expected<HeldStore, std::string> PreferencesStore::lock() const {
  return hold_store(directory_, files(), kTexts);
}

// Needs a HeldStore from lock(). The result has three cases: a read error, no journal yet, which
// yields default preferences without writing anything, and bytes to decode.
std::expected<DesktopPreferences, std::string> PreferencesStore::load(
    const HeldStore& store) const {
  auto bytes = read_journal(store, files(), kTexts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return DesktopPreferences{};
  return decode_preferences(as_text(**bytes));
}

std::expected<DesktopPreferences, std::string> PreferencesStore::read() const {
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  return load(*held);
}

// Returns the record as it stands after the patch. The lock is held from load to publish, so two
// concurrent changes cannot both start from the same old record and lose one of them.
std::expected<DesktopPreferences, std::string> PreferencesStore::apply(
    const DesktopPreferencePatch& patch) const {
  // Refuses a bad identity before any storage is touched. This covers removals too, which validate
  // could not catch because the removed target is no longer in the list.
  if (const auto* layer = std::get_if<DefaultLayerPatch>(&patch);
      layer && !is_model_identity(layer->model_id)) {
    return std::unexpected(std::string(kInvalidModelIdentityText));
  }
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto current = load(*held);
  if (!current) return current;
  auto patched = apply_patch(*current, patch);
  // A patch without effect returns the loaded record and leaves the file alone.
  if (!patched.changed) return current;
  if (auto valid = validate(patched.record.default_layers); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The new record is returned only once publishing has succeeded, so a caller never sees a value
  // that failed to be saved.
  if (auto published = publish(*held, patched.record); !published) {
    return std::unexpected(std::move(published.error()));
  }
  return std::move(patched.record);
}

std::expected<void, std::string> PreferencesStore::publish(const HeldStore& store,
                                                           const DesktopPreferences& record) const {
  return publish_journal(store, encode_preferences(record), files(), kTexts);
}

// --- The commands -------------------------------------------------------------------------------

namespace {

// `work` on the blocking pool; a failure escaping it is `failed` followed by its text.
template <class Work>
asio::awaitable<std::expected<DesktopPreferences, std::string>> on_store(
    commands::Invocation& invocation, std::string_view failed, Work work) {
  // The gate runs before anything is queued, so a refused call never reaches the blocking pool or
  // the store.
  auto directory = owned_preferences_directory(invocation.app(), invocation.call());
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  auto task = shell::run_blocking(
      invocation.app().blocking(),
      [store = PreferencesStore(*directory / kPreferencesStoreDirectory), failed,
       work = std::move(work)]() -> std::expected<DesktopPreferences, std::string> {
        // Errors that work returns pass through unchanged; only exceptions gain the prefix.
        try {
          return work(store);
        } catch (...) {
          return std::unexpected(
              fmt::format("{}{}", failed, shell::exception_text(std::current_exception())));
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
  // The patch is copied into the closure, so the pool thread does not depend on the referenced
  // arguments.
  auto patch =
      on_store(invocation, "Desktop preferences could not finish saving: ",
               [patch = args.patch](const PreferencesStore& store) { return store.apply(patch); });
  co_return co_await std::move(patch);
}

}  // namespace vexo::desktop

namespace vexo::json {

// Routes this vector type through bounded_layers, so the count limit already applies during
// parsing.
Result<std::vector<desktop::DefaultLayerPreference>>
Codec<std::vector<desktop::DefaultLayerPreference>>::read(Reader& r) {
  return desktop::bounded_layers(r);
}

}  // namespace vexo::json
