// The preferences record, its patches and its journal text: what the store reads and writes,
// apart from the store's files and the commands.

#include <algorithm>
#include <set>
#include <utility>

#include "stores/preferences.hpp"

namespace vexo::desktop {

// --- The record and its patches ------------------------------------------------------------------

namespace {

// Reached when a patch adds a 257th target; a journal that already holds 257 fails earlier, while
// it is being read.
constexpr std::string_view kTooManyLayersText =
    "Desktop preferences already contain 256 default layers. Remove one before adding another.";
constexpr std::string_view kDuplicateTargetsText =
    "Desktop preferences contain duplicate model layer targets.";
constexpr std::string_view kDamagedText =
    "Desktop preferences are damaged and were left unchanged.";
constexpr std::string_view kUnsupportedText =
    "Desktop preferences have an unsupported version and were left unchanged.";

std::expected<void, std::string> refusal(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Identity bytes first (a proper prefix sorts first), then the partition.
bool target_before(const DefaultLayerPreference& a, const DefaultLayerPreference& b) {
  // Partitions compare as numbers, so partition 2 of a model comes before its partition 10.
  const int order = a.model_id.compare(b.model_id);
  return order != 0 ? order < 0 : a.partition < b.partition;
}

}  // namespace

// The limit counts bytes, not characters: 341 three-byte characters (1,023 bytes) pass and 342
// (1,026 bytes) do not.
bool is_model_identity(std::string_view model_id) {
  return !model_id.empty() && model_id.size() <= kMaxModelIdBytes &&
         model_id.find('\0') == std::string_view::npos;
}

std::expected<void, std::string> validate(const std::vector<DefaultLayerPreference>& layers) {
  if (layers.size() > kMaxDefaultLayers) return refusal(kTooManyLayersText);
  // The set holds views into the list's own strings, so the list must not change during the loop.
  // One model may appear under several partitions, since the pair is the key.
  std::set<std::pair<std::string_view, std::uint32_t>> targets;
  for (const auto& entry : layers) {
    if (!is_model_identity(entry.model_id)) return refusal(kInvalidModelIdentityText);
    if (!targets.emplace(entry.model_id, entry.partition).second) {
      return refusal(kDuplicateTargetsText);
    }
  }
  return {};
}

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
          // Erasing and then appending serves both setting and removing. With (a, 0, Code) and (b,
          // 0, Chat), setting (a, 0) to Sheet leaves b, then b and a, and the sort puts a first
          // again. Without the sort, setting a layer to its present value could move the entry and
          // count as a change.
          std::erase_if(next.default_layers, [&](const DefaultLayerPreference& entry) {
            return entry.model_id == change.model_id && entry.partition == change.partition;
          });
          if (change.layer) {
            next.default_layers.push_back({change.model_id, change.partition, *change.layer});
          }
          std::ranges::stable_sort(next.default_layers, target_before);
        }
      },
      patch);
  // Compared before the return, because the braces move the record out first and a later
  // comparison would read an emptied one.
  const bool changed = next != current;
  return {std::move(next), changed};
}

json::Result<std::vector<DefaultLayerPreference>> bounded_layers(json::Reader& reader) {
  std::vector<DefaultLayerPreference> layers;
  auto read = json::detail::read_sequence(
      reader, "at most 256 model layer preferences", [&](json::Reader& r) -> json::Status {
        // Tested before the entry is decoded, so the list never grows past 256, however long the
        // array in the file is.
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

std::expected<DesktopPreferences, std::string> decode_preferences(std::string_view bytes) {
  auto journal = json::read_document<PreferencesJournal>(bytes);
  // Any read failure becomes the damaged text, the too-many-layers one included; the reader's own
  // message is dropped. The version is looked at only after the whole text has been read, so a
  // journal that does not fit this record is called damaged whatever its version.
  if (!journal) return std::unexpected(std::string(kDamagedText));
  if (journal->version != 1) return std::unexpected(std::string(kUnsupportedText));
  // The count is already bounded by the read; this catches invalid identities and duplicate
  // targets.
  if (auto valid = validate(journal->preferences.default_layers); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::move(journal->preferences);
}

// The version written here must match the one that decoding accepts, or the store would refuse its
// own journal.
std::string encode_preferences(const DesktopPreferences& record) {
  return json::to_compact(PreferencesJournal{1, record});
}

}  // namespace vexo::desktop

namespace vexo::json {

// Routes the layer list through the bounded read whenever a journal is parsed.
Result<std::vector<desktop::DefaultLayerPreference>>
Codec<std::vector<desktop::DefaultLayerPreference>>::read(Reader& r) {
  return desktop::bounded_layers(r);
}

}  // namespace vexo::json
