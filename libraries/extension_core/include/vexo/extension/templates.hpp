#pragma once

// Template literals: the delimiter rule and the value type of one construction plan, the
// values that a template compiler export returns in its result envelope.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vexo/extension/value_type.hpp"

namespace vexo::extension::templates {

inline constexpr std::size_t kDelimiterMaxBytes = 64;

// Each text 1 to kDelimiterMaxBytes UTF-8 bytes without C0, DEL or C1 controls; the two texts
// are not compared with each other. The failure is a message only: the literal rules give it
// its code.
std::expected<void, std::string> validate_delimiters(std::string_view open, std::string_view close);

// {"nodes": [{"children": [integer], "keys": [string], "kind": string, "slot": integer,
// "text": string}], "root": integer, "version": integer}, every member non-nullable and
// untagged; built afresh on each call.
ValueType plan_type();

}  // namespace vexo::extension::templates
