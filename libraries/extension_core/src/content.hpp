#pragma once

// A JSON value taken in whole before it is interpreted, the way a tagged value type is read:
// unlike json::Value it keeps repeated keys, so that the interpretation can refuse them.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexo/foundation/json/reader.hpp"

namespace vexo::extension::detail {

struct ContentMember;

struct Content {
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::string text;
  std::vector<Content> items;
  // A named record rather than std::pair: instantiating the pair's constructor traits while
  // Content is still incomplete is an error under clang with libstdc++.
  std::vector<ContentMember> members;
};

struct ContentMember {
  std::string key;
  Content value;
};

// A failure found while interpreting content: the message only; the caller places it.
struct ContentError {
  std::string message;
};
template <class T>
using ContentResult = std::expected<T, ContentError>;

// Takes in one value with its syntax and nesting checked by the reader.
json::Result<Content> read_content(json::Reader& reader);

// A tagged value standing as a member of a record: the tag is taken by name only, where it
// stands; the other members are kept, to be interpreted once the value has ended.
struct TaggedContent {
  std::size_t kind = 0;
  Content rest;
};
json::Result<TaggedContent> read_tagged(json::Reader& reader, const std::string_view* names,
                                        std::size_t count, std::string_view expectation);
template <std::size_t N>
json::Result<TaggedContent> read_tagged(json::Reader& reader,
                                        const std::array<std::string_view, N>& names,
                                        std::string_view expectation) {
  return read_tagged(reader, names.data(), N, expectation);
}

// "invalid type: {found}, expected {expected}" and the other serde-style texts.
std::string describe(const Content& content);
ContentError invalid_type(const Content& found, std::string_view expected);

using Kind = Content::Kind;

template <std::size_t N>
std::string names_of(const std::array<std::string_view, N>& names) {
  return json::name_list(names.data(), names.size());
}

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

ContentError unknown_variant(std::string_view name, std::string expected);

std::string elements_in_sequence(std::size_t count);

ContentError invalid_length(std::size_t length, std::string_view expected);

using Failure = std::optional<ContentError>;

// The members of a struct inside content: a map (whose "kind" member is skipped when it
// was the tag) or a sequence from an offset.
struct Members {
  const Content& content;
  std::size_t offset = 0;
  bool skip_kind = false;
};

// A struct read from content, as a map of its keys or as a sequence in declared order. The
// first `required` members must be present; read_field(index, value) reads one member.
template <std::size_t N, class ReadField>
Failure read_struct(Members members, const std::array<std::string_view, N>& keys,
                    std::size_t required, std::string_view struct_text, ReadField&& read_field) {
  const Content& content = members.content;
  if (content.kind == Kind::Seq) {
    const auto given = content.items.size() - members.offset;
    for (std::size_t i = 0; i < std::min(given, N); ++i) {
      if (auto failure = read_field(i, content.items[members.offset + i])) return failure;
    }
    if (given < required) {
      return invalid_length(given,
                            fmt::format("{} with {} element{}", struct_text, N, N == 1 ? "" : "s"));
    }
    if (given > N) return invalid_length(given, elements_in_sequence(N));
    return std::nullopt;
  }
  if (content.kind != Kind::Map) return invalid_type(content, struct_text);
  std::array<bool, N> seen{};
  for (const auto& [key, value] : content.members) {
    if (members.skip_kind && key == "kind") continue;
    auto index = index_of(keys, key);
    if (!index) {
      return ContentError{fmt::format("unknown field `{}`, expected {}", key, names_of(keys))};
    }
    if (seen[*index]) return ContentError{fmt::format("duplicate field `{}`", key)};
    seen[*index] = true;
    if (auto failure = read_field(*index, value)) return failure;
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!seen[i]) return ContentError{fmt::format("missing field `{}`", keys[i])};
  }
  return std::nullopt;
}

Failure read_bool(const Content& content, bool& out);

Failure read_string(const Content& content, std::string& out);

Failure read_optional_string(const Content& content, std::optional<std::string>& out);

// A unit enumeration: its name, or a one-member map of its name to null or an empty map.
template <class E, std::size_t N>
Failure read_unit_enum(const Content& content, const std::array<std::string_view, N>& names,
                       E& out) {
  const Content* name = &content;
  if (content.kind == Kind::Map) {
    if (content.members.size() != 1) {
      return ContentError{"invalid value: map, expected map with a single key"};
    }
    const auto& [key, unit] = content.members.front();
    auto index = index_of(names, key);
    if (!index) return unknown_variant(key, names_of(names));
    bool is_unit = unit.kind == Kind::Null || (unit.kind == Kind::Map && unit.members.empty());
    if (!is_unit) return invalid_type(unit, "unit");
    out = static_cast<E>(*index);
    return std::nullopt;
  }
  if (name->kind != Kind::String) return invalid_type(content, "string or map");
  auto index = index_of(names, name->text);
  if (!index) return unknown_variant(name->text, names_of(names));
  out = static_cast<E>(*index);
  return std::nullopt;
}

}  // namespace vexo::extension::detail
