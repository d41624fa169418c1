/*
 * Checks a request's registry URL, credential variable and username, and returns the text of the
 * first failure. The URL check ends in the credential check, which can also be called alone and
 * reads the process environment, so the same request can pass in one process and fail in another.
 */
#include "package_center/acquisition_request.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "package_center/field_rules.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/text_result.hpp"

namespace vexo::desktop::package_center {
namespace {

constexpr std::size_t kRegistryUrlMaxBytes = 2048;
constexpr std::size_t kCredentialEnvMaxBytes = 128;
constexpr std::size_t kRegistryUsernameMaxBytes = 256;
constexpr std::string_view kRegistryUrlText =
    "registry URL must use HTTPS and cannot contain credentials, query, or fragment";
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "127.0.0.1", "[::1]"};

bool loopback_http(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (!url.starts_with(kHttp)) return false;
  std::string_view rest = url.substr(kHttp.size());
  for (std::string_view host : kLoopbackHosts) {
    if (!rest.starts_with(host)) continue;
    std::string_view after = rest.substr(host.size());
    if (after.empty() || after.front() == ':' || after.front() == '/') return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> validate_registry_request(
    const std::optional<std::string>& url, const std::optional<std::string>& credential_env,
    const std::optional<std::string>& username) {
  if (!url) {
    if (credential_env) return failure("a registry credential requires an explicit registry URL");
    // With no URL and no credential variable, only a username can still fail here.
    return validate_registry_credential(credential_env, username);
  }
  if (auto ok = validate_field(*url, "registry URL", kRegistryUrlMaxBytes, false); !ok) return ok;
  if (!url->starts_with("https://") && !loopback_http(*url)) return failure(kRegistryUrlText);
  if (url->find_first_of("@?#") != std::string::npos) return failure(kRegistryUrlText);
  return validate_registry_credential(credential_env, username);
}

std::expected<void, std::string> validate_registry_credential(
    const std::optional<std::string>& credential_env, const std::optional<std::string>& username) {
  if (username && !credential_env) {
    return failure("a registry username requires a credential environment variable");
  }
  if (credential_env) {
    const std::string& name = *credential_env;
    if (auto ok =
            validate_field(name, "credential environment variable", kCredentialEnvMaxBytes, false);
        !ok) {
      return ok;
    }
    // The worker's rule: the desktop's own `VEXO_` variables (the runtime principal key among
    // them) never go to a registry that a request names.
    if (!valid_runtime_variable(name)) {
      return failure("credential environment-variable name is invalid");
    }
    const char* value = std::getenv(name.c_str());
    // A variable set to the empty string counts as absent. The value is only tested, and the error
    // carries the variable's name alone.
    if (value == nullptr || *value == '\0') {
      return std::unexpected(fmt::format(
          "credential environment variable `{}` is not available to Vexo desktop", name));
    }
  }
  if (username) {
    if (auto ok = validate_field(*username, "registry username", kRegistryUsernameMaxBytes, false);
        !ok) {
      return ok;
    }
    // Refuses space (0x20), control bytes and DEL; the unsigned type lets bytes from 0x80 up pass
    // this test.
    for (unsigned char c : *username) {
      if (c < 0x21 || c == 0x7F) return failure("registry username is invalid");
    }
  }
  return {};
}

}  // namespace vexo::desktop::package_center
