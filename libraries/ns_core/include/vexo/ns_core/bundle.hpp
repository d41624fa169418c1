#pragma once

// Catalogue serials: an epoch and a serial within it, ordered epoch first.

#include <compare>
#include <cstdint>
#include <string>

namespace vexo::ns {

struct SerialId {
  std::uint64_t epoch = 0;
  std::uint64_t serial = 0;

  auto operator<=>(const SerialId&) const = default;
};

// "(epoch {}, serial {})".
std::string to_string(const SerialId& id);

}  // namespace vexo::ns
