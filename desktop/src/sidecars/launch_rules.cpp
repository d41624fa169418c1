/*
 * Turns environment variables, files in the app data directory and random bytes into the settings
 * and command lines of the two child processes. launch_inputs runs the checks in order and stops
 * at the first failure; reserve_runtime_port picks the listening address; the two command builders
 * then read those results without changing them. Both children must get the same node id, token,
 * signing key and key file path, so these are resolved once and carried in LaunchInputs. Failures
 * come back as text in std::expected, while a missing optional setting is an empty optional.
 */
#include "sidecars/launch_rules.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <system_error>

#include "support/app_paths.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/loopback.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace sidecar_text;

// Random bytes drawn for a generated token or signing key. Written as hex they become 64
// characters, which meets the 32-byte minimum below.
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMinSigningKeyBytes = 32;
// Counted in code points, while the minimum length above is counted in bytes.
constexpr std::size_t kMinSigningKeyDistinct = 8;
constexpr std::size_t kMaxConfigPathBytes = 4096;
// Bound passed to the reader of the identity file, so a wrongly placed large file is not loaded
// whole.
constexpr std::size_t kNodeIdFileMaxBytes = 4096;

// ---- Environment rules ----------------------------------------------------------------------

struct EnvText {
  // True for a variable that is set but empty, so callers can tell unset from blank.
  bool present = false;
  // Meaningful when present is true; an unset variable also leaves it false.
  bool utf8 = false;
  std::string value;
};

// Copies the value at once, because the pointer from getenv may be invalidated by a later change
// to the environment. Invalid UTF-8 is reported through the flag and the raw bytes are kept, so
// each caller chooses between ignoring the value and failing.
EnvText read_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return {};
  std::string text(value);
  bool utf8 = is_valid_utf8(text);
  return {true, utf8, std::move(text)};
}

