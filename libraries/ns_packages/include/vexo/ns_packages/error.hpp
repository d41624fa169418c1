#pragma once

// The package library's one error value: a kind with a fixed display prefix and a detail.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vexo/ns_core/error.hpp"

namespace vexo::ns_packages {

class PackageError {
 public:
  // This library produces only InvalidData and Encoding; the other kinds belong to callers.
  enum class Kind : std::uint8_t {
    InvalidData,
    NotFound,
    PolicyBlocked,
    Ambiguous,
    VerificationFailed,
    Encoding,
  };
  static constexpr Kind InvalidData = Kind::InvalidData;
  static constexpr Kind NotFound = Kind::NotFound;
  static constexpr Kind PolicyBlocked = Kind::PolicyBlocked;
  static constexpr Kind Ambiguous = Kind::Ambiguous;
  static constexpr Kind VerificationFailed = Kind::VerificationFailed;
  static constexpr Kind Encoding = Kind::Encoding;

  PackageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // A name-service failure carries that error's own display text.
  static PackageError from(const ns::NsError& error) {
    return PackageError(VerificationFailed, error.text());
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The kind's prefix immediately followed by the detail.
  std::string text() const;
  static std::string_view prefix(Kind kind);

  friend bool operator==(const PackageError&, const PackageError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

using Status = std::expected<void, PackageError>;
template <class T>
using PackageResult = std::expected<T, PackageError>;

inline std::unexpected<PackageError> invalid(std::string detail) {
  return std::unexpected(PackageError(PackageError::InvalidData, std::move(detail)));
}

}  // namespace vexo::ns_packages
