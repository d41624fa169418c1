#include "vexo/extension/bundle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "manifest_fixture.hpp"
#include "wasm_fixture.hpp"

namespace vexo::extension {
namespace {

using namespace testing;

const std::vector<std::string> kMainEntrypoints = {"mean", "mean_jvp", "mean_vjp", "parse_sql",
                                                   "compile_sql"};

// The bytes of every artifact of the valid manifest; each test changes some of them.
struct Inputs {
  PackageManifest manifest = valid_manifest();
  CoreModule main = guest_module(kMainEntrypoints);
  std::string calc = component(section(11, vec({component_export("total")})));
  std::string main_override;  // replaces main's assembled bytes when not empty
  bool keep_digests = false;

  std::map<std::string, SharedBytes> artifacts() {
    std::map<std::string, std::string> raw = {
        {"main", main_override.empty() ? main.bytes() : main_override},
        {"script", "return 1"},
        {"calc", calc},
        {"worker", "PK any bytes"}};
    std::map<std::string, SharedBytes> out;
    for (auto& artifact : manifest.artifacts) {
      if (!keep_digests) artifact.digest = sha256_digest(raw[artifact.id]);
    }
    for (const auto& [id, bytes] : raw) out[id] = std::make_shared<const Bytes>(to_bytes(bytes));
    return out;
  }
};

struct Case {
  std::string_view what;
  std::function<void(Inputs&)> change;
  ExtensionErrorCode code;
  std::string message;
};

std::string missing(std::string_view id, std::string_view list) {
  return fmt::format("package WASM artifact `{}` does not implement the Vexo guest ABI; missing {}",
                     id, list);
}

TEST(PackageBundle, AcceptsTheValidPackage) {
  Inputs in;
  auto artifacts = in.artifacts();
  const auto* main_bytes = artifacts.at("main").get();
  auto bundle = PackageBundle::create(in.manifest, artifacts);
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ(bundle->artifacts().at("main").get(), main_bytes);  // shared, not copied
  EXPECT_EQ(bundle->manifest(), in.manifest);
}

TEST(PackageBundle, MutationsAndTheirMessages) {
  using C = ExtensionErrorCode;
  const std::vector<Case> cases = {
      {"one artifact fewer",
       [](Inputs& in) {
         in.manifest.artifacts.pop_back();
         in.manifest.exports.erase(in.manifest.exports.end() - 4, in.manifest.exports.end());
       },
       C::ArtifactMissing, "package artifact set does not exactly match its manifest"},
      {"digest differs", [](Inputs& in) { in.keep_digests = true; }, C::DigestMismatch,
       "package artifact `main` digest does not match"},
      {"short core module", [](Inputs& in) { in.main_override = std::string("\0asm", 4); },
       C::ArtifactInvalid, "package WASM artifact `main` is not encoded as `core_module`"},
      {"component declared as core module", [](Inputs& in) { in.main_override = component(""); },
       C::ArtifactInvalid, "package WASM artifact `main` is not encoded as `core_module`"},
      {"core module declared as component", [](Inputs& in) { in.calc = guest_module({}).bytes(); },
       C::ArtifactInvalid, "package WASM artifact `calc` is not encoded as `component`"},
      {"invalid function body",
       [](Inputs& in) {
         // vexo_alloc's body returns an i64 where its type promises an i32.
         in.main_override = in.main.bytes();
         in.main_override[in.main_override.find(std::string("\x04\x00\x41\x00\x0b", 5)) + 2] = 0x42;
       },
       C::ArtifactInvalid,
       "package WASM artifact `main` is structurally invalid: type mismatch in implicit return, "
       "expected [i32] but got [i64] (at offset 0x79)"},
      {"memory imported",
       [](Inputs& in) {
         in.main.imports.push_back({"env", "mem", 0x02, std::string("\x00\x01", 2)});
       },
       C::ArtifactInvalid,
       "package WASM artifact `main` imports unsupported non-function `env::mem`"},
      {"vexo_alloc with one parameter",
       [](Inputs& in) { in.main.types[0].params = std::string(1, kI32); }, C::ArtifactInvalid,
       missing("main", "`vexo_alloc` function `(i32, i32) -> i32`")},
      {"shared memory", [](Inputs& in) { in.main.memories = {std::string("\x03\x01\x01", 3)}; },
       C::ArtifactInvalid, missing("main", "`memory` non-shared memory32")},
      {"64-bit memory", [](Inputs& in) { in.main.memories = {std::string("\x04\x01", 2)}; },
       C::ArtifactInvalid, missing("main", "`memory` non-shared memory32")},
      {"entry point and allocator missing, in byte order",
       [](Inputs& in) {
         in.main.exports.erase(in.main.exports.begin() + 1, in.main.exports.begin() + 3);
         in.main.exports.push_back({"Mean", 0x00, 1});
       },
       C::ArtifactInvalid,
       missing(
           "main",
           "`mean` function `(i32, i32, i32) -> i32`, `vexo_alloc` function `(i32, i32) -> i32`")},
      {"seeded beside pure",
       [](Inputs& in) { export_named(in.manifest, "tidy").artifact = "main"; }, C::ManifestInvalid,
       "package WASM artifact `main` mixes seeded and non-seeded exports; split them into isolated "
       "artifacts"},
      {"pure-only module imports the seed",
       [](Inputs& in) {
         in.main.imports.push_back({"vexo:context", "seed_v1", 0x00, leb(0)});
       },
       C::CapabilityDenied,
       "package WASM artifact `main` cannot import `vexo:context::seed_v1` for its declared "
       "execution classes"},
      {"component import",
       [](Inputs& in) {
         in.calc = component(section(10, vec({std::string(1, '\0') + wasm_name("wasi:cli/env") +
                                              std::string("\x01\x00", 2)})));
       },
       C::CapabilityDenied,
       "package WASM component `calc` cannot import `wasi:cli/env`; certified component profiles "
       "receive no ambient WASI or host interfaces"},
      {"component export of another kind",
       [](Inputs& in) { in.calc = component(section(11, vec({component_export("total", 0x05)}))); },
       C::ArtifactInvalid,
       "package WASM component `calc` is missing component function export(s): `total`"},
      {"component export only in a nested component",
       [](Inputs& in) {
         in.calc = component(section(4, component(section(11, vec({component_export("total")})))));
       },
       C::ArtifactInvalid,
       "package WASM component `calc` is missing component function export(s): `total`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in;
    c.change(in);
    auto bundle = PackageBundle::create(in.manifest, in.artifacts());
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().code, c.code);
    EXPECT_EQ(bundle.error().message, c.message);
  }
}

}  // namespace
}  // namespace vexo::extension
