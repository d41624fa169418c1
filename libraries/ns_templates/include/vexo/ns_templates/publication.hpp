/*
 * Declares the publication descriptor, the objects it lists and the tables that map both to JSON.
 * A descriptor holds its objects in a vector whose order matters, and offers validate() and a
 * request digest that may fail. Enum values get their JSON spelling from the Enum tables and
 * fields from the Record tables, so a change to a struct or an enum has to be carried over there.
 */
#pragma once

// The template publication descriptor: the unsigned summary of a signed template release that
// a registry submission carries, with its request digest.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/ns_templates/error.hpp"

namespace vexo::ns_templates {

inline constexpr std::string_view kPublicationProtocol = "vexo-template-publication/1";
// 1 MiB.
inline constexpr std::uint64_t kControlObjectMaxBytes = 1'048'576;
// 256 KiB.
inline constexpr std::size_t kPublicationDescriptorMaxBytes = 262'144;

// Has a single value, yet the kind is still a required member of the JSON.
enum class TemplatePublicationKind { Template };
// Declaration order is the primary key of the canonical object order.
enum class TemplatePublicationObjectRole { Release, Manifest, File };

struct TemplatePublicationObject {
  TemplatePublicationObjectRole role = TemplatePublicationObjectRole::File;
  std::string path;
  std::string digest;
  std::uint64_t size = 0;

  Status validate() const;
  friend bool operator==(const TemplatePublicationObject&,
                         const TemplatePublicationObject&) = default;
};

// The defaulted comparison takes the objects in sequence, so two descriptors that list them
// differently are unequal.
struct TemplatePublicationDescriptor {
  std::string protocol;
  TemplatePublicationKind kind = TemplatePublicationKind::Template;
  std::string coordinate;
  std::string publisher_key_id;
  std::string release_digest;
  std::vector<TemplatePublicationObject> objects;

  Status validate() const;
  // Returns a result and not a bare string, so the caller has to check it before using the digest.
  TemplateResult<std::string> request_digest() const;
  friend bool operator==(const TemplatePublicationDescriptor&,
                         const TemplatePublicationDescriptor&) = default;
};

// Shared with the other publication descriptors' key ids.
bool is_bounded_opaque_token(std::string_view text);

}  // namespace vexo::ns_templates

namespace vexo::json {

template <>
struct Enum<ns_templates::TemplatePublicationKind> {
  // The JSON spelling is set here and does not follow from the enumerator's name.
  static constexpr std::array values = {
      std::pair{ns_templates::TemplatePublicationKind::Template, std::string_view{"template"}}};
};

template <>
struct Enum<ns_templates::TemplatePublicationObjectRole> {
  using E = ns_templates::TemplatePublicationObjectRole;
  // A role added to the enum needs a pair here to have a JSON spelling. Its place in the enum, not
  // in this table, decides where it sorts.
  static constexpr std::array values = {std::pair{E::Release, std::string_view{"release"}},
                                        std::pair{E::Manifest, std::string_view{"manifest"}},
                                        std::pair{E::File, std::string_view{"file"}}};
};

template <>
struct Record<ns_templates::TemplatePublicationObject> {
  using R = ns_templates::TemplatePublicationObject;
  static constexpr std::string_view expectation = "struct TemplatePublicationObject";
  // Set explicitly here and for the descriptor; the manifest's records do not set it.
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("role", &R::role), required("path", &R::path),
                   required("digest", &R::digest), required("size", &R::size));
};

template <>
struct Record<ns_templates::TemplatePublicationDescriptor> {
  using R = ns_templates::TemplatePublicationDescriptor;
  static constexpr std::string_view expectation = "struct TemplatePublicationDescriptor";
  static constexpr bool positional = false;
  // Every member is required, including kind, although the struct gives it a default value: that
  // default serves descriptors built in code, not ones read from JSON.
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("kind", &R::kind),
      required("coordinate", &R::coordinate), required("publisherKeyId", &R::publisher_key_id),
      required("releaseDigest", &R::release_digest), required("objects", &R::objects));
};

}  // namespace vexo::json
