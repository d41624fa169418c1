#pragma once

// The desktop preferences: the user's theme, navigation, motion and update-check choices and
// the default layer of each model partition, kept in one journal file ("preferences-v1.json")
// of the store directory "desktop-preferences" and changed one preference at a time by a patch.
// Every call reads the file afresh under the store's exclusive lock; a change replaces the file
// whole. A damaged or later-version journal is never rewritten.
//
// The preferences' name of the workbench-page gate (support/workbench_gate.hpp) stands here too;
// the logging and runtime-links commands ask the same gate with the same texts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/dispatch.hpp"
#include "support/store_files.hpp"
#include "support/workbench_gate.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

// The application data directory when the calling page passes the workbench-page gate, else
// its refusal (kNotOwnerText) or the failure to locate the directory.
std::expected<std::filesystem::path, std::string> owned_preferences_directory(
    const shell::App& app, const shell::IpcCall& call);

// --- The record ---------------------------------------------------------------------------------

enum class ThemeMode { Auto, Light, Dark };
enum class ThemeFamily { Vexos, Classic, Excel, Notion, Cursor, Terminal, Contrast };
enum class WorkspaceNavigationMode { Standard, Thin, Collapsed };
enum class WorkspaceMotionMode { Quick, Cinematic };
enum class UpdateCheckSchedule { Hourly, Daily, Manual };
enum class Layer { Code, Sheet, App, Chat };

struct DefaultLayerPreference {
  std::string model_id;  // the target is (model_id, partition)
  std::uint32_t partition = 0;
  Layer layer = Layer::Code;
  bool operator==(const DefaultLayerPreference&) const = default;
};

// Unset choices are absent; the default record has none set and no layers.
struct DesktopPreferences {
  std::optional<ThemeMode> theme_mode;
  std::optional<ThemeFamily> theme_family;
  std::optional<WorkspaceNavigationMode> navigation_mode;
  std::optional<WorkspaceMotionMode> motion_mode;
  std::optional<UpdateCheckSchedule> update_checks;
  std::vector<DefaultLayerPreference> default_layers;
  bool operator==(const DesktopPreferences&) const = default;
};

struct PreferencesJournal {
  std::uint32_t version = 1;
  DesktopPreferences preferences;
};

inline constexpr std::size_t kMaxDefaultLayers = 256;
inline constexpr std::size_t kMaxModelIdBytes = 1024;
inline constexpr std::size_t kPreferencesJournalBytes = 524'288;
inline constexpr std::string_view kPreferencesStoreDirectory = "desktop-preferences";
// The store as a refusal names it.
inline constexpr std::string_view kPreferencesStoreName = "the desktop preferences store";
inline constexpr std::string_view kInvalidModelIdentityText =
    "Desktop preferences contain an invalid model identity.";

// --- The patch ----------------------------------------------------------------------------------

struct ThemeModePatch {
  ThemeMode value = ThemeMode::Auto;
};
struct ThemeFamilyPatch {
  ThemeFamily value = ThemeFamily::Vexos;
};
struct NavigationModePatch {
  WorkspaceNavigationMode value = WorkspaceNavigationMode::Standard;
};
struct MotionModePatch {
  WorkspaceMotionMode value = WorkspaceMotionMode::Quick;
};
struct UpdateChecksPatch {
  UpdateCheckSchedule value = UpdateCheckSchedule::Daily;
};
// Sets the target's layer, or removes the target when `layer` is null.
struct DefaultLayerPatch {
  std::string model_id;
  std::uint32_t partition = 0;
  std::optional<Layer> layer;
};

// One preference changed, tagged by "kind".
using DesktopPreferencePatch = std::variant<ThemeModePatch, ThemeFamilyPatch, NavigationModePatch,
                                            MotionModePatch, UpdateChecksPatch, DefaultLayerPatch>;

// 1 to 1024 bytes, no zero byte.
bool is_model_identity(std::string_view model_id);

// The rules of a layer list: at most 256 entries, valid identities, one entry per target.
std::expected<void, std::string> validate(const std::vector<DefaultLayerPreference>& layers);

