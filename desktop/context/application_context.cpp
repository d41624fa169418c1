/*
 * Builds the application context and turns a failure to build it into a message and an exit.
 * application_context_or_exit calls build_on_context_thread, which runs build_application_context
 * on a thread with a chosen stack size and waits for it. Input and result cross between the
 * threads in one job on the caller's stack. Errors travel back as text with a flag that tells a
 * thread that did not start from a build that failed. The finished context then gives its
 * authority and assets to the shell, and the asset provider answers from the embedded set.
 */
#include "context/application_context.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/permissions.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::context {
namespace {

// The window icon's pixels: a white "V" on the brand blue, with a transparent corner radius.
constexpr std::array<std::uint8_t, kWindowIconBytes> make_window_icon() {
  std::array<std::uint8_t, kWindowIconBytes> pixels{};
  constexpr int kSide = static_cast<int>(kWindowIconSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      auto* pixel = &pixels[static_cast<std::size_t>((y * kSide + x) * 4)];
      // How far the pixel reaches into a corner zone: 4 at the outermost column, 1 at the fourth,
      // 0 between the zones.
      int cx = x < 4 ? 4 - x : (x > kSide - 5 ? x - (kSide - 5) : 0);
      int cy = y < 4 ? 4 - y : (y > kSide - 5 ? y - (kSide - 5) : 0);
      // Pixel (0,0) gives 16 + 16 = 32 and is cut; (1,2) gives 9 + 4 = 13 and stays. Along a
      // straight edge one term is 0 and the other at most 16, so only corners are cut.
      bool inside = cx * cx + cy * cy <= 16;
      // Two strokes meeting at the bottom centre.
      int left = 6 + (y - 6) / 2, right = kSide - 7 - (y - 6) / 2;
      // Each stroke is four columns wide and moves inward one column every two rows: the left one
      // covers columns 6 to 9 at row 6 and 16 to 19 at row 26.
      bool stroke =
          y >= 6 && y <= 26 && ((x >= left && x <= left + 3) || (x >= right - 3 && x <= right));
      pixel[0] = stroke ? 255 : 37;
      pixel[1] = stroke ? 255 : 99;
      pixel[2] = stroke ? 255 : 235;
      pixel[3] = inside ? 255 : 0;
    }
  }
  return pixels;
}

constexpr auto kWindowIconPixels = make_window_icon();

struct ThreadJob {
  // The result starts as an error, because a default-constructed expected would hold an empty
  // context that looks like a success.
  EmbeddedAssetSet assets;
  std::expected<ApplicationContext, std::string> result = std::unexpected(std::string());
};

void* run_build(void* argument) {
  auto* job = static_cast<ThreadJob*>(argument);
  job->result = build_application_context(job->assets);
  return nullptr;
}

}  // namespace

std::optional<shell::Asset> EmbeddedAssetProvider::get(std::string_view path) const {
  for (const auto& entry : set_.assets) {
    if (entry.path == path) return shell::Asset{entry.bytes};
  }
  return std::nullopt;
}

void EmbeddedAssetProvider::for_each(
    const std::function<void(std::string_view, const shell::Asset&)>& visit) const {
  for (const auto& entry : set_.assets) visit(entry.path, shell::Asset{entry.bytes});
}

// The global hashes come first, then those of every entry for this page; an unknown page gets the
// global ones alone. The views borrow the set's text, which must outlive them.
std::vector<std::string_view> EmbeddedAssetProvider::csp_hashes(std::string_view page) const {
  std::vector<std::string_view> hashes(set_.global_hashes.begin(), set_.global_hashes.end());
  for (const auto& entry : set_.page_hashes) {
    if (entry.page == page) hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return hashes;
}

// Callable only on an rvalue, since it moves the authority and assets out and leaves the context
// without them.
shell::ShellContext ApplicationContext::into_shell_context() && {
  return shell::ShellContext{std::move(authority),
                             std::move(assets),
                             {config.product_name, config.version, config.identifier}};
}

std::expected<ApplicationContext, std::string> build_application_context(EmbeddedAssetSet assets) {
  auto config = build_app_config();
  if (!config) return std::unexpected(config.error());
  auto provider = std::make_unique<EmbeddedAssetProvider>(assets);
  auto package = build_package_description(*config);
  if (!package) return std::unexpected(package.error());
  auto manifests = build_manifest_map();
  // Must run before the manifests are moved into the authority below.
  auto allowed = resolve_allowed_commands(manifests);
  if (!allowed) return std::unexpected(allowed.error());
  shell::ResolvedAccess access;
  access.allowed_commands = std::move(*allowed);
  access.has_app_manifest = true;
  ApplicationContext context;
  context.config = std::move(*config);
  context.package = std::move(*package);
  context.default_window_icon = WindowIcon{kWindowIconPixels};
  context.authority =
      std::make_unique<shell::RuntimeAuthority>(std::move(manifests), std::move(access));
  context.assets = std::move(provider);
  return context;
}

std::expected<ApplicationContext, ContextThreadError> build_on_context_thread(
    EmbeddedAssetSet assets) {
  ThreadJob job{assets};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStackBytes);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, run_build, &job);
  pthread_attr_destroy(&attributes);
  // pthread_create returns its error number instead of setting errno, and on failure there is no
  // thread to join.
  if (created != 0) {
    return std::unexpected(ContextThreadError{true, os_error_description(created)});
  }
  // Thread names hold 15 bytes on Linux; the name is cut there.
  pthread_setname_np(thread, std::string(kContextThreadName.substr(0, 15)).c_str());
  // The thread writes into job on this stack frame, so the function must not return, nor read the
  // result, before the join.
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(ContextThreadError{false, std::move(job.result.error())});
  return std::move(*job.result);
}

ApplicationContext application_context_or_exit(EmbeddedAssetSet assets) {
  auto context = build_on_context_thread(assets);
  if (context) return std::move(*context);
  if (context.error().thread_not_created) {
    std::fputs(
        fmt::format("unable to create thread with 8MiB stack: {}\n", context.error().text).c_str(),
        stderr);
  } else {
    // A failed build prints this fixed text, not its own error. Both failures exit with the same
    // status, so only the message tells them apart.
    std::fputs(fmt::format("{}\n", kContextPanicText).c_str(), stderr);
  }
  std::exit(101);
}

}  // namespace vexo::context
