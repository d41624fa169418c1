/*
 * Turns one JSON value into a Content tree by recursive descent: the next character picks the
 * branch, and objects and arrays call back into read_content for their members and elements.
 * Tagged values take a second path, which resolves the tag to an index in the caller's names and
 * keeps the rest as a tree for later. Both paths move the same reader forward and stop at the
 * first error, returning it without a partial tree. The other functions need no reader: they check
 * a finished node's kind, copy its value out or word a failure.
 */
#include "content.hpp"

#include <fmt/format.h>

namespace vexo::extension::detail {
namespace {

// Only the field that matches the kind carries meaning; the others keep their defaults.
Content of_kind(Content::Kind kind) {
  Content content;
  content.kind = kind;
  return content;
}

json::Result<Content> read_object(json::Reader& reader) {
  Content content = of_kind(Content::Kind::Map);
  if (auto ok = reader.enter_object(); !ok) return std::unexpected(ok.error());
  std::string_view key;
  while (true) {
    auto more = reader.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Copied before the reader moves on to the value, so the stored member doesn't depend on how
    // long the view stays valid.
    std::string owned(key);
    if (auto ok = reader.read_colon(); !ok) return std::unexpected(ok.error());
    auto value = read_content(reader);
    if (!value) return value;
    // Appended without looking for an equal key: {"a":1,"a":2} gives two members, in input order.
    content.members.push_back({std::move(owned), std::move(*value)});
  }
  reader.close_object();
  return content;
}

json::Result<Content> read_array(json::Reader& reader) {
  Content content = of_kind(Content::Kind::Seq);
  if (auto ok = reader.enter_array(); !ok) return std::unexpected(ok.error());
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto value = read_content(reader);
    if (!value) return value;
    content.items.push_back(std::move(*value));
  }
  if (auto ok = reader.leave_array(); !ok) return std::unexpected(ok.error());
  return content;
}

json::Result<Content> read_number(json::Reader& reader) {
  // read_content sends every character it doesn't recognise here, so the expectation text has to
  // cover any value, not just numbers.
  auto number = reader.read_number("any valid JSON value");
  if (!number) return std::unexpected(number.error());
  Content content;
  switch (number->kind) {
    case json::Number::Kind::U64:
      content.kind = Content::Kind::U64;
      content.u64 = number->u64;
      return content;
    case json::Number::Kind::I64:
      content.kind = Content::Kind::I64;
      content.i64 = number->i64;
      return content;
    case json::Number::Kind::F64:
      break;
  }
  content.kind = Content::Kind::F64;
  content.f64 = number->f64;
  return content;
}

// Yields the position of the tag in names, so no view into the reader outlives the call: with
// names "a" and "b", the input "b" gives 1.
json::Result<std::size_t> read_tag_name(json::Reader& reader, const std::string_view* names,
                                        std::size_t count) {
  // Checked before reading so that a tag of another type is reported as a wrong type, not as an
  // unknown variant.
  if (reader.peek() != '"') return std::unexpected(reader.invalid_type("variant identifier"));
  auto name = reader.read_string_view();
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == *name) return i;
  }
  return std::unexpected(reader.error_at_last(
      fmt::format("unknown variant `{}`, expected {}", *name, json::name_list(names, count))));
}

// The tag may stand anywhere among the members: with names "a" and "b", {"x":1,"kind":"b"} gives
// kind 1 and a rest holding only x. Other keys are not judged here, and repeats of them are kept.
json::Result<TaggedContent> read_tagged_object(json::Reader& reader, const std::string_view* names,
                                               std::size_t count) {
  if (auto ok = reader.enter_object(); !ok) return std::unexpected(ok.error());
  std::optional<std::size_t> kind;
  TaggedContent tagged;
  tagged.rest.kind = Kind::Map;
  std::string_view key;
  while (true) {
    auto more = reader.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const bool is_kind = key == "kind";
    // Tested as soon as the key is known, so a second tag is refused before its value is read.
    if (is_kind && kind) return std::unexpected(reader.error_at_last("duplicate field `kind`"));
    std::string owned = is_kind ? std::string() : std::string(key);
    if (auto ok = reader.read_colon(); !ok) return std::unexpected(ok.error());
    if (is_kind) {
      auto named = read_tag_name(reader, names, count);
      if (!named) return std::unexpected(named.error());
      kind = *named;
      continue;
    }
    auto value = read_content(reader);
    if (!value) return std::unexpected(value.error());
    tagged.rest.members.push_back({std::move(owned), std::move(*value)});
  }
  reader.close_object();
  // Can only be decided once the object has ended, since the tag may come last.
  if (!kind) return std::unexpected(reader.error_at_last("missing field `kind`"));
  tagged.kind = *kind;
  return tagged;
}

