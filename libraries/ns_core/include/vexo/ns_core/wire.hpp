#pragma once

// The name-service descriptor served at "/.well-known/vexo-ns": its records, their JSON
// reading (unknown keys skipped), and the bytes its signature covers.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/ns_core/error.hpp"

namespace vexo::ns {

struct SigningKeyEntry {
  std::string key_id;
  std::string alg;
  std::string public_key;  // standard Base64 of 32 key bytes, decoded by the anchors
  std::optional<std::string> status;

  bool operator==(const SigningKeyEntry&) const = default;
};

struct SignatureEntry {
  std::string key_id;
  std::string alg;
  std::string value;  // standard Base64 of a 64-byte signature

  bool operator==(const SignatureEntry&) const = default;
};

struct ClaimInfo {
  std::optional<std::string> mode;
  std::optional<std::string> approval;

  bool operator==(const ClaimInfo&) const = default;
};

struct Descriptor {
  std::string protocol;
  std::vector<std::uint32_t> protocol_versions;
  std::string ns_id;
  std::optional<std::string> display_name;
  std::vector<SigningKeyEntry> signing_keys;
  std::map<std::string, std::string> endpoints;
  std::map<std::string, json::Value> services;
  std::optional<ClaimInfo> claim;
  SignatureEntry signature;

  bool operator==(const Descriptor&) const = default;

  // The bytes the signature covers: every member rendered (absent ones as null), keys sorted
  // by their bytes at every level, the top-level "signature" left out, written compactly.
  std::expected<std::string, NsError> signing_bytes() const;
};

// One descriptor, then only JSON white space.
json::Result<Descriptor> read_descriptor(std::string_view bytes);

// Appends the member `name` holding the entries to an open compact object: a comma unless the
// object has no member yet, the quoted name, ":" and the array of entries in declared order.
void append_signatures_member(std::string& out, std::string_view name,
                              const std::vector<SignatureEntry>& entries);

}  // namespace vexo::ns

namespace vexo::json {

template <>
struct Record<ns::SigningKeyEntry> {
  static constexpr std::string_view expectation = "struct SigningKeyEntry";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(
      required("keyId", &ns::SigningKeyEntry::key_id), required("alg", &ns::SigningKeyEntry::alg),
      required("publicKey", &ns::SigningKeyEntry::public_key),
      optional("status", &ns::SigningKeyEntry::status).write_null_when_absent());
};

template <>
struct Record<ns::SignatureEntry> {
  static constexpr std::string_view expectation = "struct SignatureEntry";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("keyId", &ns::SignatureEntry::key_id),
                                              required("alg", &ns::SignatureEntry::alg),
                                              required("value", &ns::SignatureEntry::value));
};

template <>
struct Record<ns::ClaimInfo> {
  static constexpr std::string_view expectation = "struct ClaimInfo";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(optional("mode", &ns::ClaimInfo::mode).write_null_when_absent(),
                   optional("approval", &ns::ClaimInfo::approval).write_null_when_absent());
};

template <>
struct Record<ns::Descriptor> {
  static constexpr std::string_view expectation = "struct Descriptor";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("protocol", &ns::Descriptor::protocol),
                   defaulted("protocolVersions", &ns::Descriptor::protocol_versions),
                   required("nsId", &ns::Descriptor::ns_id),
                   optional("displayName", &ns::Descriptor::display_name).write_null_when_absent(),
                   defaulted("signingKeys", &ns::Descriptor::signing_keys),
                   defaulted("endpoints", &ns::Descriptor::endpoints),
                   defaulted("services", &ns::Descriptor::services),
                   optional("claim", &ns::Descriptor::claim).write_null_when_absent(),
                   required("signature", &ns::Descriptor::signature));
};

}  // namespace vexo::json