// Usable identity or token: set, UTF-8 and not blank.
std::optional<std::string> usable_env(const char* name) {
  // Invalid or blank values count as unset here, so resolve_runtime_rpc_token moves on to its next
  // variable. The result has its surrounding whitespace removed.
  auto env = read_env(name);
  if (!env.present || !env.utf8) return std::nullopt;
  auto trimmed = trim_unicode_whitespace(env.value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A length of 4096 bytes passes and 4097 fails. The empty test must stay before front(), which is
// undefined on an empty view. Nothing is trimmed, so a path with a leading space is refused, and
// the file itself is not looked up.
bool follows_config_path_rule(std::string_view path) {
  if (path.size() > kMaxConfigPathBytes || path.empty() || path.front() != '/') return false;
  return !has_control_character(path);
}

// Wraps the random source so that its error code becomes text the callers can append to their own
// message.
std::expected<Bytes, std::string> entropy(std::size_t count) {
  auto bytes = random_bytes(count);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  return std::move(*bytes);
}

// SipHash-1-3 with a zero key, as a 64-bit number.
std::optional<std::uint64_t> siphash13(ByteView input) {
  // Fails with nullopt when OpenSSL offers no SIPHASH; generated_node_id then uses random bytes
  // instead.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) return std::nullopt;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so this one can be dropped before the
  // context is used.
  EVP_MAC_free(mac);
  if (!context) return std::nullopt;
  // These locals must outlive EVP_MAC_init, because the parameter array stores pointers to them.
  // Size and rounds are set explicitly since OpenSSL's defaults differ: 16 output bytes, with 2
  // and 4 rounds.
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                         OSSL_PARAM_construct_end()};
  const unsigned char key[16] = {};
  unsigned char out[8];
  std::size_t out_length = 0;
  // The chain stops at the first failing step, and the context is freed below on either outcome.
  bool ok = EVP_MAC_init(context, key, sizeof key, params) == 1 &&
            EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1 &&
            EVP_MAC_final(context, out, &out_length, sizeof out) == 1 && out_length == 8;
  EVP_MAC_CTX_free(context);
  if (!ok) return std::nullopt;
  std::uint64_t value = 0;
  // Reads the output as little-endian by starting from the last byte: out of 01 02 followed by
  // zeros gives 0x0201, or 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

// Hashes the clock, the process id and the data directory into a new id, so two calls normally
// differ. The id stays stable across launches because resolve_node_identity stores it, not because
// it could be computed again.
std::string generated_node_id(const fs::path& app_data_dir) {
  Bytes input;
  // Appends the low bytes first: process id 258 in 4 bytes becomes 02 01 00 00. Positions from 8
  // up are written as zero, since shifting a 64-bit value by 64 or more is undefined.
  auto append_le = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      input.push_back(i < 8 ? static_cast<std::byte>(value >> (8 * i)) : std::byte{0});
  };
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which is raised to zero before the cast
  // to unsigned.
  auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  append_le(static_cast<std::uint64_t>(nanos), 16);  // a 128-bit little-endian count
  append_le(static_cast<std::uint32_t>(::getpid()), 4);
  auto display = app_data_dir.string();
  auto display_bytes = as_bytes(display);
  input.insert(input.end(), display_bytes.begin(), display_bytes.end());
  // Ends the path with a byte that does not occur in valid UTF-8.
  input.push_back(std::byte{0xFF});
  auto hash = siphash13(input);
  if (!hash) {
    auto fallback = entropy(8);
    std::uint64_t value = 0;
    if (fallback)
      for (auto byte : *fallback) value = (value << 8) | static_cast<std::uint8_t>(byte);
    hash = value;
  }
  // Hex without padding, so the length varies: a hash of 255 gives desktop-ff. The characters all
  // pass normalize_node_id unchanged, so the id read back from the file equals the one returned at
  // creation.
  return fmt::format("desktop-{:x}", *hash);
}

// Anything other than the four accepted words, in any letter case and with outer whitespace
// ignored, leaves the listener on loopback. An unknown word is not an error here, unlike in
// receiving_switch.
bool lan_listener_on() {
  auto env = read_env("VEXO_DESKTOP_LAN_BIND");
  if (!env.present || !env.utf8) return false;
  std::string value = trimmed(env.value);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

// Combines the UTF-8 check with nonempty_env_value, so a value made of blanks or slashes counts as
// unset and the caller tries its next source.
std::optional<std::string> utf8_env_value(const char* name) {
  auto env = read_env(name);
  if (!env.present || !env.utf8) return std::nullopt;
  return nonempty_env_value(env.value);
}

// The edition follows from whether vexo-ai-core lies beside the runtime host binary. Both command
// builders call this, so the two children are told the same edition.
void add_edition(Command& command, const SidecarPaths& paths) {
  auto ai_core = brax_sidecar_path(paths.runtime_host_bin, "vexo-ai-core");
  command.set_env("VEXO_EDITION", ai_core ? "brax" : "lite");
}

// Takes what follows the last plus sign: a release ending in 1.2.0+abc123 gives abc123. With no
// plus sign, or with any character there that is not a letter or digit, there is no revision and
// VEXO_GIT_SHA is not set.
std::optional<std::string> git_revision(std::string_view release) {
  auto plus = release.rfind('+');
  if (plus == std::string_view::npos) return std::nullopt;
  auto revision = trimmed(release.substr(plus + 1));
  if (revision.empty() || !std::all_of(revision.begin(), revision.end(),
                                       [](unsigned char c) { return std::isalnum(c) != 0; }))
    return std::nullopt;
  return revision;
}

// A directory that already exists is a success, so repeated launches pass through here unchanged.
std::expected<void, std::string> create_dir(const fs::path& path, std::string_view what) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error)
    return std::unexpected(
        fmt::format("failed to create {}: {}", what, os_error_text(error.value())));
  return {};
}

// The match is exact and untrimmed: unset, empty and 0 mean off, 1 means on, and anything else,
// such as true or a 1 with a space, stops the launch.
std::expected<bool, std::string> receiving_switch() {
  auto env = read_env("VEXO_DESKTOP_RECEIVING_RUNTIME");
  if (!env.present || env.value.empty() || env.value == "0") return false;
  if (env.value == "1") return true;
  return std::unexpected(std::string("VEXO_DESKTOP_RECEIVING_RUNTIME must be 0 or 1."));
}

// Unset and empty both mean that the feature is off. A value that is set but malformed is an
// error, so a mistyped path stops the launch instead of silently disabling the feature.
std::expected<std::optional<std::string>, std::string> connected_origin_config() {
  auto env = read_env("VEXO_DESKTOP_CONNECTED_ORIGIN_CONFIG");
  if (!env.present || env.value.empty()) return std::optional<std::string>{};
  if (!env.utf8)
    return std::unexpected(std::string("Connected origin config path must be Unicode."));
  if (!follows_config_path_rule(env.value))
    return std::unexpected(
        std::string("Connected origin requires a bounded absolute private configuration path."));
  return std::optional<std::string>(env.value);
}