// Here the tag is positional and must be the first element: with names "a" and "b", ["b",1,2]
// gives kind 1 and items 1 and 2. Because the tag is not stored, the items in rest start at offset
// 0.
json::Result<TaggedContent> read_tagged_array(json::Reader& reader, const std::string_view* names,
                                              std::size_t count) {
  if (auto ok = reader.enter_array(); !ok) return std::unexpected(ok.error());
  std::optional<std::size_t> kind;
  TaggedContent tagged;
  tagged.rest.kind = Kind::Seq;
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (!kind) {
      auto named = read_tag_name(reader, names, count);
      if (!named) return std::unexpected(named.error());
      kind = *named;
      continue;
    }
    auto value = read_content(reader);
    if (!value) return std::unexpected(value.error());
    tagged.rest.items.push_back(std::move(*value));
  }
  if (auto ok = reader.leave_array(); !ok) return std::unexpected(ok.error());
  // Reached without a tag only for an empty array, since any first element is either taken as the
  // tag or fails.
  if (!kind) return std::unexpected(reader.error_at_last("missing field `kind`"));
  tagged.kind = *kind;
  return tagged;
}

}  // namespace

json::Result<TaggedContent> read_tagged(json::Reader& reader, const std::string_view* names,
                                        std::size_t count, std::string_view expectation) {
  switch (reader.peek()) {
    case '{':
      return read_tagged_object(reader, names, count);
    case '[':
      return read_tagged_array(reader, names, count);
    default:
      return std::unexpected(reader.invalid_type(expectation));
  }
}

json::Result<Content> read_content(json::Reader& reader) {
  switch (reader.peek()) {
    case '{':
      return read_object(reader);
    case '[':
      return read_array(reader);
    case '"': {
      auto text = reader.read_string();
      if (!text) return std::unexpected(text.error());
      Content content = of_kind(Content::Kind::String);
      content.text = std::move(*text);
      return content;
    }
    case 't':
    case 'f': {
      auto flag = reader.read_bool();
      if (!flag) return std::unexpected(flag.error());
      Content content = of_kind(Content::Kind::Bool);
      content.boolean = *flag;
      return content;
    }
    case 'n': {
      auto null = reader.read_null_if_present();
      if (!null) return std::unexpected(null.error());
      // A default Content is already of kind Null.
      return Content{};
    }
    default:
      return read_number(reader);
  }
}

// Scalars are described with their value, sequences and maps by kind alone, which keeps messages
// short however large the tree is.
std::string describe(const Content& content) {
  switch (content.kind) {
    case Content::Kind::Null:
      return "null";
    case Content::Kind::Bool:
      return fmt::format("boolean `{}`", content.boolean);
    case Content::Kind::U64:
      return json::describe_integer(content.u64);
    case Content::Kind::I64:
      return json::describe_integer(content.i64);
    case Content::Kind::F64:
      return json::describe_float(content.f64);
    case Content::Kind::String:
      return json::describe_string(content.text);
    case Content::Kind::Seq:
      return "sequence";
    case Content::Kind::Map:
      break;
  }
  return "map";
}

ContentError invalid_type(const Content& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

// Takes the expected names as text already joined, as names_of produces it.
ContentError unknown_variant(std::string_view name, std::string expected) {
  return {fmt::format("unknown variant `{}`, expected {}", name, expected)};
}

std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", count);
}

// For example, five items given to a struct of three keys read "invalid length 5, expected 3
// elements in sequence".
ContentError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

// An empty Failure means success; on a mismatch out is left untouched.
Failure read_bool(const Content& content, bool& out) {
  if (content.kind != Kind::Bool) return invalid_type(content, "a boolean");
  out = content.boolean;
  return std::nullopt;
}

Failure read_string(const Content& content, std::string& out) {
  if (content.kind != Kind::String) return invalid_type(content, "a string");
  out = content.text;
  return std::nullopt;
}

Failure read_optional_string(const Content& content, std::optional<std::string>& out) {
  if (content.kind == Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  // The emplace runs before the kind is checked, so after a failure out holds an empty string and
  // not its earlier value; use it only on success.
  return read_string(content, out.emplace());
}

}  // namespace vexo::extension::detail
