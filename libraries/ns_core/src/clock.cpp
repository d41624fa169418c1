/*
 * Turns a timestamp in RFC 3339 style into whole seconds since 1970-01-01T00:00:00Z, and a
 * calendar date into a day count. The parser checks the separators at their fixed positions first,
 * then the digit fields and their ranges, then the zone, and gets its days from days_from_civil.
 * Each refusal is a time-parse error that quotes the input.
 */
#include "vexo/ns_core/clock.hpp"

#include <optional>

namespace vexo::ns {
namespace {

// Only digits pass, so a sign or space inside a field is refused. Overflow is not checked; callers
// pass at most four characters.
std::optional<std::int64_t> read_digits(std::string_view field) {
  if (field.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A year is four digits or, beyond the usual form, a sign and three digits.
std::optional<std::int64_t> read_year(std::string_view field) {
  if (field[0] == '+' || field[0] == '-') {
    auto magnitude = read_digits(field.substr(1));
    if (!magnitude) return std::nullopt;
    return field[0] == '-' ? -*magnitude : *magnitude;
  }
  return read_digits(field);
}

NsError failure(std::string_view reason, std::string_view text) {
  return NsError::time_parse(std::string(reason) + quote_text(text));
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-03-01, era is 5 and doe is 0, so the result is 5 * 146097 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

std::expected<std::int64_t, NsError> parse_rfc3339(std::string_view text) {
  // This check also makes the fixed indexes below, up to 19, valid.
  if (text.size() < 20) return std::unexpected(failure("timestamp too short: ", text));
  if (text[4] != '-' || text[7] != '-') {
    return std::unexpected(failure("bad date separators in ", text));
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') {
    return std::unexpected(failure("missing date/time separator in ", text));
  }
  if (text[13] != ':' || text[16] != ':') {
    return std::unexpected(failure("bad time separators in ", text));
  }
  auto year = read_year(text.substr(0, 4));
  auto month = read_digits(text.substr(5, 2));
  auto day = read_digits(text.substr(8, 2));
  auto hour = read_digits(text.substr(11, 2));
  auto minute = read_digits(text.substr(14, 2));
  auto second = read_digits(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) {
    return std::unexpected(failure("bad numeric field in ", text));
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return std::unexpected(failure("month/day out of range in ", text));
  }
  // Second 60 admits a leap second, which yields the same count as the first second of the next
  // minute.
  if (*hour > 23 || *minute > 59 || *second > 60) {
    return std::unexpected(failure("time field out of range in ", text));
  }

  std::size_t zone = 19;
  // A fraction is skipped, not rounded, so .999 adds nothing.
  if (text[zone] == '.') {
    ++zone;
    while (zone < text.size() && text[zone] >= '0' && text[zone] <= '9') ++zone;
  }
  if (zone >= text.size()) return std::unexpected(failure("missing/invalid zone in ", text));

  std::int64_t offset = 0;
  const char sign = text[zone];
  if (sign == '+' || sign == '-') {
    auto rest = text.substr(zone + 1);
    if (rest.size() < 5 || rest[2] != ':') {
      return std::unexpected(failure("bad zone offset in ", text));
    }
    auto zone_hour = read_digits(rest.substr(0, 2));
    if (!zone_hour) return std::unexpected(failure("bad zone hour in ", text));
    auto zone_minute = read_digits(rest.substr(3, 2));
    if (!zone_minute) return std::unexpected(failure("bad zone minute in ", text));
    offset = *zone_hour * 3600 + *zone_minute * 60;
    // A local time ahead of UTC is an earlier instant: 12:00+02:00 adds -7200 and gives 10:00Z.
    if (sign == '+') offset = -offset;
  } else if (sign != 'Z' && sign != 'z') {
    return std::unexpected(failure("missing/invalid zone in ", text));
  }

  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return days * 86400 + *hour * 3600 + *minute * 60 + *second + offset;
}

}  // namespace vexo::ns
