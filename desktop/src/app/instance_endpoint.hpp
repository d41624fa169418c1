#pragma once

// The single-instance owner's published endpoint, "desktop-instance.json": the activation
// protocol's version, the loopback address it listens on and its token. Written and read here
// without any file or socket, so that the reader can be checked alone (and fuzzed:
// fuzz/instance_endpoint_fuzz.cpp); app/single_instance.hpp publishes and reads the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::desktop {

inline constexpr std::uint8_t kActivationProtocolVersion = 1;

// The owner's published endpoint.
struct Endpoint {
  std::uint8_t version = kActivationProtocolVersion;
  std::string address;
  std::string token;

  bool operator==(const Endpoint&) const = default;
};

// The compact record: {"version":1,"address":"...","token":"..."}.
std::string write_endpoint(const Endpoint& endpoint);
// Strict: all three keys once, nothing else, version 0 to 255, an address that parses as a
// socket address, only white space after the object. The reason is never needed.
std::optional<Endpoint> read_endpoint(std::string_view text);

}  // namespace vexo::desktop
