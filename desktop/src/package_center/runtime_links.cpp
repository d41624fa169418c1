/*
 * Builds the environment that tells the runtime host and the worker where the runtime links lie,
 * but only when stat finds the marker file there. The host identity is looked up after that check,
 * so a computer without the marker never fails for want of an identity.
 */
#include "package_center/runtime_links.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "sidecars/launch_rules.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

// Far more than any node identity; a larger file gives no identity.
constexpr std::size_t kNodeIdFileMaxBytes = 64 * 1024;

std::optional<std::string> identity_from(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return normalize_node_id(text);
}

std::optional<std::string> identity_from_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return identity_from(value);
}

std::optional<std::string> host_identity(const fs::path& app_data_dir) {
  // A source that yields no identity falls through to the next: a variable that is set but not
  // valid UTF-8 counts as if it were unset.
  if (auto id = identity_from_variable("VEXO_RUNTIME_HOST_ID")) return id;
  if (auto id = identity_from_variable("VEXO_NODE")) return id;
  auto bytes =
      files::read_bounded((app_data_dir / "desktop-node-id").native(), kNodeIdFileMaxBytes);
  if (!bytes) return std::nullopt;
  return identity_from(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> runtime_links_environment(
    const fs::path& app_data_dir) {
  const fs::path dir = app_data_dir / "runtime-links";
  struct stat status {};
  // A stat that fails for whatever reason, not just a missing marker, gives the empty map, which
  // is a success.
  if (::stat((dir / "runtime-links.json").c_str(), &status) != 0) return {};
  auto id = host_identity(app_data_dir);
  if (!id || id->empty()) return std::unexpected(std::string(kRuntimeLinksIdentityText));
  return std::map<std::string, std::string>{
      {std::string(kRuntimeLinksDirVariable), lossy_utf8(dir.native())},
      {std::string(kRuntimeLinksHostIdVariable), std::move(*id)},
  };
}

}  // namespace vexo::desktop::package_center
