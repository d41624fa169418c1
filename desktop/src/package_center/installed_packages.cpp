/*
 * Turns the tool's package catalog into packages whose directories and manifests have been
 * compared with it on disk. For each entry the JSON members are read first, then the slot
 * directory is resolved, the manifest loaded, and its digest and identity matched. Each step
 * returns its failure as text and stops the entry, and one failed entry fails the whole list.
 * Nothing is cached, so another call reads the disk again.
 */
#include "package_center/installed_packages.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "package_center/field_rules.hpp"
#include "package_center/text_result.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

using json::Value;

constexpr std::string_view kManifestFile = "vexo-extension.json";
constexpr std::string_view kNetworkPrefix = "network:";

// Missing and non-string members both give nullptr. The pointer refers into the object, so it is
// valid only as long as that value lives unchanged.
const std::string* text_member(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

TextResult<std::string> required_text(const Value& entry, std::string_view key) {
  const std::string* text = text_member(entry, key);
  if (text == nullptr) return failure(fmt::format("package catalog entry omitted {}", key));
  return *text;
}

// Empty, "." and ".." are the components that would make a path name something other than its
// visible last part, such as a parent directory.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != "..";
}

// The last component of a catalog path, when it is a plain name.
std::optional<std::string> slot_of(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, so ".vexo/packages/demo/" yields "demo". A path made of
  // slashes alone has become empty and yields nullopt.
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!plain_name(last)) return std::nullopt;
  return std::string(last);
}