// The empty value is left to commercial_recovery_launch_selection, which treats it as off.
std::expected<std::optional<fs::path>, std::string> commercial_recovery_config() {
  auto env = read_env("VEXO_DESKTOP_COMMERCIAL_RECOVERY_CONFIG");
  if (!env.present) return std::optional<fs::path>{};
  if (!env.utf8)
    return std::unexpected(std::string("Commercial recovery config path must be Unicode."));
  return commercial_recovery_launch::commercial_recovery_launch_selection(env.value);
}

}  // namespace

// Builds the paths by joining names and does not check that they exist; a missing binary shows up
// later, when it is started.
SidecarPaths SidecarPaths::for_resource_dir(const fs::path& resource_dir,
                                            const fs::path& app_data_dir) {
  return {.resource_dir = resource_dir,
          .runtime_host_bin = resource_dir / "bin" / "vexo-runtime-host",
          .node_bin = resource_dir / "bin" / "vexo-node",
          .node_entry = resource_dir / "dist" / "web" / "backend" / "src" / "server.js",
          .app_data_dir = app_data_dir};
}

// Reduces free text to ASCII letters, digits, hyphen, dot and underscore, with case kept. For
// example, My Mac! becomes My-Mac- and then My-Mac once the outer hyphens are cut. Inner runs of
// hyphens stay as they are. Text that leaves nothing but hyphens gives nullopt, and callers then
// try their next source.
std::optional<std::string> normalize_node_id(std::string_view text) {
  auto trimmed_text = trim_unicode_whitespace(text);
  std::string mapped;
  for (std::size_t i = 0; i < trimmed_text.size(); ++i) {
    auto byte = static_cast<unsigned char>(trimmed_text[i]);
    if (byte >= 0x80) {
      // Continuation bytes have the form 10xxxxxx and are skipped, so the lead byte alone writes
      // the hyphen: C3 A9 gives one, not two.
      if ((byte & 0xC0) != 0x80) mapped += '-';  // one hyphen per non-ASCII character
      continue;
    }
    bool kept = std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_';
    mapped += kept ? static_cast<char>(byte) : '-';
  }
  auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  return mapped.substr(first, mapped.find_last_not_of('-') - first + 1);
}

