#pragma once

// What a library project's development run prints when it ends: one JSON object with the
// package, its version, the manifest's digest, the tests and bindings it ran and wrote, and
// whether the lockfile changed. Members beyond these are ignored. A once run completes only
// with a receipt that says it succeeded without touching the lockfile; a watch run keeps a
// receipt when it printed one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::authoring {

inline constexpr std::string_view kInvalidReceiptText =
    "Development command exited without a valid completion receipt. Review its output.";

struct SourceDevelopmentReceipt {
  bool ok = false;
  std::string package;
  std::string version;
  std::string manifest_digest;
  std::vector<std::string> tests;
  std::vector<std::string> bindings;
  bool lockfile_updated = false;

  bool operator==(const SourceDevelopmentReceipt&) const = default;
};

// The receipt of a development run's standard output, without surrounding white space; none
// when the output is not exactly one such object.
std::optional<SourceDevelopmentReceipt> decode_development_receipt(std::string_view stdout_text);

// Whether a once run's receipt lets the job complete.
bool valid_once_receipt(const std::optional<SourceDevelopmentReceipt>& receipt);

}  // namespace vexo::desktop::package_center::authoring

namespace vexo::json {

template <>
struct Record<desktop::package_center::authoring::SourceDevelopmentReceipt> {
  using R = desktop::package_center::authoring::SourceDevelopmentReceipt;
  static constexpr std::string_view expectation = "struct SourceDevelopmentReceipt";
  static constexpr bool positional = false;
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(
      required("ok", &R::ok), required("package", &R::package), required("version", &R::version),
      required("manifestDigest", &R::manifest_digest), required("tests", &R::tests),
      required("bindings", &R::bindings), required("lockfileUpdated", &R::lockfile_updated));
};

}  // namespace vexo::json