// "a/b" passes; "/a", "a//b", "a/../b" and "a/" fail. The leading slash matters because joining an
// absolute fs::path to the workspace would discard the workspace.
bool normalized_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    if (!plain_name(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The entry's own keys, in the order their failures are reported.
TextResult<PackageCenterInstalledPackage> installed_package_from_value(const Value& entry) {
  // A non-object entry becomes a null pointer here, so it shares the failure of an entry without
  // exports.
  const Value* exports = entry.is_object() ? entry.find("exports") : nullptr;
  if (exports == nullptr || !exports->is_array()) {
    return failure("package catalog entry omitted exports");
  }
  PackageCenterInstalledPackage out;
  // This loop proves that each item is an object with a text name. The loop after it relies on
  // that when it dereferences the name unchecked, so the two must stay in this order.
  for (const Value& item : exports->as_array()) {
    const std::string* name = item.is_object() ? text_member(item, "name") : nullptr;
    if (name == nullptr) return failure("package catalog export omitted name");
    out.exports.push_back(*name);
  }
  for (const Value& item : exports->as_array()) {
    const std::string* execution = text_member(item, "execution");
    // A missing or different execution is not an error; the export is just not listed among the
    // actions.
    if (execution == nullptr || *execution != "effectful") continue;
    out.actions.push_back(*text_member(item, "name"));
  }
  auto path = required_text(entry, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto slot = slot_of(*path);
  if (!slot) return failure("package catalog path omitted a UTF-8 slot");
  // slot_of accepts any plain component, so the stricter slot alphabet is applied here, before the
  // name is stored.
  if (auto valid = validate_slot(*slot); !valid) return std::unexpected(std::move(valid.error()));
  out.slot = std::move(*slot);
  out.path = std::move(*path);
  const Value* registry = entry.find("registry");
  // The three keys are checked in this order, so an entry lacking both ecosystem and source
  // reports ecosystem.
  for (auto [key, member] :
       {std::pair{"ecosystem", &out.ecosystem}, std::pair{"source", &out.source},
        std::pair{"packageReference", &out.package_reference}}) {
    auto text = required_text(entry, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *member = std::move(*text);
  }
  if (registry != nullptr && registry->is_object()) {
    if (const std::string* url = text_member(*registry, "url")) out.registry_url = *url;
    const Value* authenticated = registry->find("authenticated");
    // Anything but a literal true, including a missing or non-boolean member, counts as not
    // authenticated.
    out.registry_authenticated =
        authenticated != nullptr && authenticated->is_bool() && authenticated->as_bool();
  }
  return out;
}

// The canonical slot directory, a direct child of the canonical .vexo/packages.
TextResult<fs::path> installed_package_directory(const fs::path& workspace, std::string_view path) {
  const fs::path packages = workspace / ".vexo" / "packages";
  // This has to run before canonical, which resolves symbolic links and would leave no trace of
  // them.
  if (auto ok = reject_symlinked_package_parent(packages, kPackageDirLabel); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::error_code error;
  fs::path real_packages = fs::canonical(packages, error);
  if (error) {
    return failure(
        fmt::format("open workspace package directory: {}", os_error_text(error.value())));
  }
  const fs::path slot = workspace / fs::path(path);
  struct stat status {};
  // lstat describes a link itself rather than its target, so a symlinked slot fails the S_ISDIR
  // test below.
  if (::lstat(slot.c_str(), &status) != 0) {
    return failure(fmt::format("inspect installed package directory: {}", os_error_text(errno)));
  }
  if (!S_ISDIR(status.st_mode))
    return failure("installed package must be an unsymlinked directory");
  fs::path directory = fs::canonical(slot, error);
  if (error) {
    return failure(
        fmt::format("open installed package directory: {}", os_error_text(error.value())));
  }
  // The paths are compared component by component. A slot at .vexo/packages/a/b has the parent
  // .vexo/packages/a and is refused, as is a directory elsewhere in the workspace.
  if (!std::ranges::equal(directory.parent_path(), real_packages)) {
    return failure("installed package must be a direct workspace package slot");
  }
  return directory;
}

TextResult<extension::PackageManifest> installed_manifest(const fs::path& directory) {
  const fs::path file = directory / kManifestFile;
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    return failure(fmt::format("inspect installed extension manifest: {}", os_error_text(errno)));
  }
  if (!S_ISREG(status.st_mode)) {
    return failure("installed extension manifest must be an unsymlinked regular file");
  }
  // Checking the size here avoids reading a file that is already too large. The read below is
  // bounded as well, because the file can grow between the two calls.
  if (static_cast<std::uint64_t>(status.st_size) > kInstalledManifestMaxBytes) {
    return failure("installed extension manifest exceeds the Package Center size limit");
  }
  auto bytes = files::read_bounded(file.native(), kInstalledManifestMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge) {
      return failure("installed extension manifest exceeds the Package Center size limit");
    }
    // An error number of 0 means there is no system error to describe, so the reader's own message
    // is used.
    return failure(fmt::format("read installed extension manifest: {}",
                               bytes.error().error_number != 0
                                   ? os_error_text(bytes.error().error_number)
                                   : bytes.error().message));
  }
  auto manifest = extension::PackageManifest::from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest) {
    return failure(
        fmt::format("validate installed extension manifest: {}", manifest.error().display()));
  }
  return std::move(*manifest);
}

}  // namespace

// Builds one package from its catalog entry, going from the entry's text to the disk so that a
// malformed entry fails before any file is touched.
TextResult<InstalledRuntimePackage> installed_runtime_package_from_value(const fs::path& workspace,
                                                                         const Value& entry) {
  auto installed = installed_package_from_value(entry);
  if (!installed) return std::unexpected(std::move(installed.error()));
  const std::string* digest = text_member(entry, "manifestDigest");
  if (digest == nullptr) return failure("package catalog entry omitted manifestDigest");
  // This must precede the directory lookup. With a trailing slash lstat would follow a link to its
  // target, and the test for a symlinked slot would no longer see the link.
  if (!normalized_relative(installed->path)) {
    return failure("package catalog path must be a normalized relative path");
  }
  auto directory = installed_package_directory(workspace, installed->path);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto manifest = installed_manifest(*directory);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  // The digest ties the manifest just read to the one the catalog describes, so a manifest changed
  // after the catalog was made is refused.
  if (manifest->digest() != *digest) {
    return failure(fmt::format("installed package {} no longer matches its catalog manifest digest",
                               installed->package_reference));
  }
  std::string identity = fmt::format("pkg:{}@{}", manifest->name, manifest->version);
  if (identity != installed->package_reference) {
    return failure(
        fmt::format("installed manifest identity `{}` does not match catalog identity `{}`",
                    identity, installed->package_reference));
  }
  // The set merges capabilities shared by several exports and gives them a sorted order that does
  // not depend on the order of the exports.
  std::set<std::string> capabilities;
  for (const auto& spec : manifest->exports) {
    capabilities.insert(spec.capabilities.begin(), spec.capabilities.end());
  }
  installed->capabilities.assign(capabilities.begin(), capabilities.end());
  return InstalledRuntimePackage{std::move(*installed), std::move(*directory),
                                 std::move(*manifest)};
}

TextResult<std::vector<InstalledRuntimePackage>> installed_runtime_packages(
    const fs::path& workspace, const Value& catalog) {
  const Value* packages = catalog.is_object() ? catalog.find("packages") : nullptr;
  if (packages == nullptr || !packages->is_array())
    return failure("package catalog omitted packages");
  // The limit is applied before the reserve and before any entry is processed, so an oversized
  // catalog costs neither memory nor disk reads here. A count equal to the limit is accepted.
  if (packages->as_array().size() > kCatalogPackageLimit) {
    return failure("package catalog exceeds the Package Center package limit");
  }
  std::vector<InstalledRuntimePackage> out;
  out.reserve(packages->as_array().size());
  for (const Value& entry : packages->as_array()) {
    auto installed = installed_runtime_package_from_value(workspace, entry);
    // The packages collected so far are dropped with the failure, so a caller never receives a
    // partial list.
    if (!installed) return std::unexpected(std::move(installed.error()));
    out.push_back(std::move(*installed));
  }
  return out;
}

// Two packages that both declare "network:example.com" contribute one element. Other kinds of
// capability are left out, and the host part is not examined here.
std::set<std::string> workspace_network_capabilities(
    const std::vector<InstalledRuntimePackage>& packages) {
  std::set<std::string> out;
  for (const auto& package : packages) {
    for (const auto& capability : package.installed.capabilities) {
      if (capability.starts_with(kNetworkPrefix)) out.insert(capability);
    }
  }
  return out;
}

}  // namespace vexo::desktop::package_center
