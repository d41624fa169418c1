/*
 * Turns an Endpoint into compact JSON text and back. One field table, the Record specialization,
 * serves both directions, so the written and the accepted keys cannot drift apart.
 */
#include "app/instance_endpoint.hpp"

#include "vexo/foundation/json.hpp"
#include "vexo/foundation/loopback.hpp"

template <>
struct vexo::json::Record<vexo::desktop::Endpoint> {
  static constexpr std::string_view expectation = "struct Endpoint";
  static constexpr auto fields =
      json::fields(required("version", &vexo::desktop::Endpoint::version),
                   required("address", &vexo::desktop::Endpoint::address),
                   required("token", &vexo::desktop::Endpoint::token));
};

namespace vexo::desktop {

// Checks nothing: an address that does not parse is written all the same, and read_endpoint then
// refuses it.
std::string write_endpoint(const Endpoint& endpoint) {
  return json::to_compact(endpoint);
}

std::optional<Endpoint> read_endpoint(std::string_view text) {
  auto endpoint = json::read_document<Endpoint>(text);
  if (!endpoint) return std::nullopt;
  // Any socket address reads; only a hand-off insists on a loopback one.
  if (auto address = loopback::parse_address(endpoint->address);
      !address && address.error().kind != loopback::ErrorKind::NotLoopback) {
    return std::nullopt;
  }
  // The address is returned as the text read; its parsed form served only as a check.
  return *endpoint;
}

}  // namespace vexo::desktop
