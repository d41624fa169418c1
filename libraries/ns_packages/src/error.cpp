#include "vexo/ns_packages/error.hpp"

namespace vexo::ns_packages {

std::string_view PackageError::prefix(Kind kind) {
  switch (kind) {
    case Kind::InvalidData:
      return "invalid package data: ";
    case Kind::NotFound:
      return "package not found: ";
    case Kind::PolicyBlocked:
      return "package blocked by NS policy: ";
    case Kind::Ambiguous:
      return "ambiguous package request: ";
    case Kind::VerificationFailed:
      return "package fact verification failed: ";
    case Kind::Encoding:
      return "package fact encoding failed: ";
  }
  return "";
}

std::string PackageError::text() const {
  return std::string(prefix(kind_)) + detail_;
}

}  // namespace vexo::ns_packages
