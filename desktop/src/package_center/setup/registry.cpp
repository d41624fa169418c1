/*
 * Keeps the user's choice of model registry: it checks the form of a registry, proves over the
 * network that its address belongs to the pinned key, stores it, and reads it back for the Setup
 * screen. A save goes through validation, the pin check and then the files, so a registry that
 * fails a check leaves the stored selection as it was. Reading validates again, because the files
 * can change between runs. The selection and the history live on disk in two files, while the jobs
 * matched against the selection come from PackageCenterState.
 */
#include "package_center/setup/registry.hpp"

#include <algorithm>
#include <charconv>

#include "package_center/field_rules.hpp"
#include "package_center/setup/marker.hpp"
#include "package_center/setup/setup_files.hpp"
#include "package_center/state.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/url.hpp"
#include "vexo/ns_client/transport.hpp"
#include "vexo/ns_core/crypto.hpp"
#include "vexo/ns_core/enroll.hpp"
#include "vexo/ns_core/wire.hpp"

namespace vexo::desktop::package_center::setup {

namespace {

// Names relative to the open setup directory, used for writing. kRegistryFile and
// kRegistryHistoryFile name the same files from the application data directory, for reading, so
// each pair has to change together or a save would go unseen by the next read.
constexpr std::string_view kRegistryFileName = "registry.json";
constexpr std::string_view kRegistryHistoryFileName = "registry-history.json";

// The ranges are spelled out so that the result depends on neither the locale nor the sign of
// char. Padding such as '=' is refused.
bool fingerprint_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Checks the form only; that the key belongs to the origin is proven by check_registry_pin. The
// length counts the prefix, and the prefix test has to come before substr, which throws when the
// text is shorter than the prefix.
bool valid_fingerprint(std::string_view fingerprint) {
  return fingerprint.size() == ns::kFingerprintLength &&
         fingerprint.starts_with(ns::kFingerprintPrefix) &&
         std::ranges::all_of(fingerprint.substr(ns::kFingerprintPrefix.size()),
                             fingerprint_character);
}

// The milliseconds and the number of "{prefix}-{milliseconds}-{number}".
std::optional<std::pair<std::uint64_t, std::uint64_t>> job_id_parts(std::string_view id) {
  // The id is cut from the right, so the prefix may itself contain '-': "model-setup-1000-2" gives
  // 1000 and 2. A last '-' at index 0 leaves no room for the milliseconds.
  auto number_at = id.rfind('-');
  if (number_at == std::string_view::npos || number_at == 0) return std::nullopt;
  auto millis_at = id.rfind('-', number_at - 1);
  if (millis_at == std::string_view::npos) return std::nullopt;
  auto read = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    if (digits.empty()) return std::nullopt;
    // A number too large for 64 bits sets error, and trailing characters leave end short of the
    // last digit. Either way the id counts as being of another form instead of being read in part.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  auto millis = read(id.substr(millis_at + 1, number_at - millis_at - 1));
  auto number = read(id.substr(number_at + 1));
  if (!millis || !number) return std::nullopt;
  return std::pair{*millis, *number};
}

// Whether the job is shown for `selected`: a setup job without a registry in its result, or
// with exactly the selected one, names included.
bool shows_for(const PackageCenterJobSnapshot& snapshot, const SetupRegistry& selected) {
  if (snapshot.operation != PackageCenterJobOperation::SetupInstallation) return false;
  if (!snapshot.setup_result || !snapshot.setup_result->is_object()) return true;
  const json::Value* member = snapshot.setup_result->find("registry");
  if (!member) return true;
  // A registry member that can't be read hides the job, unlike an absent one, since it can't be
  // shown to match the selection.
  auto registry = json::from_value<SetupRegistry>(*member);
  return registry && *registry == selected;
}

}  // namespace

// The result is a view into the argument, so the caller's text has to outlive it.
std::string_view origin_without_trailing_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

std::expected<void, std::string> validate_registry(const SetupRegistry& registry) {
  if (auto name = validate_field(registry.name, "registry name", kRegistryNameMaxBytes, false);
      !name) {
    return std::unexpected(std::move(name.error()));
  }
  auto url = parse_url(registry.origin);
  if (!url) return std::unexpected(std::string(kInvalidAddressText));
  // One "/" after the host passes and is dropped later wherever origins are compared or hashed;
  // any longer path is refused. A port is not restricted here.
  const bool plain_origin = url->scheme == "https" && url->username.empty() &&
                            url->password.empty() && !url->query && !url->fragment &&
                            (url->path.empty() || url->path == "/") &&
                            registry.origin.size() <= kRegistryOriginMaxBytes;
  if (!plain_origin) return std::unexpected(std::string(kAddressRulesText));
  if (!valid_fingerprint(registry.pinned_fingerprint)) {
    return std::unexpected(std::string(kFingerprintText));
  }
  return {};
}

SetupRegistry default_registry() {
  // Only the two members are read; the built-in document is known to hold them.
  auto document = json::parse(kDefaultRegistryDocument);
  // If the document can't be parsed, the name is returned with an empty origin and fingerprint;
  // there is no error to handle.
  SetupRegistry registry{std::string(kDefaultRegistryName), {}, {}};
  if (!document) return registry;
  if (const auto* origin = document->find("origin"); origin && origin->is_string()) {
    registry.origin = origin->as_string();
  }
  if (const auto* pin = document->find("pinnedFingerprint"); pin && pin->is_string()) {
    registry.pinned_fingerprint = pin->as_string();
  }
  return registry;
}

std::expected<SetupRegistry, std::string> read_registry(const std::filesystem::path& app_data) {
  auto bytes = read_setup_file(app_data / kRegistryFile, kRegistryFileMaxBytes);
  if (!bytes) {
    // Only a missing file means the default. A file that exists but can't be used is an error, so
    // damaged settings don't silently move the user to another registry.
    switch (bytes.error().problem) {
      case SetupFileProblem::Missing:
        return default_registry();
      case SetupFileProblem::NotRegular:
        return std::unexpected(std::string(kNotRegularSettingsText));
      case SetupFileProblem::Unreadable:
        return std::unexpected(std::move(bytes.error().text));
    }
  }
  auto registry = json::read_document<SetupRegistry>(*bytes);
  if (!registry) return std::unexpected(std::string(kUnreadableSettingsText));
  if (auto valid = validate_registry(*registry); !valid) return std::unexpected(valid.error());
  return std::move(*registry);
}

std::vector<SetupRegistry> read_saved_registries(const std::filesystem::path& app_data) {
  auto bytes = read_setup_file(app_data / kRegistryHistoryFile, kRegistryHistoryMaxBytes);
  if (!bytes) return {};
  auto list = json::read_document<std::vector<SetupRegistry>>(*bytes);
  if (!list) return {};
  std::vector<SetupRegistry> kept;
  for (auto& registry : *list) {
    // The limit counts kept entries, not those read: with 2 invalid entries among the first 14,
    // the loop still keeps 12 and stops at the 15th.
    if (kept.size() == kRegistryHistoryMaxEntries) break;
    if (validate_registry(registry)) kept.push_back(std::move(registry));
  }
  return kept;
}

std::expected<void, std::string> ensure_selected_registry(const SetupRegistry& selected,
                                                          const SetupRegistry& expected) {
  // Only the expected registry is validated, as it comes from the request; the selected one is
  // taken as already checked by its reader.
  if (auto valid = validate_registry(expected); !valid) return valid;
  if (origin_without_trailing_slashes(selected.origin) !=
          origin_without_trailing_slashes(expected.origin) ||
      selected.pinned_fingerprint != expected.pinned_fingerprint) {
    return std::unexpected(std::string(kRegistryChangedText));
  }
  return {};
}

std::filesystem::path registry_state_path(const std::filesystem::path& app_data,
                                          const SetupRegistry& registry, std::string_view kind) {
  // With its trailing "/"s removed, an origin written either way leads to the same directory. The
  // name is left out, so renaming a registry keeps its state. Changing this text in any way would
  // orphan the existing directories.
  std::string identity(origin_without_trailing_slashes(registry.origin));
  identity += '\n';
  identity += registry.pinned_fingerprint;
  auto digest = sha256_digest(as_bytes(identity));
  // The digest carries its algorithm prefix, which is cut off so that the directory name is bare
  // hex. An absolute kind would replace the whole path, so it has to be relative.
  return app_data / "setup" / "registries" / digest.substr(kSha256Prefix.size()) / kind;
}

std::expected<void, std::string> check_registry_pin(const SetupRegistry& registry,
                                                    const PinCheckOptions& options) {
  ns::HttpAgentOptions agent;
  // The origin itself has to answer: a redirect could otherwise let another address supply the
  // descriptor for it.
  agent.follow_redirects = false;
  agent.ca_file = options.ca_file;
  agent.connect_timeout = options.connect_timeout;
  ns::HttpTransport transport(static_cast<std::uint64_t>(options.request_timeout.count()),
                              std::move(agent));
  auto body = transport.get_public_descriptor(registry.origin, kDescriptorBoundBytes);
  if (!body) return std::unexpected(std::string(kUnreachableText));
  auto descriptor = ns::read_descriptor(*body);
  if (!descriptor) return std::unexpected(std::string(kNotIdentityText));
  // The anchors are not kept: the save only proves that pin and origin belong together.
  if (!ns::trust_descriptor_via_pin(*descriptor, registry.pinned_fingerprint)) {
    return std::unexpected(std::string(kPinMismatchText));
  }
  return {};
}

std::expected<void, std::string> write_saved_registry(const std::filesystem::path& app_data,
                                                      const SetupRegistry& registry) {
  auto directory = open_setup_directory(app_data);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto selected = PendingFile::write(*directory, kRegistryFileName, json::to_compact(registry));
  if (!selected) return std::unexpected(std::move(selected.error()));

  auto history = read_saved_registries(app_data);
  // The old entry goes before the new one is put in front, so saving a known registry under a new
  // name moves and renames it instead of listing it twice.
  std::erase_if(history, [&](const SetupRegistry& saved) { return saved.same_registry(registry); });
  history.insert(history.begin(), registry);
  // A full history of 12 grows to 13 with a new registry, and the oldest entry, at the end, is
  // dropped.
  if (history.size() > kRegistryHistoryMaxEntries) history.resize(kRegistryHistoryMaxEntries);
  auto listed = PendingFile::write(*directory, kRegistryHistoryFileName, json::to_compact(history));
  if (!listed) return std::unexpected(std::move(listed.error()));

  // The selection is renamed last, as the step that makes the save take effect. If it fails, the
  // old registry stays selected and the history already lists the new one. An earlier failure
  // leaves both files untouched, and the destructors remove the temporaries.
  if (auto renamed = listed->persist(); !renamed) return renamed;
  return selected->persist();
}

asio::awaitable<std::expected<SetupRegistry, std::string>> save_setup_registry(
    asio::any_io_executor pool, std::filesystem::path app_data, SetupRegistry registry,
    PinCheckOptions options) {
  if (auto valid = validate_registry(registry); !valid) co_return std::unexpected(valid.error());
  // The task gets its own copies, because registry is still needed after the wait for writing and
  // for the reply.
  auto checking = shell::run_blocking(
      pool, [registry, options] { return check_registry_pin(registry, options); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (auto written = write_saved_registry(app_data, registry); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  co_return registry;
}

bool job_id_after(std::string_view a, std::string_view b) {
  auto left = job_id_parts(a);
  auto right = job_id_parts(b);
  // Pairs compare milliseconds first: "setup-1000-2" comes after "setup-999-10", although byte
  // order would say the opposite. Equal ids give false in both directions.
  if (left && right) return *left > *right;
  if (left || right) return left.has_value();
  return a > b;
}

std::expected<SetupSettings, std::string> read_setup_settings(const PackageCenterState& state) {
  auto selected = read_registry(state.app_data_dir());
  if (!selected) return std::unexpected(std::move(selected.error()));
  auto job =
      state.jobs().with_jobs([&](const auto& jobs) -> std::optional<PackageCenterJobSnapshot> {
        std::optional<PackageCenterJobSnapshot> newest;
        for (const auto& [id, entry] : jobs) {
          // Keeps a running maximum over the jobs, whatever order they are stored in. A snapshot
          // is copied out only when it fits the selection and newest does not come after it; on a
          // tie the later visited one wins.
          auto taken = entry->with_snapshot([&](const PackageCenterJobSnapshot& snapshot)
                                                -> std::optional<PackageCenterJobSnapshot> {
            if (!shows_for(snapshot, *selected)) return std::nullopt;
            if (newest && job_id_after(newest->id, snapshot.id)) return std::nullopt;
            return snapshot;
          });
          if (taken) newest = std::move(taken);
        }
        if (newest) return newest;
        // The interrupted download is looked up only when no job fits, so a job from this run
        // takes precedence over it.
        return read_interrupted_install(state.app_data_dir(), *selected);
      });
  return SetupSettings{default_registry(), std::move(job), std::move(*selected),
                       read_saved_registries(state.app_data_dir())};
}

}  // namespace vexo::desktop::package_center::setup
