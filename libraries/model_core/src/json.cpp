/*
 * Converts model tensor inputs to and from JSON as one flat object, in which the parameter sits
 * beside the members of its spec. Reading decodes the parameter at once and holds the other
 * members as generic values, which build_spec matches to the spec's fields after the object ends.
 * Writing puts the parameter and the spec's members into the same object. The manifest entry
 * points at the end hand over to the generic document reader and compact writer and add no
 * validation of their own.
 */
#include "vexo/model_core/json.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexo::json {
namespace {

constexpr std::string_view kTensorInputExpectation = "struct ModelTensorInput";
// build_spec reads its matches by position, so index 0 must stay the name, 1 the dtype and 2 the
// shape.
constexpr std::array<std::string_view, 3> kSpecKeys = {"name", "dtype", "shape"};

// A held member converted to its field's type; a failure is placed at the reader's position.
template <class T>
Status convert(Reader& reader, const Value& value, T& out) {
  auto read = from_value<T>(value);
  if (!read) return std::unexpected(reader.error_at_last(std::move(read.error().message)));
  out = std::move(*read);
  return {};
}

// Reports duplicates first, then missing keys, then failed conversions, and unknown members last.
// An object that lacks dtype and also has an extra member therefore fails on dtype.
Status build_spec(Reader& reader, std::vector<std::pair<std::string, Value>>& held,
                  model::ModelTensorSpec& spec) {
  // These point into held, which must not grow or move while they are in use.
  std::array<const Value*, kSpecKeys.size()> found{};
  std::vector<bool> used(held.size(), false);
  for (std::size_t i = 0; i < held.size(); ++i) {
    for (std::size_t k = 0; k < kSpecKeys.size(); ++k) {
      if (held[i].first != kSpecKeys[k]) continue;
      if (found[k] != nullptr)
        return std::unexpected(detail::duplicate_field(reader, kSpecKeys[k]));
      found[k] = &held[i].second;
      used[i] = true;
    }
  }
  for (std::size_t k = 0; k < kSpecKeys.size(); ++k) {
    if (found[k] == nullptr) return std::unexpected(detail::missing_field(reader, kSpecKeys[k]));
  }
  if (auto s = convert(reader, *found[0], spec.name); !s) return s;
  if (auto s = convert(reader, *found[1], spec.dtype); !s) return s;
  if (auto s = convert(reader, *found[2], spec.shape); !s) return s;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!used[i]) return std::unexpected(detail::unknown_field(reader, held[i].first, nullptr, 0));
  }
  return {};
}

}  // namespace

Result<model::ModelTensorInput> Codec<model::ModelTensorInput>::read(Reader& reader) {
  if (reader.peek() != '{') return std::unexpected(reader.invalid_type(kTensorInputExpectation));
  if (auto s = reader.enter_object(); !s) return std::unexpected(std::move(s.error()));
  std::optional<std::string> parameter;
  std::vector<std::pair<std::string, Value>> held;
  std::string_view key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    std::string owned(key);
    // A repeated parameter is refused before its value is read, while repeated spec keys surface
    // only in build_spec.
    if (owned == "parameter" && parameter) {
      return std::unexpected(detail::duplicate_field(reader, owned));
    }
    if (auto s = reader.read_colon(); !s) return std::unexpected(std::move(s.error()));
    if (owned == "parameter") {
      auto value = reader.read_string();
      if (!value) return std::unexpected(std::move(value.error()));
      parameter = std::move(*value);
      continue;
    }
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    held.emplace_back(std::move(owned), std::move(*value));
  }
  reader.close_object();
  if (!parameter) return std::unexpected(detail::missing_field(reader, "parameter"));
  model::ModelTensorInput input{std::move(*parameter), {}};
  if (auto s = build_spec(reader, held, input.spec); !s) return std::unexpected(s.error());
  return input;
}

void Codec<model::ModelTensorInput>::write(Writer& writer, const model::ModelTensorInput& input) {
  writer.begin_object();
  writer.key("parameter");
  writer.string(input.parameter);
  detail::RecordWriter<model::ModelTensorSpec>::write_members(writer, input.spec);
  writer.end_object();
}

Value Codec<model::ModelTensorInput>::to_value(const model::ModelTensorInput& input) {
  Object members;
  members.emplace_back("parameter", Value(input.parameter));
  detail::RecordWriter<model::ModelTensorSpec>::add_members(members, input.spec);
  // The parameter was appended ahead of the spec's members, so the combined list is sorted before
  // it becomes a value.
  detail::sort_members(members);
  return Value(std::move(members));
}

}  // namespace vexo::json

namespace vexo::model {

json::Result<ModelManifest> ModelManifest::deserialize(std::string_view bytes) {
  return json::read_document<ModelManifest>(bytes);
}

std::string ModelManifest::serialize() const {
  return json::to_compact(*this);
}

}  // namespace vexo::model
