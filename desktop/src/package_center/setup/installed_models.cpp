#include "package_center/setup/installed_models.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "package_center/workspace.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/model_core/installed.hpp"
#include "vexo/model_core/json.hpp"
#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/release.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::desktop::package_center::setup {
namespace fs = std::filesystem;
namespace {

std::string fs_text(const std::error_code& error) {
  return os_error_text(error.value());
}

// The variant id at "models" -> first element -> "metadata" -> "variant", when there is one.
const std::string* installed_variant(const json::Value& ai_manifest) {
  const json::Value* models = ai_manifest.find("models");
  if (!models || !models->is_array() || models->as_array().empty()) return nullptr;
  const json::Value* metadata = models->as_array().front().find("metadata");
  const json::Value* variant = metadata ? metadata->find("variant") : nullptr;
  return variant && variant->is_string() ? &variant->as_string() : nullptr;
}

std::expected<json::Value, std::string> installed_entry(const model::InstalledModel& model) {
  auto manifest_bytes = read_setup_metadata(model.destination / model::kManifestFileName);
  if (!manifest_bytes) return std::unexpected(std::move(manifest_bytes.error()));
  auto manifest = model::ModelManifest::deserialize(*manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error().text());
  auto entry = model.to_value();
  if (!entry) return std::unexpected(entry.error().text());
  entry->set("displayName", json::Value(manifest->display_name));
  entry->set("task", json::to_value(manifest->task));
  json::Array inputs;
  for (const auto& input : manifest->inputs) inputs.push_back(json::to_value(input));
  entry->set("inputs", json::Value(std::move(inputs)));

  auto ai_bytes = read_setup_metadata(model.ai_manifest);
  if (!ai_bytes) return std::unexpected(std::move(ai_bytes.error()));
  auto ai_manifest = json::parse(*ai_bytes);
  if (!ai_manifest) return std::unexpected(ai_manifest.error().text());
  if (const std::string* variant_id = installed_variant(*ai_manifest)) {
    for (const auto& variant : manifest->variants) {
      if (variant.id != *variant_id) continue;
      std::uint64_t size = 0;
      for (const model::ModelFile* file : variant.files()) size += file->size;
      entry->set("sizeBytes", json::Value(size));
      entry->set("backend", json::Value(variant.backend));
      entry->set("runtime", json::Value(variant.runtime));
      break;
    }
  }
  json::sort_keys(*entry);
  return std::move(*entry);
}

std::string removal_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
  return std::string(kRemovedPrefix) +
         std::to_string(nanoseconds.count() < 0 ? 0 : nanoseconds.count());
}

// Leftovers of removals whose delete failed; whatever still fails stays for the next removal.
void remove_leftovers(const fs::path& family) {
  std::error_code error;
  for (fs::directory_iterator entry(family, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with(kRemovedPrefix)) {
      std::error_code ignored;
      fs::remove_all(entry->path(), ignored);
    }
  }
}

}  // namespace

std::expected<std::string, std::string> read_setup_metadata(const fs::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(entry.st_mode) ||
      static_cast<std::uint64_t>(entry.st_size) > kSetupMetadataMaxBytes) {
    return std::unexpected(std::string(kUnboundedMetadataText));
  }
  // O_NOFOLLOW keeps out a link swapped in after the look; O_NONBLOCK a swapped-in FIFO.
  files::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(os_error_text(errno));
  auto bytes = files::read_to_bound(file, kSetupMetadataMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge) {
      return std::unexpected(std::string(kChangedMetadataText));
    }
    return std::unexpected(files_error_text(bytes.error()));
  }
  if (bytes->size() != static_cast<std::uint64_t>(entry.st_size)) {
    return std::unexpected(std::string(kChangedMetadataText));
  }
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::expected<json::Value, std::string> installed_setup_models(const fs::path& node_state) {
  auto installed = model::discover_installed_models(node_state);
  if (!installed) return std::unexpected(installed.error().text());
  json::Array entries;
  for (const auto& model : *installed) {
    auto entry = installed_entry(model);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return json::Value(std::move(entries));
}

std::expected<void, std::string> remove_installed_model(const fs::path& node_state,
                                                        std::string_view coordinate) {
  auto installed = model::discover_installed_models(node_state);
  if (!installed) return std::unexpected(installed.error().text());
  const model::InstalledModel* found = nullptr;
  for (const auto& model : *installed) {
    if (model.coordinate == coordinate) found = &model;
  }
  if (!found) return std::unexpected(std::string(kNotInstalledText));
  const fs::path family = found->destination.parent_path();
  if (family.empty() || family == found->destination) {
    return std::unexpected(std::string(kInvalidModelDirectoryText));
  }
  // The rename takes the model off its coordinate path in one step; the slow delete follows.
  const fs::path moved = family / removal_name();
  std::error_code error;
  fs::rename(found->destination, moved, error);
  if (error) return std::unexpected(fs_text(error));
  fs::remove_all(moved, error);
  if (error) return std::unexpected(fs_text(error));
  remove_leftovers(family);
  return {};
}

}  // namespace vexo::desktop::package_center::setup