struct PatchedPreferences {
  DesktopPreferences record;
  bool changed = false;
};
// The record after the patch; a layer patch leaves the list sorted by identity bytes, then
// partition (a stable sort).
PatchedPreferences apply_patch(const DesktopPreferences& current,
                               const DesktopPreferencePatch& patch);

// The layer list of a journal: a 257th entry stops the read with "Too many model layer
// preferences"; a value that is not an array is refused as not "at most 256 model layer
// preferences".
json::Result<std::vector<DefaultLayerPreference>> bounded_layers(json::Reader& reader);

// The journal's record, or the damaged, unsupported or validation text.
std::expected<DesktopPreferences, std::string> decode_preferences(std::string_view bytes);
// The compact journal with version 1.
std::string encode_preferences(const DesktopPreferences& record);

// --- The store ----------------------------------------------------------------------------------

// The profile-file rule of the store's paths.
std::expected<void, std::string> inspect_path(const std::filesystem::path& path, EntryKind kind);

class PreferencesStore {
 public:
  explicit PreferencesStore(std::filesystem::path directory,
                            std::size_t journal_bytes = kPreferencesJournalBytes);

  std::expected<HeldStore, std::string> lock() const;
  // The journal's record, or the default record when there is none; the caller holds the lock.
  std::expected<DesktopPreferences, std::string> load(const HeldStore& store) const;
  // Lock and load; the lock is released when the record is decoded.
  std::expected<DesktopPreferences, std::string> read() const;
  // Lock, load, patch, check and publish; an unchanged record is answered and nothing written.
  std::expected<DesktopPreferences, std::string> apply(const DesktopPreferencePatch& patch) const;
  std::expected<void, std::string> publish(const HeldStore& store,
                                           const DesktopPreferences& record) const;

 private:
  ProfileStoreFiles files() const;
  std::filesystem::path directory_;
  std::size_t journal_bytes_;
};

// --- The commands -------------------------------------------------------------------------------

struct PatchPreferencesArgs {
  DesktopPreferencePatch patch;
};

asio::awaitable<commands::Outcome<DesktopPreferences>> read_desktop_preferences(
    const commands::NoArguments&, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<DesktopPreferences>> patch_desktop_preferences(
    const PatchPreferencesArgs& args, commands::Invocation& invocation);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Enum<desktop::ThemeMode> {
  using E = desktop::ThemeMode;
  static constexpr std::array values = {std::pair{E::Auto, std::string_view("auto")},
                                        std::pair{E::Light, std::string_view("light")},
                                        std::pair{E::Dark, std::string_view("dark")}};
};
template <>
struct Enum<desktop::ThemeFamily> {
  using E = desktop::ThemeFamily;
  static constexpr std::array values = {std::pair{E::Vexos, std::string_view("vexos")},
                                        std::pair{E::Classic, std::string_view("classic")},
                                        std::pair{E::Excel, std::string_view("excel")},
                                        std::pair{E::Notion, std::string_view("notion")},
                                        std::pair{E::Cursor, std::string_view("cursor")},
                                        std::pair{E::Terminal, std::string_view("terminal")},
                                        std::pair{E::Contrast, std::string_view("contrast")}};
};
template <>
struct Enum<desktop::WorkspaceNavigationMode> {
  using E = desktop::WorkspaceNavigationMode;
  static constexpr std::array values = {std::pair{E::Standard, std::string_view("standard")},
                                        std::pair{E::Thin, std::string_view("thin")},
                                        std::pair{E::Collapsed, std::string_view("collapsed")}};
};
template <>
struct Enum<desktop::WorkspaceMotionMode> {
  using E = desktop::WorkspaceMotionMode;
  static constexpr std::array values = {std::pair{E::Quick, std::string_view("quick")},
                                        std::pair{E::Cinematic, std::string_view("cinematic")}};
};
template <>
struct Enum<desktop::UpdateCheckSchedule> {
  using E = desktop::UpdateCheckSchedule;
  static constexpr std::array values = {std::pair{E::Hourly, std::string_view("hourly")},
                                        std::pair{E::Daily, std::string_view("daily")},
                                        std::pair{E::Manual, std::string_view("manual")}};
};
template <>
struct Enum<desktop::Layer> {
  using E = desktop::Layer;
  static constexpr std::array values = {
      std::pair{E::Code, std::string_view("code")}, std::pair{E::Sheet, std::string_view("sheet")},
      std::pair{E::App, std::string_view("app")}, std::pair{E::Chat, std::string_view("chat")}};
};

template <>
struct Record<desktop::DefaultLayerPreference> {
  using R = desktop::DefaultLayerPreference;
  static constexpr std::string_view expectation = "struct DefaultLayerPreference";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("modelId", &R::model_id), required("partition", &R::partition),
                   required("layer", &R::layer));
};

