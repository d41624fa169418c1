#pragma once

// The error of every name-service client operation: eleven kinds, each with a fixed display.

#include <cstdint>
#include <optional>
#include <string>

#include "vexo/ns_core/error.hpp"

namespace vexo::ns {

class ClientError {
 public:
  enum class Kind : std::uint8_t {
    Ns,
    NoAnswer,
    Http,
    Protocol,
    Io,
    Configuration,
    UnsupportedVerb,
    Packages,
    Templates,
    DomainPacks,
    Models,
  };

  static ClientError ns(NsError error);
  static ClientError no_answer(std::string text) { return {Kind::NoAnswer, std::move(text)}; }
  static ClientError http(std::uint16_t status, std::string text);
  static ClientError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static ClientError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ClientError configuration(std::string text) {
    return {Kind::Configuration, std::move(text)};
  }
  static ClientError unsupported_verb(std::string verb) {
    return {Kind::UnsupportedVerb, std::move(verb)};
  }
  // The errors of the package, template, Solution and model libraries travel by their display
  // text.
  static ClientError packages(std::string display) { return {Kind::Packages, std::move(display)}; }
  static ClientError templates(std::string display) {
    return {Kind::Templates, std::move(display)};
  }
  static ClientError domain_packs(std::string display) {
    return {Kind::DomainPacks, std::move(display)};
  }
  static ClientError models(std::string display) { return {Kind::Models, std::move(display)}; }

  Kind kind() const { return kind_; }
  // The carried text: the message, the verb, or the wrapped error's display text.
  const std::string& message() const { return message_; }
  std::uint16_t status() const { return status_; }
  const std::optional<NsError>& ns_error() const { return ns_; }

  // For example "NS server returned HTTP 503: busy".
  std::string text() const;

  bool operator==(const ClientError&) const = default;

 private:
  ClientError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint16_t status_ = 0;
  std::optional<NsError> ns_;
};

inline std::string to_string(const ClientError& error) {
  return error.text();
}

}  // namespace vexo::ns
