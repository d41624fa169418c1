#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vexo::domain_pack {

// The one error of the Solution library: a message shown to people unchanged.
class DomainPackError {
 public:
  explicit DomainPackError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  friend bool operator==(const DomainPackError&, const DomainPackError&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, DomainPackError>;

inline std::unexpected<DomainPackError> fail(std::string message) {
  return std::unexpected(DomainPackError(std::move(message)));
}

}  // namespace vexo::domain_pack
