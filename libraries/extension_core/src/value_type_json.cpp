// Reading and writing value types and frame schemas. A value type is taken in whole before its
// members are interpreted (its "kind" may stand anywhere), so member faults are reported at
// the value type's last byte, after any syntax fault inside it.

#include <fmt/format.h>

#include <array>
#include <optional>

#include "content.hpp"
#include "vexo/extension/json_forms.hpp"

namespace vexo::extension {
namespace detail {
namespace {

// Indexed by the numeric value of ScalarType in scalar_name and used for lookup when reading, so
// the order must follow the enumerators. Swapping two names would change the meaning of stored
// documents without a build error.
constexpr std::array<std::string_view, 9> kScalarNames = {"number",    "integer",  "boolean",
                                                          "string",    "bytes",    "date",
                                                          "date_time", "duration", "complex64"};
// The order is shared by three places: the alternatives of ValueType's variant (kind_name indexes
// by it), the case numbers in read_variant, and the numeric tags that kind_from_content accepts.
constexpr std::array<std::string_view, 6> kKindNames = {"scalar", "dense", "array",
                                                        "handle", "frame", "object"};
// Indexed by the numeric value of the additional-columns policy when writing.
constexpr std::array<std::string_view, 2> kPolicyNames = {"reject", "ignore"};

// Turns each null into an unset extent, so a shape of null and 3 becomes an empty optional
// followed by 3. A zero is read without complaint here and is refused by validate_dense.
Failure read_shape(const Content& content, std::vector<std::optional<std::uint64_t>>& out) {
  if (content.kind != Kind::Seq) return invalid_type(content, "a sequence");
  out.clear();
  out.reserve(content.items.size());
  for (const auto& item : content.items) {
    switch (item.kind) {
      case Kind::Null:
        out.emplace_back(std::nullopt);
        break;
      case Kind::U64:
        out.emplace_back(item.u64);
        break;
      // A signed integer gets a message that quotes its value, such as -1, where other kinds are
      // reported by their type.
      case Kind::I64:
        return ContentError{
            fmt::format("invalid value: {}, expected u64", json::describe_integer(item.i64))};
      default:
        return invalid_type(item, "u64");
    }
  }
  return std::nullopt;
}

// Declared ahead because reading is recursive: an array, object field or frame column leads back
// through read_value_type to value_type_from_content and read_variant.
ContentResult<ValueType> value_type_from_content(const Content& content);
ContentResult<ValueType> read_variant(std::size_t kind, Members members);

// Assigns out only on success, so a failed read leaves the caller's value as it was.
Failure read_value_type(const Content& content, ValueType& out) {
  auto value = value_type_from_content(content);
  if (!value) return value.error();
  out = std::move(*value);
  return std::nullopt;
}

// The index given to the callback is a position in kKeys, so the key order and the branches must
// be changed together. The readers below follow the same pattern.
Failure read_column(const Content& content, FrameColumnSpec& column) {
  static constexpr std::array<std::string_view, 3> kKeys = {"name", "value", "optional"};
  return read_struct({content}, kKeys, 2, "struct FrameColumnSpec",
                     [&](std::size_t index, const Content& value) -> Failure {
                       if (index == 0) return read_string(value, column.name);
                       if (index == 1) return read_value_type(value, column.value);
                       return read_bool(value, column.optional);
                     });
}

Failure read_columns(const Content& content, std::vector<FrameColumnSpec>& out) {
  if (content.kind != Kind::Seq) return invalid_type(content, "a sequence");
  out.clear();
  out.reserve(content.items.size());
  for (const auto& item : content.items) {
    // The new column is filled in place, so a failure leaves a half-read one at the end of out.
    // That does no harm, as read_frame then returns the error and drops the whole frame.
    if (auto failure = read_column(item, out.emplace_back())) return failure;
  }
  return std::nullopt;
}

Failure read_frame_schema(const Content& content, FrameSchema& schema) {
  static constexpr std::array<std::string_view, 2> kKeys = {"columns", "additionalColumns"};
  return read_struct({content}, kKeys, 1, "struct FrameSchema",
                     [&](std::size_t index, const Content& value) -> Failure {
                       if (index == 0) return read_columns(value, schema.columns);
                       return read_unit_enum(value, kPolicyNames, schema.additional_columns);
                     });
}

// If a name occurs twice, the later type replaces the earlier one, yet both are read, so a fault
// in the replaced one still fails the object. The map also sorts the fields, so their written
// order is not kept.
Failure read_object_schema(const Content& content, std::map<std::string, ValueType>& out) {
  if (content.kind != Kind::Map) return invalid_type(content, "a map");
  for (const auto& [name, value] : content.members) {
    ValueType field;
    if (auto failure = read_value_type(value, field)) return failure;
    out.insert_or_assign(name, std::move(field));
  }
  return std::nullopt;
}

// Joins the two outcomes of a variant reader: a failure wins and the partly filled value is
// discarded, otherwise the concrete variant, already converted to ValueType by the call, is
// returned.
ContentResult<ValueType> finish(Failure failure, ValueType value) {
  if (failure) return std::unexpected(std::move(*failure));
  return value;
}

// The callback fills a local scalar by reference; a key that is left out keeps the member's
// default.
ContentResult<ValueType> read_scalar(Members members) {
  static constexpr std::array<std::string_view, 3> kKeys = {"scalar", "type_tag", "nullable"};
  ValueType::Scalar scalar;
  auto failure = read_struct(members, kKeys, 1, "struct variant ValueType::Scalar",
                             [&](std::size_t index, const Content& value) -> Failure {
                               if (index == 0)
                                 return read_unit_enum(value, kScalarNames, scalar.scalar);
                               // A blank tag is accepted at this stage and refused later by
                               // validate_scalar.
                               if (index == 1) return read_optional_string(value, scalar.type_tag);
                               return read_bool(value, scalar.nullable);
                             });
  return finish(std::move(failure), std::move(scalar));
}

// Carries two separate null flags: element_nullable for the entries and nullable for the dense
// value as a whole.
ContentResult<ValueType> read_dense(Members members) {
  static constexpr std::array<std::string_view, 4> kKeys = {"element", "shape", "element_nullable",
                                                            "nullable"};
  ValueType::Dense dense;
  auto failure = read_struct(members, kKeys, 2, "struct variant ValueType::Dense",
                             [&](std::size_t index, const Content& value) -> Failure {
                               if (index == 0)
                                 return read_unit_enum(value, kScalarNames, dense.element);
                               if (index == 1) return read_shape(value, dense.shape);
                               if (index == 2) return read_bool(value, dense.element_nullable);
                               return read_bool(value, dense.nullable);
                             });
  return finish(std::move(failure), std::move(dense));
}

ContentResult<ValueType> read_array(Members members) {
  static constexpr std::array<std::string_view, 2> kKeys = {"element", "nullable"};
  ValueType::Array array;
  auto failure = read_struct(members, kKeys, 1, "struct variant ValueType::Array",
                             [&](std::size_t index, const Content& value) -> Failure {
                               // Reads straight into the pointed-to element, so this relies on a
                               // default-built Array already owning one.
                               if (index == 0) return read_value_type(value, *array.element);
                               return read_bool(value, array.nullable);
                             });
  return finish(std::move(failure), std::move(array));
}

ContentResult<ValueType> read_handle(Members members) {
  static constexpr std::array<std::string_view, 1> kKeys = {"handle_kind"};
  ValueType::Handle handle;
  // With a single key there is nothing to choose between, so the index is ignored. Handles have no
  // nullable member, in reading or in writing.
  auto failure = read_struct(members, kKeys, 1, "struct variant ValueType::Handle",
                             [&](std::size_t, const Content& value) -> Failure {
                               return read_string(value, handle.handle_kind);
                             });
  return finish(std::move(failure), std::move(handle));
}

// The frame's own nullable flag sits beside the schema, not inside it; read_frame_schema sees only
// the nested schema value.
ContentResult<ValueType> read_frame(Members members) {
  static constexpr std::array<std::string_view, 2> kKeys = {"schema", "nullable"};
  ValueType::Frame frame;
  auto failure = read_struct(members, kKeys, 1, "struct variant ValueType::Frame",
                             [&](std::size_t index, const Content& value) -> Failure {
                               if (index == 0) return read_frame_schema(value, frame.schema);
                               return read_bool(value, frame.nullable);
                             });
  return finish(std::move(failure), std::move(frame));
}

// Only `schema` is listed as a key. Field names are data one level further down, so a field may
// itself be called `schema` or `kind` without a clash.
ContentResult<ValueType> read_object(Members members) {
  static constexpr std::array<std::string_view, 1> kKeys = {"schema"};
  ValueType::Object object;
  auto failure = read_struct(members, kKeys, 1, "struct variant ValueType::Object",
                             [&](std::size_t, const Content& value) -> Failure {
                               return read_object_schema(value, object.schema);
                             });
  return finish(std::move(failure), std::move(object));
}

// Kinds named or (inside a value type) numbered.
ContentResult<std::size_t> kind_from_content(const Content& tag) {
  if (tag.kind == Kind::String) {
    // Yields the position in kKindNames, so `array` gives 2, the same number that selects
    // read_array in read_variant.
    auto index = index_of(kKindNames, tag.text);
    if (!index) return std::unexpected(unknown_variant(tag.text, names_of(kKindNames)));
    return *index;
  }
  if (tag.kind == Kind::U64) {
    // Tag 2 means `array` and 5 means `object`; 6 is out of range. The bound in the message is
    // written by hand and must follow the size of kKindNames.
    if (tag.u64 < kKindNames.size()) return static_cast<std::size_t>(tag.u64);
    return std::unexpected(ContentError{fmt::format(
        "invalid value: {}, expected variant index 0 <= i < 6", json::describe_integer(tag.u64))});
  }
  return std::unexpected(invalid_type(tag, "variant identifier"));
}

// Reads a value type nested in another one, from content already held in memory. It takes a map
// with a `kind` member or a sequence whose first item is the kind.
ContentResult<ValueType> value_type_from_content(const Content& content) {
  if (content.kind == Kind::Map) {
    std::optional<std::size_t> kind;
    // Walks all members instead of stopping at the first `kind`, since a second one is an error
    // even when it repeats the same name.
    for (const auto& [key, value] : content.members) {
      if (key != "kind") continue;
      if (kind) return std::unexpected(ContentError{"duplicate field `kind`"});
      auto named = kind_from_content(value);
      if (!named) return std::unexpected(named.error());
      kind = *named;
    }
    if (!kind) return std::unexpected(ContentError{"missing field `kind`"});
    // The map is passed on whole, its `kind` member included. No variant lists that key in its
    // kKeys, hence the flag that sets this call apart from the sequence form.
    return read_variant(*kind, {content, 0, true});
  }
  if (content.kind == Kind::Seq) {
    if (content.items.empty()) return std::unexpected(ContentError{"missing field `kind`"});
    auto named = kind_from_content(content.items.front());
    if (!named) return std::unexpected(named.error());
    // The first item was the tag, so the members start at index 1. A sequence of `scalar` and
    // `integer` gives kind 0, and read_scalar begins at `integer`.
    return read_variant(*named, {content, 1, false});
  }
  return std::unexpected(invalid_type(content, "internally tagged enum ValueType"));
}

// Expects an index into kKindNames. The default branch stands for 5, object, and would also
// swallow any larger number, so the range has to be checked before the call, as kind_from_content
// does.
ContentResult<ValueType> read_variant(std::size_t kind, Members members) {
  switch (kind) {
    case 0:
      return read_scalar(members);
    case 1:
      return read_dense(members);
    case 2:
      return read_array(members);
    case 3:
      return read_handle(members);
    case 4:
      return read_frame(members);
    default:
      return read_object(members);
  }
}

// Writes the optional flag and the column policy even when they hold their defaults, so the text
// does not depend on what a reader would assume. Columns keep their declared order, which equality
// of schemas depends on.
void write_frame_schema(json::Writer& writer, const FrameSchema& schema) {
  writer.begin_object();
  writer.key("columns");
  writer.begin_array();
  for (const auto& column : schema.columns) {
    writer.begin_object();
    writer.key("name");
    writer.string(column.name);
    writer.key("value");
    write_value_type(writer, column.value);
    writer.key("optional");
    writer.boolean(column.optional);
    writer.end_object();
  }
  writer.end_array();
  writer.key("additionalColumns");
  writer.string(kPolicyNames[static_cast<std::size_t>(schema.additional_columns)]);
  writer.end_object();
}

// The write_members overloads add members to an object that write_value_type has opened and will
// close, with `kind` already in it. Calling one on its own would leave the writer without an
// enclosing object.
void write_members(json::Writer& writer, const ValueType::Scalar& scalar) {
  writer.key("scalar");
  writer.string(scalar_name(scalar.scalar));
  // An absent tag leaves the key out entirely instead of writing null.
  if (scalar.type_tag) {
    writer.key("type_tag");
    writer.string(*scalar.type_tag);
  }
  writer.key("nullable");
  writer.boolean(scalar.nullable);
}

void write_members(json::Writer& writer, const ValueType::Dense& dense) {
  writer.key("element");
  writer.string(scalar_name(dense.element));
  writer.key("shape");
  writer.begin_array();
  for (const auto& extent : dense.shape) {
    // Mirrors read_shape: an unset extent becomes null, so it survives a round trip and keeps its
    // position in the shape.
    if (extent) {
      writer.u64(*extent);
    } else {
      writer.null();
    }
  }
  writer.end_array();
  writer.key("element_nullable");
  writer.boolean(dense.element_nullable);
  writer.key("nullable");
  writer.boolean(dense.nullable);
}

void write_members(json::Writer& writer, const ValueType::Array& array) {
  writer.key("element");
  // The element is a complete value type with its own braces and `kind`, so nesting in the text
  // follows nesting in the type.
  write_value_type(writer, *array.element);
  writer.key("nullable");
  writer.boolean(array.nullable);
}

void write_members(json::Writer& writer, const ValueType::Handle& handle) {
  writer.key("handle_kind");
  writer.string(handle.handle_kind);
}

void write_members(json::Writer& writer, const ValueType::Frame& frame) {
  writer.key("schema");
  write_frame_schema(writer, frame.schema);
  writer.key("nullable");
  writer.boolean(frame.nullable);
}

void write_members(json::Writer& writer, const ValueType::Object& object) {
  writer.key("schema");
  writer.begin_object();
  // The map yields names in ascending byte order, so equal object types give the same text
  // whatever order their fields were added in.
  for (const auto& [name, field] : object.schema) {
    writer.key(name);
    write_value_type(writer, field);
  }
  writer.end_object();
}

// Value forms: members in ascending byte order of their keys.
json::Value to_value(const ValueType::Scalar& scalar) {
  json::Object members{
      {"kind", "scalar"}, {"nullable", scalar.nullable}, {"scalar", scalar_name(scalar.scalar)}};
  // Appending keeps the order, because `type_tag` sorts after `scalar`, the last key above.
  if (scalar.type_tag) members.emplace_back("type_tag", *scalar.type_tag);
  return members;
}

json::Value to_value(const ValueType::Dense& dense) {
  json::Array shape;
  shape.reserve(dense.shape.size());
  for (const auto& extent : dense.shape) {
    if (extent) {
      shape.emplace_back(*extent);
    } else {
      shape.emplace_back(nullptr);
    }
  }
  // The keys are placed by hand: `element` is a prefix of `element_nullable` and so comes first,
  // and `shape` ends the list. write_members uses a different order, so the two forms cannot be
  // compared as text.
  return json::Object{{"element", scalar_name(dense.element)},
                      {"element_nullable", dense.element_nullable},
                      {"kind", "dense"},
                      {"nullable", dense.nullable},
                      {"shape", std::move(shape)}};
}

json::Value to_value(const ValueType::Array& array) {
  return json::Object{{"element", value_type_to_value(*array.element)},
                      {"kind", "array"},
                      {"nullable", array.nullable}};
}

json::Value to_value(const ValueType::Handle& handle) {
  return json::Object{{"handle_kind", handle.handle_kind}, {"kind", "handle"}};
}

json::Value to_value(const ValueType::Frame& frame) {
  json::Array columns;
  for (const auto& column : frame.schema.columns) {
    // The sorted order applies to the keys inside a column, not to the columns, which stay in
    // schema order.
    columns.emplace_back(json::Object{{"name", column.name},
                                      {"optional", column.optional},
                                      {"value", value_type_to_value(column.value)}});
  }
  auto policy = kPolicyNames[static_cast<std::size_t>(frame.schema.additional_columns)];
  json::Object schema{{"additionalColumns", policy}, {"columns", std::move(columns)}};
  return json::Object{
      {"kind", "frame"}, {"nullable", frame.nullable}, {"schema", std::move(schema)}};
}

json::Value to_value(const ValueType::Object& object) {
  // Needs no sorting step: the schema map is already in ascending key order, and appending
  // preserves it.
  json::Object fields;
  for (const auto& [name, field] : object.schema)
    fields.emplace_back(name, value_type_to_value(field));
  return json::Object{{"kind", "object"}, {"schema", std::move(fields)}};
}

}  // namespace
}  // namespace detail

// The view refers to a string literal and never dangles. The index is not checked, so the argument
// must be one of the nine scalars named in the table.
std::string_view scalar_name(ScalarType scalar) {
  return detail::kScalarNames[static_cast<std::size_t>(scalar)];
}

// The position of the held alternative doubles as the index into kKindNames, so no mapping between
// the two is kept.
std::string_view kind_name(const ValueType& value) {
  return detail::kKindNames[value.variant.index()];
}

// Entry point for a value type at the reader's current position. Only this outermost level goes
// through read_tagged; the types inside it are read from the content already taken in, by
// value_type_from_content.
json::Result<ValueType> read_value_type(json::Reader& reader) {
  auto tagged = detail::read_tagged(reader, detail::kKindNames, "internally tagged enum ValueType");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // The kind has been split off into tagged->kind, so the rest is passed without the start offset
  // or flag that the nested forms need.
  auto value = detail::read_variant(tagged->kind, {tagged->rest});
  // The error from the content has a message but no position, so the reader adds the place it has
  // reached.
  if (!value) return std::unexpected(reader.error_at_last(std::move(value.error().message)));
  return std::move(*value);
}

// Writes `kind` first and then the members of the alternative held. Arrays, objects and frame
// columns call this again for their inner types, so each level closes its own object before the
// outer one goes on.
void write_value_type(json::Writer& writer, const ValueType& value) {
  writer.begin_object();
  writer.key("kind");
  writer.string(kind_name(value));
  std::visit([&](const auto& variant) { detail::write_members(writer, variant); }, value.variant);
  writer.end_object();
}

// For a non-nullable array of plain integers the keys come out as kind, element and nullable, with
// the element written as an object of kind, scalar and nullable.
std::string to_compact_json(const ValueType& value) {
  json::Writer writer;
  write_value_type(writer, value);
  return writer.take();
}

// Builds a tree rather than text, with keys in ascending byte order at each level instead of the
// `kind`-first order of write_value_type. The to_value overloads call back into it for inner
// types.
json::Value value_type_to_value(const ValueType& value) {
  return std::visit([](const auto& variant) { return detail::to_value(variant); }, value.variant);
}

}  // namespace vexo::extension
