#pragma once

// The shared field validators of the model library, model coordinates and the path relations
// that the manifest rules use. Validators never change what they test.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/model_core/error.hpp"

namespace vexo::model {

inline constexpr std::uint64_t kEmbeddedFileMaxBytes = 67'108'864;      // 64 MiB
inline constexpr std::uint64_t kRegistryFileMaxBytes = 68'719'476'736;  // 64 GiB

// "sha256:" followed by the 64 lower-case hexadecimal digits of the bytes.
std::string sha256_digest(std::string_view bytes);

Status validate_text(std::string_view label, std::string_view value, std::size_t maximum);
Status validate_token(std::string_view label, std::string_view value, std::size_t maximum);
Status validate_digest(std::string_view value);
Status validate_version(std::string_view value);
Status validate_https_url(std::string_view label, std::string_view value);
Status validate_text_list(std::string_view label, std::span<const std::string> items,
                          std::size_t maximum_count, std::size_t maximum_length);
Status validate_relative_path(std::string_view path);
Status validate_sorted_tokens(std::string_view label, std::span<const std::string> items,
                              std::size_t maximum_count, std::size_t maximum_length);

// Every byte is in the portable token class (letters, digits, space and "+-./:_").
bool is_portable_token(std::string_view value);
// 1 to 128 bytes: [a-z0-9] then [a-z0-9._-].
bool is_canonical_identifier(std::string_view value);
// "{label} must be canonical lowercase ASCII" unless the value is a canonical identifier.
Status validate_canonical_identifier(std::string_view label, std::string_view value);

// A parsed model coordinate; it exists only as the result of parse, whose input its text form
// reproduces byte for byte.
class ModelCoordinate {
 public:
  static ModelResult<ModelCoordinate> parse(std::string_view text);

  const std::string& publisher() const { return publisher_; }
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  // "model:{publisher}/{name}@{version}".
  std::string text() const;

  friend bool operator==(const ModelCoordinate&, const ModelCoordinate&) = default;

 private:
  ModelCoordinate(std::string publisher, std::string name, std::string version)
      : publisher_(std::move(publisher)), name_(std::move(name)), version_(std::move(version)) {}

  std::string publisher_;
  std::string name_;
  std::string version_;
};

// Path relations over "/"-separated components with empty and "." components skipped.
namespace paths {
std::vector<std::string_view> components(std::string_view path);
// Components of the parent (empty for a top-level name).
std::vector<std::string_view> parent(std::string_view path);
bool same(std::string_view a, std::string_view b);
// The path has a non-empty parent equal to the directory.
bool parent_is(std::string_view path, std::string_view directory);
bool lies_under(std::string_view path, std::string_view directory);
// The last component, or empty.
std::string_view file_name(std::string_view path);
// ASCII lower-casing of the path ends with the (lower-case) suffix.
bool ends_with_ignoring_ascii_case(std::string_view path, std::string_view suffix);
}  // namespace paths

}  // namespace vexo::model
