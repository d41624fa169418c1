#pragma once

// The template library's one error value: a kind with a fixed display prefix and a detail.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vexo/ns_core/error.hpp"

namespace vexo::ns_templates {

class TemplateError {
 public:
  // Declaration order; the library itself produces only InvalidData, Io and Encoding.
  enum class Kind : std::uint8_t {
    InvalidData,
    PolicyBlocked,
    NotFound,
    VerificationFailed,
    Io,
    Encoding,
  };
  static constexpr Kind InvalidData = Kind::InvalidData;
  static constexpr Kind PolicyBlocked = Kind::PolicyBlocked;
  static constexpr Kind NotFound = Kind::NotFound;
  static constexpr Kind VerificationFailed = Kind::VerificationFailed;
  static constexpr Kind Io = Kind::Io;
  static constexpr Kind Encoding = Kind::Encoding;

  TemplateError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // A name-service failure carries that error's own display text.
  static TemplateError from(const ns::NsError& error) {
    return TemplateError(VerificationFailed, error.text());
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The kind's prefix immediately followed by the detail.
  std::string text() const;
  static std::string_view prefix(Kind kind);

  friend bool operator==(const TemplateError&, const TemplateError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

using Status = std::expected<void, TemplateError>;
template <class T>
using TemplateResult = std::expected<T, TemplateError>;

inline std::unexpected<TemplateError> invalid(std::string detail) {
  return std::unexpected(TemplateError(TemplateError::InvalidData, std::move(detail)));
}

}  // namespace vexo::ns_templates
