/*
 * Supplies the manifest tests with a known good manifest, short builders for value types and a
 * runner for tables of mutations. The JSON text is assembled at compile time from macros, parsed
 * anew by valid_manifest, changed by a test and then validated. Helpers that look up an entry
 * return references into the manifest, so a change through them is seen by the next validate call.
 * Success and failure are both reduced to one string by outcome, which lets one table hold
 * accepted and refused cases.
 */
#pragma once

// One small valid manifest that uses every kind of rule (an artifact of each engine, a
// derivative contract with both helpers, a literal with a template compiler, a persistent
// instance group and a brokered effectful export), and the table runner that applies one named
// fault to it and compares the first failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "vexo/extension/literals.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/extension/templates.hpp"

namespace vexo::extension::testing {

// kValidManifest spells the same digest out again, because a string_view cannot be joined with
// adjacent string literals the way a macro can.
inline constexpr std::string_view kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// These leave out `nullable`, which reads as false. They are macros and not constants so that they
// can be joined with the raw strings around them.
#define VEXO_N R"({"kind":"scalar","scalar":"number"})"
#define VEXO_S R"({"kind":"scalar","scalar":"string"})"
#define VEXO_I R"({"kind":"scalar","scalar":"integer"})"
#define VEXO_TICKET R"({"kind":"handle","handle_kind":"async_ticket"})"
#define VEXO_SESSION R"({"kind":"handle","handle_kind":"session"})"
// T must be a string literal holding one JSON value type, such as VEXO_S or VEXO_PLAN. The field
// order differs from the written form, which does not matter because object fields are kept by
// key.
#define VEXO_ENVELOPE(T)                                                                        \
  R"({"kind":"object","schema":{"version":)" VEXO_I R"(,"values":{"kind":"array","element":)" T \
  R"(},"diagnostics":{"kind":"array","element":{"kind":"object","schema":{"code":)" VEXO_S      \
  R"(,"end":)" VEXO_I R"(,"message":)" VEXO_S R"(,"severity":)" VEXO_S R"(,"start":)" VEXO_I    \
  R"(}}}}})"
// Has to describe the same type as templates::plan_type(). If the two drift apart, `compile_sql`
// is refused as a template compiler and the fixture is no longer valid.
#define VEXO_PLAN                                                                          \
  R"({"kind":"object","schema":{"root":)" VEXO_I R"(,"version":)" VEXO_I                   \
  R"(,"nodes":{"kind":"array","element":{"kind":"object","schema":{"text":)" VEXO_S        \
  R"(,"slot":)" VEXO_I R"(,"kind":)" VEXO_S R"(,"keys":{"kind":"array","element":)" VEXO_S \
  R"(},"children":{"kind":"array","element":)" VEXO_I R"(}}}}}})"
// Opens an export object and leaves it open after a trailing comma, so the text that follows must
// add the signature and the closing brace. The name is used for the entrypoint as well.
#define VEXO_EXPORT(name, artifact, shape, execution, determinism)                              \
  R"({"name":")" name R"(","artifact":")" artifact R"(","entrypoint":")" name                   \
  R"(","invocation":")" shape R"(","execution":")" execution R"(","determinism":")" determinism \
  R"(",)"

// clang-format off
inline constexpr std::string_view kValidManifest =
    R"({"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/stats","version":"1.0.0",)"
    R"("commercialAdmission":{"profile":"required-v1","productId":"Acme Stats"},)"
    R"("artifacts":[)"
      R"({"id":"main","engine":"wasm","languageProfile":"vexo-rust-wasm32-core-v1","path":"lib/main.wasm","digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},)"
      R"({"id":"script","engine":"luau","languageProfile":"vexo-luau-script-v1","path":"lib/s.luau","digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},)"
      R"({"id":"calc","engine":"wasm","format":"component","path":"lib/calc.wasm","digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},)"
      R"({"id":"worker","engine":"native","format":"native_capsule","languageProfile":"vexo-rust-native-v6","path":"lib/worker.zip","digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}],)"
    R"("exports":[)"
      VEXO_EXPORT("mean", "main", "scalar", "pure", "exact")
        R"("signature":{"parameters":[{"name":"x","value":)" VEXO_N R"(},{"name":"y","value":)" VEXO_N R"(}],"result":)" VEXO_N R"(},)"
        R"("derivatives":{"schemaVersion":1,"activeParameters":[1,0],"jvpExport":"mean_jvp","vjpExport":"mean_vjp"}},)"
      VEXO_EXPORT("mean_jvp", "main", "scalar", "pure", "numeric")
        R"("signature":{"parameters":[{"name":"a","value":)" VEXO_N R"(},{"name":"b","value":)" VEXO_N R"(},{"name":"da","value":)" VEXO_N R"(},{"name":"db","value":)" VEXO_N R"(}],)"
        R"("result":{"kind":"object","schema":{"value":{"kind":"scalar","scalar":"number","nullable":true},"status":)" VEXO_S R"(}}}},)"
      VEXO_EXPORT("mean_vjp", "main", "scalar", "pure", "exact")
        R"("signature":{"parameters":[{"name":"x","value":)" VEXO_N R"(},{"name":"y","value":)" VEXO_N R"(},{"name":"g","value":)" VEXO_N R"(}],)"
        R"("result":{"kind":"object","schema":{"status":)" VEXO_S R"(,"value":{"kind":"dense","element":"number","shape":[2],"nullable":true}}}}},)"
      VEXO_EXPORT("parse_sql", "main", "scalar", "pure", "exact")
        R"("signature":{"parameters":[{"name":"text","value":)" VEXO_S R"(}],"result":)" VEXO_ENVELOPE(VEXO_S) R"(}},)"
      VEXO_EXPORT("compile_sql", "main", "scalar", "pure", "exact")
        R"("signature":{"parameters":[{"name":"text","value":)" VEXO_S R"(}],"result":)" VEXO_ENVELOPE(VEXO_PLAN) R"(}},)"
      VEXO_EXPORT("tidy", "script", "batch_map", "seeded", "seeded")
        R"("signature":{"parameters":[{"name":"rows","value":{"kind":"array","element":)" VEXO_S R"(}}],"result":)" VEXO_S R"(}},)"
      VEXO_EXPORT("total", "calc", "reduce", "pure", "numeric")
        R"("signature":{"parameters":[{"name":"v","value":{"kind":"dense","element":"number","shape":[null]}}],"result":)" VEXO_N R"(}},)"
      VEXO_EXPORT("fetch", "worker", "scalar", "effectful", "none")
        R"("signature":{"parameters":[{"name":"url","value":)" VEXO_S R"(}],"result":)" VEXO_TICKET R"(},)"
        R"("effectResult":)" VEXO_S R"(,"capabilities":["net:https/*.example.org","fs:read"]},)"
      VEXO_EXPORT("open", "worker", "instance_create", "effectful", "none")
        R"("signature":{"result":)" VEXO_TICKET R"(},"effectResult":)" VEXO_SESSION R"(},)"
      VEXO_EXPORT("query", "worker", "instance_call", "effectful", "none")
        R"("signature":{"parameters":[{"name":"session","value":)" VEXO_SESSION R"(},{"name":"sql","value":)" VEXO_S R"(,"optional":true}],"result":)" VEXO_TICKET R"(},)"
        R"("effectResult":)" VEXO_S R"(},)"
      VEXO_EXPORT("close", "worker", "instance_dispose", "effectful", "exact")
        R"("signature":{"parameters":[{"name":"session","value":)" VEXO_SESSION R"(}],"result":)" VEXO_TICKET R"(},)"
        R"("effectResult":{"kind":"scalar","scalar":"boolean"}}],)"
    R"("literals":[{"name":"sql","parserExport":"parse_sql","templateExport":"compile_sql","templateDelimiters":{"open":"${","close":"}"}}],)"
    R"("metadata":{"anything":"goes"}})";
// clang-format on

#undef VEXO_N
#undef VEXO_S
#undef VEXO_I
#undef VEXO_TICKET
#undef VEXO_SESSION
#undef VEXO_ENVELOPE
#undef VEXO_PLAN
#undef VEXO_EXPORT

// Used as the expected text of rows that must pass. It cannot be mistaken for a failure, whose
// display text starts with an error code.
inline constexpr std::string_view kValid = "valid";

using VT = ValueType;

inline VT number(bool nullable = false) {
  return scalar_type(ScalarType::Number, nullable);
}
inline VT string_scalar() {
  return scalar_type(ScalarType::String);
}
// The result is not nullable. Tests use it to show that a tag alone makes an otherwise accepted
// scalar unacceptable.
inline VT tagged(ScalarType scalar, std::string tag) {
  return VT::Scalar{scalar, std::move(tag), false};
}
inline VT array_of(VT element, bool nullable = false) {
  return VT::Array{std::move(element), nullable};
}
inline VT handle(std::string kind) {
  return VT::Handle{std::move(kind)};
}
inline VT object(std::map<std::string, VT> fields) {
  return VT::Object{std::move(fields)};
}
// The element is fixed to number. An empty optional in the shape matches a null extent in the
// JSON, so `{std::nullopt}` corresponds to `[null]`.
inline VT dense(std::vector<std::optional<std::uint64_t>> shape, bool nullable = false) {
  return VT::Dense{ScalarType::Number, std::move(shape), false, nullable};
}

// Parses the text again on each call, so callers may change the result freely without affecting
// other tests.
inline PackageManifest valid_manifest() {
  auto manifest = read_manifest_document(kValidManifest);
  // The streamed error is evaluated only when the expectation fails, so error() is not touched on
  // a good read.
  EXPECT_TRUE(manifest) << manifest.error().display();
  // The expectation does not stop the test, so a failed read still needs a value to return; an
  // empty manifest stands in.
  return manifest ? std::move(*manifest) : PackageManifest{};
}

// The named export of a manifest, to be changed in place.
inline ExportSpec& export_named(PackageManifest& manifest, std::string_view name) {
  for (auto& exported : manifest.exports) {
    if (exported.name == name) return exported;
  }
  // A misspelled name marks the test as failed but lets it run on. The first export is returned
  // because a reference has to refer to something, which presumes that the manifest has exports.
  ADD_FAILURE() << "no export " << name;
  return manifest.exports.front();
}

// Names that match no export are ignored without a failure, unlike in export_named. The remaining
// exports keep their order.
inline void remove_exports(PackageManifest& manifest,
                           std::initializer_list<std::string_view> names) {
  std::erase_if(manifest.exports, [&](const ExportSpec& e) {
    return std::ranges::find(names, e.name) != names.end();
  });
}

// A copy of the named export under another name, placed first or last.
inline ExportSpec& copy_export(PackageManifest& manifest, std::string_view name,
                               std::string copy_name, bool first = false) {
  // Copied by value before the insertion, since inserting may move the vector's elements and leave
  // a reference dangling.
  auto copy = export_named(manifest, name);
  // Just the name changes; the copy keeps the entrypoint, artifact and signature of the export it
  // came from.
  copy.name = std::move(copy_name);
  auto at = first ? manifest.exports.begin() : manifest.exports.end();
  // The returned reference holds until the exports vector changes again. References taken before
  // this call should be fetched anew.
  return *manifest.exports.insert(at, std::move(copy));
}

// Matches the id exactly. As with export_named, an unknown id records a failure and yields the
// first artifact.
inline ArtifactSpec& artifact(PackageManifest& manifest, std::string_view id) {
  for (auto& a : manifest.artifacts) {
    if (a.id == id) return a;
  }
  ADD_FAILURE() << "no artifact " << id;
  return manifest.artifacts.front();
}

// The display text of a failure with the code ManifestInvalid.
inline std::string invalid(std::string_view message) {
  return "VEXO_EXTENSION_MANIFEST_INVALID: " + std::string(message);
}

// Turns a status into comparable text: kValid on success, otherwise the display text in the form
// `CODE: message`.
inline std::string outcome(const ExtensionStatus& status) {
  return status ? std::string(kValid) : status.error().display();
}

// One table row. The name appears in the failure output, so it should say which case broke.
struct Mutation {
  std::string name;
  // Runs after the table has been built, so a lambda should capture by value anything local to the
  // function that made it.
  std::function<void(PackageManifest&)> mutate;
  // The display text of the first failure ("CODE: message"), or kValid.
  std::string expected;
};

inline void expect_mutations(const std::vector<Mutation>& mutations) {
  for (const auto& mutation : mutations) {
    // A new manifest for each row keeps the mutations apart; otherwise one fault would hide those
    // in later rows.
    auto manifest = valid_manifest();
    mutation.mutate(manifest);
    auto status = manifest.validate();
    // A mismatch is recorded and the loop continues, so one run shows all the rows that differ.
    EXPECT_EQ(outcome(status), mutation.expected) << mutation.name;
    if (!status) {
      // Manifest failures must say everything in the message, so the structured details are
      // expected to be empty.
      EXPECT_TRUE(status.error().details.empty()) << mutation.name;
    }
  }
}

}  // namespace vexo::extension::testing
