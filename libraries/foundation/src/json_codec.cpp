#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "vexo/foundation/json.hpp"

namespace vexo::json {

namespace detail {

Result<float> float_from(Reader& r, const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return static_cast<float>(n.u64);
    case Number::Kind::I64:
      return static_cast<float>(n.i64);
    case Number::Kind::F64:
      break;
  }
  // Rounded once, from the decimal text to the float width.
  float f = 0;
  const auto c = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
  if (c.ec == std::errc::result_out_of_range) {
    // The double read already refused magnitudes beyond its range; a tiny one is zero.
    if (std::fabs(n.f64) >= 1.0) return std::unexpected(r.error_at_last("number out of range"));
    f = std::signbit(n.f64) ? -0.0F : 0.0F;
  }
  return f;
}

Error unknown_field(Reader& r, std::string_view key, const std::string_view* names,
                    std::size_t count) {
  if (count == 0)
    return r.error_at_last(fmt::format("unknown field `{}`, there are no fields", key));
  return r.error_at_last(
      fmt::format("unknown field `{}`, expected {}", key, name_list(names, count)));
}

Error duplicate_field(Reader& r, std::string_view key) {
  return r.error_at_last(fmt::format("duplicate field `{}`", key));
}

Error missing_field(Reader& r, std::string_view key) {
  return r.error_at_last(fmt::format("missing field `{}`", key));
}

std::string positional_expectation(std::string_view expectation, std::size_t count) {
  if (count == 1) return fmt::format("{} with 1 element", expectation);
  return fmt::format("{} with {} elements", expectation, count);
}

Error unknown_variant(Reader& r, std::string_view found, const std::string_view* names,
                      std::size_t count) {
  if (count == 0) {
    return r.error_at_last(fmt::format("unknown variant `{}`, there are no variants", found));
  }
  return r.error_at_last(
      fmt::format("unknown variant `{}`, expected {}", found, name_list(names, count)));
}

namespace {

Result<std::size_t> match_variant(Reader& r, std::string_view found, const std::string_view* names,
                                  std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == found) return i;
  }
  return std::unexpected(unknown_variant(r, found, names, count));
}

}  // namespace

Result<std::size_t> read_variant_index(Reader& r, const std::string_view* names,
                                       std::size_t count) {
  const int c = r.peek();
  if (c == '"') {
    auto s = r.read_string_view();
    if (!s) return std::unexpected(std::move(s.error()));
    return match_variant(r, *s, names, count);
  }
  if (c != '{') {
    return std::unexpected(c < 0 ? r.error_at_next("EOF while parsing a value")
                                 : r.error_at_next("expected value"));
  }
  // The one-key object form: {"name": null}.
  if (auto s = r.enter_object(); !s) return std::unexpected(std::move(s.error()));
  const int k = r.peek();
  if (k < 0) return std::unexpected(r.error_at_next("EOF while parsing a value"));
  if (k == '}') return std::unexpected(r.error_at_next("expected value"));
  if (k != '"') return std::unexpected(r.error_at_next("key must be a string"));
  auto key = r.read_string_view();
  if (!key) return std::unexpected(std::move(key.error()));
  auto index = match_variant(r, *key, names, count);
  if (!index) return index;
  if (auto s = r.read_colon(); !s) return std::unexpected(std::move(s.error()));
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  if (!*null) return std::unexpected(r.invalid_type("unit"));
  const int end = r.peek();
  if (end < 0) return std::unexpected(r.error_at_next("EOF while parsing an object"));
  if (end != '}') return std::unexpected(r.error_at_next("expected value"));
  r.close_object();
  return index;
}

Result<std::size_t> read_tag(Reader& r, const std::string_view* names, std::size_t count) {
  auto s = r.read_string_view("variant identifier");
  if (!s) return std::unexpected(std::move(s.error()));
  return match_variant(r, *s, names, count);
}

Result<std::size_t> find_tag(Reader& r, std::string_view tag, const std::string_view* names,
                             std::size_t count) {
  std::optional<std::size_t> found;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const bool is_tag = key == tag;
    if (is_tag && found) return std::unexpected(duplicate_field(r, tag));
    if (auto s = r.read_colon(); !s) return std::unexpected(std::move(s.error()));
    if (is_tag) {
      auto index = read_tag(r, names, count);
      if (!index) return index;
      found = *index;
    } else if (auto s = r.skip_value(); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  r.close_object();
  if (!found) return std::unexpected(missing_field(r, tag));
  return *found;
}

}  // namespace detail

Result<double> Codec<double>::read(Reader& r) {
  auto n = r.read_number("f64");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::U64:
      return static_cast<double>(n->u64);
    case Number::Kind::I64:
      return static_cast<double>(n->i64);
    case Number::Kind::F64:
      break;
  }
  return n->f64;
}

Value Codec<double>::to_value(double d) {
  return std::isfinite(d) ? Value(d) : Value();
}

Result<float> Codec<float>::read(Reader& r) {
  auto n = r.read_number("f32");
  if (!n) return std::unexpected(std::move(n.error()));
  return detail::float_from(r, *n);
}

Value Codec<Value>::to_value(const Value& v) {
  Value copy = v;
  sort_keys(copy);
  return copy;
}

Result<Value> Codec<Value>::read(Reader& r) {
  auto v = r.read_value();
  if (v) sort_keys(*v);
  return v;
}

}  // namespace vexo::json
