#pragma once

// Secure random bytes from the kernel's entropy source.

#include <cstddef>
#include <expected>
#include <span>

#include "vexo/foundation/bytes.hpp"

namespace vexo {

// Fills `out` completely or fails with the errno of the entropy source.
std::expected<void, int> fill_random(std::span<std::byte> out);

std::expected<Bytes, int> random_bytes(std::size_t count);

}  // namespace vexo
