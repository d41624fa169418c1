#pragma once

// The model library's one error value: a kind with a fixed display prefix and a detail text.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vexo/ns_core/error.hpp"

namespace vexo::model {

class ModelError {
 public:
  // The order is the kind's number.
  enum class Kind : std::uint8_t {
    InvalidRelease,
    PolicyBlocked,
    NotFound,
    Incompatible,
    VerificationFailed,
    Io,
    Encoding,
  };
  static constexpr Kind InvalidRelease = Kind::InvalidRelease;
  static constexpr Kind PolicyBlocked = Kind::PolicyBlocked;
  static constexpr Kind NotFound = Kind::NotFound;
  static constexpr Kind Incompatible = Kind::Incompatible;
  static constexpr Kind VerificationFailed = Kind::VerificationFailed;
  static constexpr Kind Io = Kind::Io;
  static constexpr Kind Encoding = Kind::Encoding;

  ModelError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The kind's prefix immediately followed by the detail.
  std::string text() const;

  static std::string_view prefix(Kind kind);

  // A name-service failure met while verifying a model.
  static ModelError from(ns::NsError error) { return ModelError(VerificationFailed, error.text()); }

  friend bool operator==(const ModelError&, const ModelError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// Success or the first failure of a check.
using Status = std::expected<void, ModelError>;
template <class T>
using ModelResult = std::expected<T, ModelError>;

// A validation failure: kind InvalidRelease carrying a copy of the message.
inline std::unexpected<ModelError> invalid(std::string_view message) {
  return std::unexpected(ModelError(ModelError::InvalidRelease, std::string(message)));
}

}  // namespace vexo::model