// Read by bounded_layers.
template <>
struct Codec<std::vector<desktop::DefaultLayerPreference>> {
  using V = std::vector<desktop::DefaultLayerPreference>;
  static Result<V> read(Reader& r);
  static void write(Writer& w, const V& v) { detail::write_sequence(w, v); }
  static Value to_value(const V& v) { return detail::sequence_value(v); }
};

template <>
struct Record<desktop::DesktopPreferences> {
  using R = desktop::DesktopPreferences;
  static constexpr std::string_view expectation = "struct DesktopPreferences";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      optional("themeMode", &R::theme_mode), optional("themeFamily", &R::theme_family),
      optional("navigationMode", &R::navigation_mode), optional("motionMode", &R::motion_mode),
      optional("updateChecks", &R::update_checks), required("defaultLayers", &R::default_layers));
};

template <>
struct Record<desktop::PreferencesJournal> {
  using R = desktop::PreferencesJournal;
  static constexpr std::string_view expectation = "struct Journal";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("version", &R::version), required("preferences", &R::preferences));
};

#define VEXO_PREFERENCE_PATCH(Type, Tag)                                                   \
  template <>                                                                              \
  struct Record<desktop::Type> {                                                           \
    static constexpr std::string_view expectation = "struct " #Type;                       \
    static constexpr std::string_view tag_value = Tag;                                     \
    static constexpr bool positional = false;                                              \
    static constexpr auto fields = json::fields(required("value", &desktop::Type::value)); \
  };
VEXO_PREFERENCE_PATCH(ThemeModePatch, "themeMode")
VEXO_PREFERENCE_PATCH(ThemeFamilyPatch, "themeFamily")
VEXO_PREFERENCE_PATCH(NavigationModePatch, "navigationMode")
VEXO_PREFERENCE_PATCH(MotionModePatch, "motionMode")
VEXO_PREFERENCE_PATCH(UpdateChecksPatch, "updateChecks")
#undef VEXO_PREFERENCE_PATCH

template <>
struct Record<desktop::DefaultLayerPatch> {
  using R = desktop::DefaultLayerPatch;
  static constexpr std::string_view expectation = "struct DefaultLayerPatch";
  static constexpr std::string_view tag_value = "defaultLayer";
  static constexpr bool positional = false;
  // "layer" must be present; null removes the target.
  static constexpr auto fields =
      json::fields(required("modelId", &R::model_id), required("partition", &R::partition),
                   required("layer", &R::layer));
};

template <>
struct Tagged<desktop::DesktopPreferencePatch> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expectation = "internally tagged enum DesktopPreferencePatch";
};

template <>
struct Record<desktop::PatchPreferencesArgs> {
  static constexpr std::string_view expectation = "struct PatchPreferencesArgs";
  static constexpr auto fields =
      json::fields(required("patch", &desktop::PatchPreferencesArgs::patch));
};

}  // namespace vexo::json

// The table comes after the argument records it reads.
namespace vexo::desktop {

inline constexpr auto kPreferenceCommands =
    commands::family_table<context::CommandFamily::LocalStores>(
        commands::body<patch_desktop_preferences>("patch_desktop_preferences"),
        commands::body<read_desktop_preferences>("read_desktop_preferences"));

}  // namespace vexo::desktop
