#pragma once

// The application context the shell is started with, built in one pass on a thread of its own
// with an 8 MiB stack.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/configuration.hpp"
#include "shell/access.hpp"
#include "shell/shell.hpp"

namespace vexo::context {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "generated shell context creation";
inline constexpr std::string_view kContextPanicText =
    "the generated Shell `Context` panicked during creation";

inline constexpr std::size_t kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // static pixels, red, green, blue, alpha
  std::size_t width = kWindowIconSide;
  std::size_t height = kWindowIconSide;
};

// The embedded front end: asset bytes by path, the global content-security hashes and each
// entry page's own hashes. Refers to static tables only.
struct AssetEntry {
  std::string_view path;
  std::string_view bytes;
};
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};
struct EmbeddedAssetSet {
  std::span<const AssetEntry> assets;
  std::span<const std::string_view> global_hashes;
  std::span<const PageHashes> page_hashes;
};

class EmbeddedAssetProvider final : public shell::AssetProvider {
 public:
  explicit EmbeddedAssetProvider(EmbeddedAssetSet set) : set_(set) {}
  std::optional<shell::Asset> get(std::string_view path) const override;
  void for_each(
      const std::function<void(std::string_view, const shell::Asset&)>& visit) const override;
  std::vector<std::string_view> csp_hashes(std::string_view page) const override;
  const EmbeddedAssetSet& set() const { return set_; }

 private:
  EmbeddedAssetSet set_;
};

struct ApplicationContext {
  AppConfig config;
  PackageDescription package;
  std::optional<std::vector<std::uint8_t>> app_icon;
  WindowIcon default_window_icon;
  std::unique_ptr<shell::RuntimeAuthority> authority;
  std::unique_ptr<shell::AssetProvider> assets;
  std::optional<std::vector<std::string_view>> plugin_global_scripts;

  // What the shell takes over when it is built.
  shell::ShellContext into_shell_context() &&;
};

// The one pass; fails only on a fixed text that does not parse, with the parser's text.
std::expected<ApplicationContext, std::string> build_application_context(EmbeddedAssetSet assets);

struct ContextThreadError {
  bool thread_not_created = false;  // else: the build failed on the thread
  std::string text;
};

// Runs the build on its own thread with an 8 MiB stack and waits for it.
std::expected<ApplicationContext, ContextThreadError> build_on_context_thread(
    EmbeddedAssetSet assets);

// As the start-up needs it: on failure writes the fatal text to standard error and ends the
// process with status 101.
ApplicationContext application_context_or_exit(EmbeddedAssetSet assets);

}  // namespace vexo::context
