/*
 * Builds the client's error values and renders each as one text chosen by its kind. The two
 * factories here add what text() needs for their kinds: a nested NsError or an HTTP status.
 */
#include "vexo/ns_client/error.hpp"

#include <fmt/format.h>

namespace vexo::ns {

ClientError ClientError::ns(NsError error) {
  ClientError result(Kind::Ns, {});
  result.ns_ = std::move(error);
  return result;
}

ClientError ClientError::http(std::uint16_t status, std::string text) {
  ClientError result(Kind::Http, std::move(text));
  result.status_ = status;
  return result;
}

std::string ClientError::text() const {
  switch (kind_) {
    case Kind::Ns:
      // ns() leaves the message empty because the wording comes from the nested error; the test
      // keeps an absent one from being dereferenced.
      return ns_ ? ns_->text() : std::string();
    case Kind::NoAnswer:
      return "NS transport failure (no answer): " + message_;
    case Kind::Http:
      return fmt::format("NS server returned HTTP {}: {}", status_, message_);
    case Kind::Protocol:
      return "NS protocol error: " + message_;
    case Kind::Io:
      return "NS client I/O error: " + message_;
    case Kind::Configuration:
      return "NS client configuration error: " + message_;
    case Kind::UnsupportedVerb:
      return fmt::format("transport does not support the `{}` verb", message_);
    case Kind::Packages:
      return "NS packages error: " + message_;
    case Kind::Templates:
      return "NS templates error: " + message_;
    case Kind::DomainPacks:
      return "NS Domain Packs error: " + message_;
    case Kind::Models:
      return "NS models error: " + message_;
  }
  // Reached only with a kind that no case above handles, which then yields the bare message.
  return message_;
}

}  // namespace vexo::ns
