// Incrementality, artifact writing, the signature digest and the manifest document.

#include <fmt/format.h>

#include <array>

#include "content.hpp"
#include "vexo/extension/json_forms.hpp"

namespace vexo::extension {
namespace {

using detail::Content;
using detail::ContentError;
using detail::Failure;

// The order must follow the alternatives of Incrementality's variant, because the writers index
// this table with variant.index() and interpret_incrementality maps positions 0 and 1 back to
// whole and elementwise.
constexpr std::array<std::string_view, 3> kIncrementalityKinds = {"whole", "elementwise", "window"};

// Accepts unsigned content up to 4294967295; 4294967296 is refused with the value in the message
// instead of being truncated by the cast. Returns nullopt on success and leaves `out` untouched on
// failure.
Failure read_u32(const Content& content, std::uint32_t& out) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  switch (content.kind) {
    case Content::Kind::U64:
      if (content.u64 > kMax) {
        return ContentError{
            fmt::format("invalid value: {}, expected u32", json::describe_integer(content.u64))};
      }
      out = static_cast<std::uint32_t>(content.u64);
      return std::nullopt;
    // Content held as I64 is refused whatever its value.
    case Content::Kind::I64:
      return ContentError{
          fmt::format("invalid value: {}, expected u32", json::describe_integer(content.i64))};
    default:
      return detail::invalid_type(content, "u32");
  }
}

// Whole and elementwise take no member: an object's further members are ignored, a
// positional form's further elements refused.
Failure read_unit_variant(const Content& rest) {
  if (rest.kind == Content::Kind::Seq && !rest.items.empty()) {
    return detail::invalid_length(rest.items.size(), detail::elements_in_sequence(0));
  }
  return std::nullopt;
}

// `kind` is a position in kIncrementalityKinds and `rest` is the content left beside the tag. A
// kind of 2 or more is read as a window.
detail::ContentResult<Incrementality> interpret_incrementality(std::size_t kind,
                                                               const Content& rest) {
  if (kind < 2) {
    if (auto failure = read_unit_variant(rest)) return std::unexpected(std::move(*failure));
    if (kind == 0) return Incrementality{Incrementality::Whole{}};
    return Incrementality{Incrementality::Elementwise{}};
  }
  static constexpr std::array<std::string_view, 2> kKeys = {"lookbehind", "lookahead"};
  Incrementality::Window window;
  // The callback's index is a position in kKeys, so reordering the keys without changing the
  // ternary would swap lookbehind and lookahead.
  auto failure = detail::read_struct(
      {rest}, kKeys, 2, "struct variant Incrementality::Window",
      [&](std::size_t index, const Content& value) {
        return read_u32(value, index == 0 ? window.lookbehind : window.lookahead);
      });
  if (failure) return std::unexpected(std::move(*failure));
  return Incrementality{window};
}

void write_artifact_members(json::Writer& w, const ArtifactSpec& a) {
  w.key("id");
  w.string(a.id);
  w.key("engine");
  json::write(w, a.engine);
  // CoreModule is the default and is left out, so an artifact that names it explicitly is written
  // the same as one that omits it.
  if (a.format != ArtifactFormat::CoreModule) {
    w.key("format");
    json::write(w, a.format);
  }
  if (a.language_profile) {
    w.key("languageProfile");
    w.string(*a.language_profile);
  }
  w.key("path");
  w.string(a.path);
  w.key("digest");
  w.string(a.digest);
}

}  // namespace

// Works in two stages: read_tagged separates the kind from the other members, then the variant is
// built from that content. Errors of the second stage carry just a message, so the reader turns
// them into its own error type.
json::Result<Incrementality> read_incrementality(json::Reader& reader) {
  auto tagged =
      detail::read_tagged(reader, kIncrementalityKinds, "internally tagged enum Incrementality");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto value = interpret_incrementality(tagged->kind, tagged->rest);
  if (!value) return std::unexpected(reader.error_at_last(std::move(value.error().message)));
  return std::move(*value);
}

// A window with lookbehind 3 and lookahead 1 becomes
// {"kind":"window","lookbehind":3,"lookahead":1}; the other kinds write `kind` alone.
void write_incrementality(json::Writer& writer, const Incrementality& value) {
  writer.begin_object();
  writer.key("kind");
  writer.string(kIncrementalityKinds[value.variant.index()]);
  if (const auto* window = std::get_if<Incrementality::Window>(&value.variant)) {
    writer.key("lookbehind");
    writer.u64(window->lookbehind);
    writer.key("lookahead");
    writer.u64(window->lookahead);
  }
  writer.end_object();
}

json::Value incrementality_to_value(const Incrementality& value) {
  json::Object members{{"kind", kIncrementalityKinds[value.variant.index()]}};
  if (const auto* window = std::get_if<Incrementality::Window>(&value.variant)) {
    // Replaces the whole list so that the keys stand in alphabetical order, unlike the order used
    // by write_incrementality.
    members = {
        {"kind", "window"}, {"lookahead", window->lookahead}, {"lookbehind", window->lookbehind}};
  }
  return members;
}

// Hashes the JSON array of signature and effect result. The digest depends on the exact bytes
// written, so a change to how either type is serialised changes the digest of an otherwise
// unchanged export.
std::string extension_signature_digest(const FunctionSignature& signature,
                                       const std::optional<ValueType>& effect_result) {
  json::Writer writer;
  writer.begin_array();
  json::write(writer, signature);
  json::write(writer, effect_result);
  writer.end_array();
  return sha256_digest(writer.buffer());
}

std::string PackageManifest::to_compact_json() const {
  return json::to_compact(*this);
}

// A parse failure becomes ManifestInvalid with the parser's text. The rules on exports, literals
// and derivatives are not applied by this function.
ExtensionResult<PackageManifest> read_manifest_document(std::string_view text) {
  auto manifest = json::read_document<PackageManifest>(text, {.null_name = json::NullName::Null});
  if (manifest) return std::move(*manifest);
  return extension_error(
      ExtensionErrorCode::ManifestInvalid,
      fmt::format("invalid extension manifest JSON: {}", manifest.error().text()));
}

}  // namespace vexo::extension

namespace vexo::json {

void Codec<extension::ArtifactSpec>::write(Writer& w, const extension::ArtifactSpec& v) {
  w.begin_object();
  extension::write_artifact_members(w, v);
  w.end_object();
}

// Holds the same members as write_artifact_members under the same omission rules, but in
// alphabetical key order. A new member has to be added in both places.
Value Codec<extension::ArtifactSpec>::to_value(const extension::ArtifactSpec& v) {
  Object members{{"digest", v.digest}, {"engine", json::to_value(v.engine)}};
  if (v.format != extension::ArtifactFormat::CoreModule) {
    members.emplace_back("format", json::to_value(v.format));
  }
  members.emplace_back("id", v.id);
  if (v.language_profile) members.emplace_back("languageProfile", *v.language_profile);
  members.emplace_back("path", v.path);
  return members;
}

}  // namespace vexo::json
