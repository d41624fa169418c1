#pragma once

// Timestamps of signed facts: RFC 3339 date-times as whole seconds since the Unix epoch.

#include <cstdint>
#include <expected>
#include <string_view>

#include "vexo/ns_core/error.hpp"

namespace vexo::ns {

// Seconds since 1970-01-01T00:00:00Z (negative before it), the zone offset applied and any
// fraction of a second dropped. Every failure is NsError::Kind::TimeParse naming the input.
std::expected<std::int64_t, NsError> parse_rfc3339(std::string_view text);

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar; month 1 to 12,
// day 1 to 31 (not checked against the month's length).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace vexo::ns
