// Feeds arbitrary bytes, as the single-instance owner's "desktop-instance.json", to its reader.
// A record that reads names a socket address (loopback or not) and writes back to the compact
// form, keys in order and no line break, that reads to the same record; white space after the
// document changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/instance_endpoint.hpp"
#include "fuzz_check.hpp"
#include "vexo/foundation/loopback.hpp"

namespace desktop = vexo::desktop;
namespace loopback = vexo::loopback;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexo::fuzz::text_of(data, size);
  auto endpoint = desktop::read_endpoint(text);
  auto padded = desktop::read_endpoint(std::string(text) + " \t\r\n");
  check(endpoint.has_value() == padded.has_value());
  if (!endpoint) return 0;
  check(*padded == *endpoint);

  auto address = loopback::parse_address(endpoint->address);
  check(address || address.error().kind == loopback::ErrorKind::NotLoopback);
  if (address) check(loopback::parse_address(address->text()).has_value());

  const std::string written = desktop::write_endpoint(*endpoint);
  check(
      written.starts_with("{\"version\":" + std::to_string(endpoint->version) + ",\"address\":\""));
  check(written.find("\",\"token\":\"") != std::string::npos && written.ends_with("\"}"));
  check(written.find('\n') == std::string::npos);
  auto again = desktop::read_endpoint(written);
  check(again && *again == *endpoint);
  return 0;
}