// Removes the trailing slashes so that a port or path can be appended directly: lan-host// becomes
// lan-host, and a lone slash gives nullopt.
std::optional<std::string> nonempty_env_value(std::string_view text) {
  auto value = trim_unicode_whitespace(text);
  while (value.ends_with('/')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string lowercase_hex(ByteView bytes) {
  return hex_encode(bytes);
}

// Looks for an optional helper in the directory of the runtime host. A bare file name has no
// parent path and gives nullopt, since the lookup would otherwise depend on the current directory.
// Lookup errors count as absent because the error_code overload does not throw.
std::optional<fs::path> brax_sidecar_path(const fs::path& runtime_host_bin, std::string_view name) {
  if (!runtime_host_bin.has_parent_path()) return std::nullopt;
  auto candidate = runtime_host_bin.parent_path() / name;
  std::error_code error;
  if (!fs::is_regular_file(candidate, error)) return std::nullopt;
  return candidate;
}

// Makes sure a regular key file exists before the children are given its path. An existing file is
// accepted without reading or changing it; a new one holds an empty JSON object and is readable by
// its owner alone.
std::expected<void, std::string> ensure_desktop_backbone_key_file(const fs::path& app_data_dir) {
  const auto path = app_data_dir / "backbone-keys.json";
  // An empty outer optional means that no file exists yet and creation should go on; otherwise the
  // inner value is the final answer, success or error.
  auto inspect = [&]() -> std::optional<std::expected<void, std::string>> {
    struct stat info {};
    // lstat does not follow links, so a symbolic link at this path is refused as not regular, even
    // if it points to a regular file.
    if (::lstat(path.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode)) return std::expected<void, std::string>{};
      return std::unexpected(std::string("Desktop Backbone key file is not a regular file"));
    }
    // ENOENT also covers a missing parent directory, which is created below. Other errors, such as
    // denied access, must not lead to an attempt to create the file.
    if (errno != ENOENT)
      return std::unexpected(std::string("Desktop Backbone key file is unavailable"));
    return std::nullopt;
  };
  if (auto found = inspect()) return *found;
  std::error_code error;
  fs::create_directories(app_data_dir, error);
  if (error) return std::unexpected(std::string("Could not create Desktop Backbone key directory"));
  // No lock covers every launch that may write this file, so only temporaries too old to be a
  // live writer's are cleared first.
  auto published = files::publish_no_replace(path.string(), as_bytes("{}\n"), 0600,
                                             files::StaleTemporaries::RemoveOld);
  if (published) return {};
  // Another launch may have created the file after the first check. Its file is kept, provided the
  // second check finds it regular.
  if (published.error().kind == files::ErrorKind::AlreadyExists) {
    if (auto found = inspect()) return *found;
    return std::unexpected(std::string("Desktop Backbone key file is unavailable"));
  }
  return std::unexpected(std::string("Could not publish Desktop Backbone key file"));
}

void configure_agent_key_store(Command& command, const fs::path& app_data_dir) {
  // Either variable being set, even to an empty value, suppresses the default store path. The
  // secret file path below is set in both cases.
  if (!std::getenv("VEXO_AGENT_KEY_STORE_PATH") && !std::getenv("VEXO_AGENT_KEY_SECRET"))
    command.set_env("VEXO_AGENT_KEY_STORE_PATH",
                    (app_data_dir / "agent" / "provider-keys.json").string());
  command.set_env("VEXO_DESKTOP_AGENT_KEY_SECRET_FILE",
                  (app_data_dir / "agent" / "encryption-key").string());
}

// Tries the two variables, then the identity file, then generates an id. An id from the
// environment is not written to the file, so removing the variable brings the stored id back.
std::expected<std::string, std::string> resolve_node_identity(const fs::path& app_data_dir) {
  for (const char* name : {"VEXO_RUNTIME_HOST_ID", "VEXO_NODE"}) {
    auto env = read_env(name);
    if (env.present && env.utf8) {
      if (auto id = normalize_node_id(env.value)) return *id;
    }
  }
  const auto path = app_data_dir / "desktop-node-id";
  auto bytes = files::read_bounded(path.string(), kNodeIdFileMaxBytes);
  if (bytes) {
    auto text = as_text(*bytes);
    if (!is_valid_utf8(text))
      return std::unexpected(fmt::format("failed to read Desktop Build node identity {}: {}",
                                         path.string(), "stream did not contain valid UTF-8"));
    // A readable file without a usable id, such as an empty one, falls through and is replaced
    // below.
    if (auto id = normalize_node_id(text)) return *id;
  } else if (bytes.error().kind != files::ErrorKind::NotFound) {
    // Only a missing file may lead to a new identity. Replacing one that exists but cannot be read
    // would change the node's id.
    return std::unexpected(fmt::format("failed to read Desktop Build node identity {}: {}",
                                       path.string(), bytes.error().message));
  }
  std::error_code error;
  fs::create_directories(app_data_dir, error);
  if (error)
    return std::unexpected(fmt::format("failed to create Desktop Build app data dir: {}",
                                       os_error_text(error.value())));
  auto id = generated_node_id(app_data_dir);
  // The id is returned only after it has been stored, so a launch does not run under an id that
  // the next one could not find again.
  if (auto written = files::write_atomic(path.string(), as_bytes(id + "\n"), 0644,
                                         files::StaleTemporaries::RemoveOld);
      !written)
    return std::unexpected(fmt::format("failed to persist Desktop Build node identity {}: {}",
                                       path.string(), written.error().message));
  return id;
}

// A generated token is not stored, so it changes with the next launch. It is desktop- followed by
// 64 hex digits, 72 characters in all.
std::expected<std::string, std::string> resolve_runtime_rpc_token() {
  for (const char* name : {"VEXO_RUNTIME_RPC_TOKEN", "VEXO_INTERNAL_TOKEN"}) {
    if (auto token = usable_env(name)) return *token;
  }
  auto bytes = entropy(kSecretBytes);
  if (!bytes)
    return std::unexpected("failed to generate Desktop Build runtime RPC token: " + bytes.error());
  return "desktop-" + lowercase_hex(*bytes);
}

// Needs the final token, so it must run after resolve_runtime_rpc_token. A key from the
// environment is taken as it stands: an empty or badly formed one is an error, whereas an unset or
// non-UTF-8 one is replaced by a generated key. The generated key goes through the same checks.
std::expected<std::string, std::string> resolve_principal_signing_key(std::string_view token) {
  std::string key;
  auto env = read_env("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY");
  if (env.present && env.utf8) {
    key = env.value;
  } else {
    auto bytes = entropy(kSecretBytes);
    if (!bytes)
      return std::unexpected(
          std::string("failed to generate desktop runtime principal signing key"));
    key = lowercase_hex(*bytes);
  }
  // Distinct characters are counted as code points, not bytes: sixteen copies of a two-byte letter
  // reach 32 bytes but count as one distinct character, so that key is refused.
  Utf8CodePoints points(key);
  std::set<char32_t> distinct(points.begin(), points.end());
  if (key.size() < kMinSigningKeyBytes ||
      std::any_of(points.begin(), points.end(), is_white_space) ||
      distinct.size() < kMinSigningKeyDistinct)
    return std::unexpected(std::string(
        "Desktop runtime principal signing key must contain at least 32 UTF-8 bytes, no "
        "whitespace, and at least 8 distinct characters (VEXO_RUNTIME_PRINCIPAL_HMAC_KEY)"));
  if (key == token)
    return std::unexpected(std::string(
        "Desktop runtime principal signing key must be distinct from the runtime bearer token "
        "(VEXO_RUNTIME_PRINCIPAL_HMAC_KEY)"));
  return key;
}

bool is_loopback_address_with_port(std::string_view address) {
  // The last colon separates the port, because an IPv6 host contains colons itself: [::1]:8080
  // splits into [::1] and 8080.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing end with the end of the text refuses trailing characters, as in 80a. from_chars
  // takes no plus sign or leading space, and reports a number too large for unsigned through ec.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535)
    return false;
  std::string host(address.substr(0, colon));
  if (host == "[::1]") return true;
  in_addr ipv4{};
  // inet_pton stores the address in network order, so it is converted before the top byte is
  // compared; any address whose first number is 127 passes.
  return ::inet_pton(AF_INET, host.c_str(), &ipv4) == 1 && (ntohl(ipv4.s_addr) >> 24) == 127;
}

namespace commercial_recovery_launch {

// Separates off (empty optional) from invalid (error), so that
// configure_commercial_recovery_zeph_launch can add its argument without checking the path again.
std::expected<std::optional<fs::path>, std::string> commercial_recovery_launch_selection(
    const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::optional<fs::path>{};
  if (!follows_config_path_rule(*value))
    return std::unexpected(
        std::string("Commercial recovery requires a bounded absolute private configuration path."));
  return std::optional<fs::path>(*value);
}

void configure_commercial_recovery_zeph_launch(Command& command,
                                               const std::optional<fs::path>& path) {
  // Option and path form one argument, so a path with spaces stays whole. Without a path the
  // command is left untouched.
  if (path) command.arg("--commercial-recovery-config=" + path->string());
}

}  // namespace commercial_recovery_launch

// ---- What the launch takes from these rules -------------------------------------------------

std::expected<LaunchInputs, std::string> launch_inputs(const SidecarPaths& paths) {
  // The switches are read first, so a malformed setting ends the launch before an identity or key
  // file is written. The signing key comes after the token because it is compared with it.
  LaunchInputs in;
  auto receiving = receiving_switch();
  if (!receiving) return std::unexpected(receiving.error());
  in.receiving = *receiving;
  auto connected = connected_origin_config();
  if (!connected) return std::unexpected(connected.error());
  in.connected_origin_config = *connected;
  auto commercial = commercial_recovery_config();
  if (!commercial) return std::unexpected(commercial.error());
  in.commercial_recovery_config = *commercial;
  auto logging = DesktopLogging::load(paths.app_data_dir);
  if (!logging) return std::unexpected(logging.error());
  in.logging = *logging;
  auto node_id = resolve_node_identity(paths.app_data_dir);
  if (!node_id) return std::unexpected(node_id.error());
  in.node_id = *node_id;
  auto token = resolve_runtime_rpc_token();
  if (!token) return std::unexpected(token.error());
  in.token = *token;
  auto key = resolve_principal_signing_key(in.token);
  if (!key) return std::unexpected(key.error());
  in.signing_key = *key;
  if (auto ensured = ensure_desktop_backbone_key_file(paths.app_data_dir); !ensured)
    return std::unexpected(ensured.error());
  return in;
}

// Returns two forms of one port: bind_addr is what the runtime host listens on, and loopback_addr
// is how this machine reaches it. In LAN mode the wildcard address also covers loopback, so both
// remain valid.
std::expected<ZephHostAddresses, std::string> reserve_runtime_port() {
  const bool lan = lan_listener_on();
  const std::string_view kind = lan ? "LAN runtime HTTP port" : "runtime HTTP port";
  auto listener = lan ? loopback::Listener::bind_every_interface() : loopback::Listener::bind();
  if (!listener)
    return std::unexpected(fmt::format("failed to reserve {}: {}", kind, listener.error().message));
  auto address = listener->local_address();
  if (!address)
    return std::unexpected(
        fmt::format("failed to read reserved {}: {}", kind, address.error().message));
  auto port = address->port();
  ZephHostAddresses addresses{
      .bind_addr = fmt::format("{}:{}", lan ? "0.0.0.0" : "127.0.0.1", port),
      .loopback_addr = fmt::format("127.0.0.1:{}", port),
      .lan_base_url = std::nullopt};
  if (lan) {
    // A complete base URL wins over a bare host name, which gets the reserved port appended. With
    // neither set, lan_base_url stays empty and node_facade_command sets no LAN URLs, even though
    // the listener is open to the network.
    if (auto url = utf8_env_value("VEXO_NETWORK_LAN_BASE_URL")) {
      addresses.lan_base_url = *url;
    } else if (auto host = utf8_env_value("VEXO_DESKTOP_LAN_HOST")) {
      addresses.lan_base_url = fmt::format("http://{}:{}", *host, port);
    }
  }
  return addresses;
}

// Builds the command without starting it. The file and directory names under app must match those
// used by ensure_desktop_backbone_key_file and create_runtime_host_dirs, or the child is pointed
// at paths that were not prepared.
Command runtime_host_command(const SidecarPaths& paths, const LaunchInputs& in,
                             const ZephHostAddresses& addresses, const CrashReportValues& crash) {
  const auto& app = paths.app_data_dir;
  Command command(paths.runtime_host_bin.string());
  command.stdin_mode = Stdio::Pipe;
  command.arg("http").arg("--addr").arg(addresses.bind_addr);
  command.working_directory = paths.resource_dir.string();
  command.set_env("VEXO_BUILD", "desktop")
      .set_env("VEXO_DESKTOP_PARENT_WATCH", "1")
      .set_env("VEXO_RUNTIME_HOST_ID", in.node_id)
      .set_env("VEXO_NODE", in.node_id)
      .set_env("VEXO_EXTENSION_RUNTIME_LINKS_DIR", (app / "runtime-links").string())
      .set_env("VEXO_EXTENSION_RUNTIME_LINKS_HOST_ID", in.node_id)
      .set_env("VEXO_RUNTIME_RPC_TOKEN", in.token)
      .set_env("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY", in.signing_key)
      .set_env("VEXO_BACKBONE_KEYS_FILE", (app / "backbone-keys.json").string())
      .set_env("VEXO_BACKBONE_MODE", "disk")
      .set_env("VEXO_BACKBONE_STATE_DIR", (app / "backbone").string())
      .set_env("VEXO_RUNTIME_HTTP_MODELS_DIR", (app / "http-models").string())
      .set_env("VEXO_MODEL_TABLES_ROOT", (app / "model-tables").string())
      .set_env("VEXO_MODEL_LEDGER_DIR", (app / "model-ledger").string())
      .set_env("VEXO_AGENT_RUN_LEDGER_DIR", (app / "agent-runs").string())
      .set_env("VEXO_NODE_STATE", node_state_path(app).string());
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  if (auto revision = git_revision(crash.release)) command.set_env("VEXO_GIT_SHA", *revision);
  command.set_env("VEXO_PROCESS_RECOVERY_DIR", (app / "process-recovery").string());
  configure_agent_key_store(command, app);
  add_edition(command, paths);
  // Each optional core is judged separately: if its binary is present the backend is process and
  // its path is passed along, otherwise the backend is embedded and no command is set.
  auto ai_core = brax_sidecar_path(paths.runtime_host_bin, "vexo-ai-core");
  command.set_env("VEXO_ZEPH_AI_BACKEND", ai_core ? "process" : "embedded");
  if (ai_core) command.set_env("VEXO_ZEPH_AI_CORE_COMMAND", ai_core->string());
  auto train_core = brax_sidecar_path(paths.runtime_host_bin, "vexo-train-core");
  command.set_env("VEXO_TRAIN_BACKEND", train_core ? "process" : "embedded");
  if (train_core) command.set_env("VEXO_TRAIN_CORE_COMMAND", train_core->string());
  if (in.receiving) command.arg("--document-copy-recovery");
  if (in.connected_origin_config)
    command.arg("--connected-lifecycle-origin-config=" + *in.connected_origin_config);
  commercial_recovery_launch::configure_commercial_recovery_zeph_launch(
      command, in.commercial_recovery_config);
  in.logging->configure(command, false);
  return command;
}

// Carries the same identity and secrets as runtime_host_command, plus the runtime URL to connect
// to. PORT is 0, so the system picks a free port and the real address is known only once the child
// announces it.
Command node_facade_command(const SidecarPaths& paths, const LaunchInputs& in,
                            std::string_view runtime_url,
                            const std::optional<std::string>& lan_base_url,
                            const CrashReportValues& crash) {
  const auto& app = paths.app_data_dir;
  Command command(paths.node_bin.string());
  command.arg(paths.node_entry.string());
  command.working_directory = paths.resource_dir.string();
  command.set_env("VEXO_BUILD", "desktop").set_env("VEXO_DESKTOP_PARENT_WATCH", "1");
  command.stdin_mode = Stdio::Pipe;
  add_edition(command, paths);
  command.set_env("VEXO_RUNTIME_HOST_ID", in.node_id)
      .set_env("VEXO_NODE", in.node_id)
      .set_env("VEXO_RUNTIME_URL", std::string(runtime_url))
      .set_env("VEXO_RUNTIME_HOST_BIN", paths.runtime_host_bin.string())
      .set_env("VEXO_RUNTIME_RPC_TOKEN", in.token)
      .set_env("VEXO_RUNTIME_PRINCIPAL_HMAC_KEY", in.signing_key)
      .set_env("VEXO_BACKBONE_KEYS_FILE", (app / "backbone-keys.json").string())
      .set_env("VEXO_NETWORK_LAN_TRUST_FILE", (app / "network-lan-trust.json").string())
      .set_env("HOST", "127.0.0.1")
      .set_env("PORT", "0")
      .set_env("VEXO_LOCAL_CONNECTOR_BIN_DIR", (paths.resource_dir / "bin").string());
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  configure_agent_key_store(command, app);
  if (lan_base_url) {
    // Trailing slashes are cut before the suffix is added, which avoids a double slash in the pipe
    // URL. The base URL itself is passed on as received.
    std::string_view base = *lan_base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    command.set_env("VEXO_NETWORK_LAN_BASE_URL", *lan_base_url)
        .set_env("VEXO_NETWORK_LAN_PIPE_BASE_URL", std::string(base) + "/internal/backbone");
  }
  command.set_env("NODE_ENV", crash.environment)
      .set_env("SENTRY_ENVIRONMENT", crash.environment)
      .set_env("VEXO_RELEASE", crash.release)
      .set_env("VEXO_SENTRY_SURFACE", "desktop-node-facade")
      .set_env("SENTRY_TRACES_SAMPLE_RATE", fmt::format("{}", crash.traces_sample_rate));
  if (crash.dsn) command.set_env("SENTRY_DSN", *crash.dsn);
  // The same switch reaches the runtime host as the argument --document-copy-recovery, so both
  // builders must follow in.receiving.
  if (in.receiving) command.set_env("VEXO_DESKTOP_RECEIVING_RUNTIME", "1");
  in.logging->configure(command, true);
  return command;
}

// Creates two of the directories named in the runtime host's environment. If the first fails, the
// second is not attempted.
std::expected<void, std::string> create_runtime_host_dirs(const fs::path& app_data_dir) {
  if (auto made = create_dir(app_data_dir / "backbone", "Backbone state dir"); !made) return made;
  return create_dir(app_data_dir / "http-models", "runtime models dir");
}

namespace sidecar_text {

// Whole seconds are shortened and the rest stays in milliseconds, so no precision is lost: 20000
// gives 20s and 1500 gives 1500ms.
std::string limit_text(Millis limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// Gives a bare number for messages that supply their own unit: 20000 gives 20 and 1500 gives 1.5.
std::string seconds_text(Millis limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}", limit.count() / 1000);
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

// Returns an owned copy, so the result stays valid after the source text is gone.
std::string trimmed(std::string_view text) {
  return std::string(trim_unicode_whitespace(text));
}

}  // namespace sidecar_text

}  // namespace vexo::desktop
