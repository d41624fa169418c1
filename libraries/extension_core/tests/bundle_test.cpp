/*
 * Checks which packages PackageBundle::create accepts and which error it gives for the rest, using
 * small WebAssembly binaries assembled from fixture helpers. Each table case starts from a fresh
 * valid Inputs, edits its manifest or binaries, and calls artifacts() to serialise them and write
 * matching digests before create reads the manifest. Refusals are compared by error code and by
 * exact message, including byte offsets, so a change in the size or order of the fixture sections
 * moves the expected numbers. The last test calls validate_wasm_guest_interface directly, which
 * exposes read errors that create reports in other words.
 */
#include "vexo/extension/bundle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "manifest_fixture.hpp"
#include "wasm_fixture.hpp"

namespace vexo::extension {
namespace {

using namespace testing;

// `tidy` and `fetch` are absent from this list. Cases that need them supply a separate module
// through add_core_module, because seeded or effectful exports may not share an artifact with the
// others.
const std::vector<std::string> kMainEntrypoints = {"mean", "mean_jvp", "mean_vjp", "parse_sql",
                                                   "compile_sql"};

// The `calc` component: a function exported as "total", after `sections`.
std::string calc_exporting_total(const std::string& sections = "") {
  // The extra sections go after the function's definition and before the export. A component item
  // can refer only to items defined earlier, so the function keeps index 0, which the export
  // names, whatever `sections` adds.
  return component(component_function_sections() + sections +
                   section(11, vec({component_export("total")})));
}

// The bytes of every artifact of the valid manifest; each test changes some of them.
struct Inputs {
  PackageManifest manifest = valid_manifest();
  // Kept as a structure until artifacts() runs, so a case can edit single types, imports or
  // exports. `calc` is already bytes, so cases replace or extend it as a string.
  CoreModule main = guest_module(kMainEntrypoints);
  std::string calc = calc_exporting_total();
  std::string main_override;                   // replaces main's assembled bytes when not empty
  std::map<std::string, std::string> extra;    // artifacts a case adds, by id
  std::pair<std::string, std::string> rename;  // an artifact keyed by another id in the map
  bool keep_digests = false;

  // The artifacts by id; unless keep_digests, it first writes their digests into the manifest,
  // so it runs before the manifest is read.
  std::map<std::string, SharedBytes> artifacts() {
    // The script and worker contents are ordinary text, so the accepted package also shows that
    // these two artifacts need not be WebAssembly.
    std::map<std::string, std::string> raw = {
        {"main", main_override.empty() ? main.bytes() : main_override},
        {"script", "return 1"},
        {"calc", calc},
        {"worker", "PK any bytes"}};
    // std::map::insert keeps existing keys, so an extra under `main`, `script`, `calc` or `worker`
    // has no effect. Those are changed through main_override, `main` or `calc` instead.
    raw.insert(extra.begin(), extra.end());
    for (auto& artifact : manifest.artifacts) {
      // Digests are taken from the bytes after the case's edits, so a deliberately broken binary
      // gets past the digest check and reaches the check under test. The lookup with operator[]
      // also adds an empty entry for a manifest artifact that has no bytes here.
      if (!keep_digests) artifact.digest = sha256_digest(raw[artifact.id]);
    }
    // The rename follows the digest loop, which looks bytes up by manifest id. Done earlier, the
    // loop would recreate the old id as an empty entry and the map would hold one artifact too
    // many.
    if (!rename.first.empty()) {
      raw[rename.second] = raw[rename.first];
      raw.erase(rename.first);
    }
    std::map<std::string, SharedBytes> out;
    // Each call allocates new buffers, so pointers from two calls never match; a test about
    // sharing must keep the map from a single call.
    for (const auto& [id, bytes] : raw) out[id] = std::make_shared<const Bytes>(to_bytes(bytes));
    return out;
  }

  // A further core-module artifact `id` of `module`, which the named exports move to.
  void add_core_module(const std::string& id, const CoreModule& module,
                       std::initializer_list<std::string_view> exports) {
    // Starts from a copy of `main`'s entry, so kind and other settings carry over and only id and
    // path differ. The copied digest is stale until artifacts() replaces it.
    auto spec = artifact(manifest, "main");
    spec.id = id;
    spec.path = "lib/" + id + ".wasm";
    manifest.artifacts.push_back(spec);
    // The module is serialised at this point, so later edits to the caller's CoreModule do not
    // reach the package.
    extra[id] = module.bytes();
    // Moving the exports gives the new artifact its execution classes. With an empty list the
    // artifact is in the package but no export names it, as in the `spare` case.
    for (auto name : exports) export_named(manifest, name).artifact = id;
  }
};

constexpr std::string_view kSeedModule = "vexo:context";
constexpr std::string_view kSeedField = "seed_v1";

// The guest module of `entrypoints` with function imports placed before its own functions, the
// function exports shifted to match. Type 0 is `(i32, i32) -> i32`, type 1 `(i32, i32, i32) ->
// i32`, type 2 `(i32) -> i32` and type 3 the effect bridge's five i32 parameters.
CoreModule importing(const std::vector<std::string>& entrypoints,
                     const std::vector<std::pair<std::string_view, std::uint32_t>>& imports,
                     std::string_view module = kSeedModule, std::string_view field = kSeedField) {
  CoreModule m = guest_module(entrypoints);
  // Import entries refer to types by position, so these two must land at indexes 2 and 3, right
  // after the two types that guest_module supplies.
  m.types.push_back({std::string(1, kI32), std::string(1, kI32)});
  m.types.push_back({std::string(5, kI32), std::string(1, kI32)});
  for (const auto& [name, type] : imports) {
    // Just the name `seed` selects the `module` and `field` arguments. Any other name gives the
    // effect bridge import, so a misspelt `seed` would silently become one.
    const bool seed = name == "seed";
    m.imports.push_back({std::string(seed ? module : "vexo:effect"),
                         std::string(seed ? field : "request_v1"), 0x00, leb(type)});
  }
  // Imported functions take the first function indexes, which pushes the module's own functions
  // up. With two imports an export of function 1 must become 3. Memory and global exports have
  // separate index spaces that function imports do not touch, so they stay as they are.
  for (auto& e : m.exports) {
    if (e.kind == 0x00) e.index += static_cast<std::uint32_t>(imports.size());
  }
  return m;
}

// One refusal: `change` edits a valid Inputs, then both the code and the whole message must match.
struct Case {
  std::string_view what;
  std::function<void(Inputs&)> change;
  ExtensionErrorCode code;
  std::string message;
};

// `list` goes in verbatim, so the caller writes the backticks, the signatures and the order the
// validator uses.
std::string missing(std::string_view id, std::string_view list) {
  return fmt::format("package WASM artifact `{}` does not implement the Vexo guest ABI; missing {}",
                     id, list);
}

TEST(PackageBundle, AcceptsTheValidPackage) {
  Inputs in;
  auto artifacts = in.artifacts();
  // Taken before create so that the same buffer can be recognised afterwards. The local map keeps
  // its own share, so the address stays valid for the comparison.
  const auto* main_bytes = artifacts.at("main").get();
  auto bundle = PackageBundle::create(in.manifest, artifacts);
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ(bundle->artifacts().at("main").get(), main_bytes);  // shared, not copied
  EXPECT_EQ(bundle->manifest(), in.manifest);
}

TEST(PackageBundle, AcceptsWhatTheGuestInterfaceAllows) {
  const std::vector<std::pair<std::string_view, std::function<void(Inputs&)>>> cases = {
      {"seeded module importing the seed context",
       [](Inputs& in) {
         // Type 0, `(i32, i32) -> i32`, is the signature the seed context must have; the refusal
         // table tries type 2 in its place.
         in.add_core_module("seeded", importing({"tidy"}, {{"seed", 0}}), {"tidy"});
       }},
      {"effectful module without any import",
       [](Inputs& in) { in.add_core_module("effects", importing({"fetch"}, {}), {"fetch"}); }},
      {"effectful module importing the effect bridge",
       [](Inputs& in) {
         // The bridge needs type 3 with its five parameters. Together with the case before, this
         // shows that the import is optional for effectful modules, whereas a seeded export
         // without its import is refused.
         in.add_core_module("effects", importing({"fetch"}, {{"effect", 3}}), {"fetch"});
       }},
      {"empty component import section",
       [](Inputs& in) { in.calc = calc_exporting_total(section(10, vec({}))); }},
      {"component function exported twice, the second time by its export's index",
       [](Inputs& in) {
         // Exporting a component function also defines a new function index. The lifted function
         // is 0, the export `inner` creates 1, and `total` then names 1. Without the first export
         // the same entry is out of range, as the refusal table shows.
         in.calc = component(component_function_sections() +
                             section(11, vec({component_export("inner"),
                                              std::string(1, '\0') + wasm_name("total") + "\x01" +
                                                  leb(1) + std::string(1, '\0')})));
       }},
      {"component function aliased from the export of a nested component's instance",
       [](Inputs& in) {
         const std::string nested =
             component(component_function_sections() + section(11, vec({component_export("f")})));
         in.calc =
             component(section(4, nested) + section(5, vec({"\x00" + leb(0) + vec({})})) +
                       section(6, vec({std::string("\x01\x00", 2) + leb(0) + wasm_name("f")})) +
                       section(11, vec({component_export("total")})));
       }},
      {"type aliased from the enclosing component by a nested one, at index 1",
       [](Inputs& in) {
         // The bytes mean a type (03) aliased from an outer component (02), one level up, at index
         // 1. Type 0 comes from the function sections and type 1 from the section 7 added below,
         // which must therefore stand before the nested component.
         const std::string outer_alias = std::string("\x03\x02", 2) + leb(1) + leb(1);
         in.calc = calc_exporting_total(section(7, vec({std::string("\x40\x00\x01\x00", 4)})) +
                                        section(4, component(section(6, vec({outer_alias})))));
       }},
      {"struct type in a nested core module, which the guest checks do not read",
       [](Inputs& in) {
         CoreModule nested;
         // A struct with one i32 field. The same form byte, 5f, at the top level of a core module
         // makes the guest checks report an unsupported proposal, so acceptance here depends on
         // their not descending into nested modules.
         nested.raw_type_section = section(1, vec({std::string("\x5f\x01\x7f\x00", 4)}));
         in.calc = calc_exporting_total(section(1, nested.bytes()));
       }},
      {"element expression reading an imported global in a nested core module",
       [](Inputs& in) {
         CoreModule nested;
         nested.types = {{"", ""}};
         nested.imports = {{"env", "f", 0x00, leb(0)},
                           {"env", "g", 0x03, std::string("\x70\x00", 2)}};
         nested.table_section = section(4, vec({std::string("\x70\x00\x01", 3)}));
         // An active segment of expressions for table 0 at offset 0, whose single element is
         // `global.get 0`. Global 0 is the imported immutable funcref, and the table has room for
         // exactly this one element.
         nested.start_and_elem_sections =
             section(9, vec({std::string("\x04\x41\x00\x0b\x01\x23\x00\x0b", 8)}));
         in.calc = calc_exporting_total(section(1, nested.bytes()));
       }},
      {"component function lifted after an async built-in",
       [](Inputs& in) {
         // The built-in is placed ahead of the lift but defines a core function, so `total` must
         // still resolve to component function 0.
         in.calc = component(component_function_sections(std::string(1, '\x05')) +
                             section(11, vec({component_export("total")})));
       }},
      {"luau and native artifacts of any bytes", [](Inputs& in) { in.extra.clear(); }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    Inputs in;
    // The edit comes before artifacts(), since bytes changed afterwards would be neither in the
    // map nor covered by the digests.
    change(in);
    auto artifacts = in.artifacts();  // first: it writes the digests into the manifest
    auto bundle = PackageBundle::create(in.manifest, artifacts);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure. The streamed error()
    // is evaluated only when the check fails, so it is not read from a successful bundle.
    EXPECT_TRUE(bundle) << bundle.error().display();
  }
}

TEST(PackageBundle, MutationsAndTheirMessages) {
  using C = ExtensionErrorCode;
  const std::vector<Case> cases = {
      {"one artifact fewer",
       [](Inputs& in) {
         in.manifest.artifacts.pop_back();
         // The exports go along with the artifact so that the manifest itself stays valid;
         // otherwise ManifestInvalid would come first. The map still holds four artifacts against
         // the manifest's three.
         in.manifest.exports.erase(in.manifest.exports.end() - 4, in.manifest.exports.end());
       },
       C::ArtifactMissing, "package artifact set does not exactly match its manifest"},
      {"manifest invalid", [](Inputs& in) { in.manifest.version = "one"; }, C::ManifestInvalid,
       "version `one` must be a numeric major.minor.patch"},
      {"one artifact more", [](Inputs& in) { in.extra["spare"] = "bytes"; }, C::ArtifactMissing,
       "package artifact set does not exactly match its manifest"},
      {"artifact id spelt differently",
       [](Inputs& in) {
         // The number of artifacts stays equal here, so the message names the id that was not
         // found instead of reporting a mismatched set. Ids are compared with case.
         in.rename = {"script", "Script"};
       },
       C::ArtifactMissing, "package artifact `script` is missing"},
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
         // The pattern is a whole body: size 4, no locals, `i32.const 0`, end. Offset 2 is the
         // opcode 41, and 42 turns it into `i64.const`. The operand is one byte for both, so no
         // size field has to change.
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
         // Removes the exports at positions 1 and 2, `vexo_alloc` and `mean`. The added `Mean`
         // does not stand in for `mean`, since names are matched with case.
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
         // Unlike importing(), this leaves the export indexes alone, so an export of function 1
         // now names what used to be function 0. The refused import is nevertheless the error
         // reported.
         in.main.imports.push_back({"vexo:context", "seed_v1", 0x00, leb(0)});
       },
       C::CapabilityDenied,
       "package WASM artifact `main` cannot import `vexo:context::seed_v1` for its declared "
       "execution classes"},
      {"seed context imported twice",
       [](Inputs& in) {
         // Both imports are well typed and allowed for a seeded module, so the repetition alone is
         // at fault. Each one counts in the index shift.
         in.add_core_module("seeded", importing({"tidy"}, {{"seed", 0}, {"seed", 0}}), {"tidy"});
       },
       C::ArtifactInvalid,
       "package WASM artifact `seeded` imports the seed context more than once"},
      {"effect bridge imported twice",
       [](Inputs& in) {
         in.add_core_module("effects", importing({"fetch"}, {{"effect", 3}, {"effect", 3}}),
                            {"fetch"});
       },
       C::ArtifactInvalid,
       "package WASM artifact `effects` imports the effect bridge more than once"},
      {"seed context of type (i32) -> i32",
       [](Inputs& in) {
         in.add_core_module("seeded", importing({"tidy"}, {{"seed", 2}}), {"tidy"});
       },
       C::ArtifactInvalid,
       "package WASM artifact `seeded` import `vexo:context::seed_v1` has the wrong signature"},
      {"effect bridge with the seed context's type",
       [](Inputs& in) {
         // Type 0 is right for the seed context but not for the bridge, so each import is held to
         // its own signature.
         in.add_core_module("effects", importing({"fetch"}, {{"effect", 0}}), {"fetch"});
       },
       C::ArtifactInvalid,
       "package WASM artifact `effects` import `vexo:effect::request_v1` has the wrong signature"},
      {"seeded export without the seed import",
       [](Inputs& in) { in.add_core_module("seeded", importing({"tidy"}, {}), {"tidy"}); },
       C::ArtifactInvalid,
       "package WASM artifact `seeded` has a seeded export but does not import "
       "`vexo:context::seed_v1`"},
      {"seed field spelt in capitals",
       [](Inputs& in) {
         // Differs from the accepted import just in the case of the field name. It is refused as a
         // forbidden import, not reported as a missing seed import.
         in.add_core_module("seeded", importing({"tidy"}, {{"seed", 0}}, kSeedModule, "SEED_v1"),
                            {"tidy"});
       },
       C::CapabilityDenied,
       "package WASM artifact `seeded` cannot import `vexo:context::SEED_v1` for its declared "
       "execution classes"},
      {"effectful module importing the seed context",
       [](Inputs& in) {
         in.add_core_module("effects", importing({"fetch"}, {{"seed", 0}}), {"fetch"});
       },
       C::CapabilityDenied,
       "package WASM artifact `effects` cannot import `vexo:context::seed_v1` for its declared "
       "execution classes"},
      {"effectful beside pure",
       [](Inputs& in) { export_named(in.manifest, "fetch").artifact = "main"; }, C::ManifestInvalid,
       "package WASM artifact `main` mixes effectful and synchronous exports; split them into "
       "isolated artifacts"},
      {"seeded beside effectful",
       [](Inputs& in) {
         // This artifact breaks both mixing rules, and the seeded one is the one reported. Neither
         // import is present, so no import error can interfere.
         in.add_core_module("mixed", importing({"tidy", "fetch"}, {}), {"tidy", "fetch"});
       },
       C::ManifestInvalid,
       "package WASM artifact `mixed` mixes seeded and non-seeded exports; split them into "
       "isolated artifacts"},
      {"artifact that no export names imports",
       [](Inputs& in) {
         // The import has the correct type, but with no export naming the artifact there is no
         // execution class that would permit it.
         in.add_core_module("spare", importing({}, {{"effect", 3}}), {});
       },
       C::CapabilityDenied,
       "package WASM artifact `spare` cannot import `vexo:effect::request_v1` for its declared "
       "execution classes"},
      {"entry point exported as a global",
       [](Inputs& in) {
         in.main.exports.erase(in.main.exports.begin() + 2);
         in.main.globals = {std::string("\x7f\x00\x41\x00\x0b", 5)};
         // The global takes the name and position of the removed function, so a lookup by name
         // alone would succeed; the export's kind must be checked too.
         in.main.exports.insert(in.main.exports.begin() + 2, {"mean", 0x03, 0});
       },
       C::ArtifactInvalid, missing("main", "`mean` function `(i32, i32, i32) -> i32`")},
      {"memory and the allocator missing, names in byte order",
       [](Inputs& in) {
         in.main.exports.erase(in.main.exports.begin(), in.main.exports.begin() + 2);
         in.main.exports.push_back({"MEAN", 0x00, 1});
         // After the first erase `mean` is at the front, so this removes it and leaves `MEAN` as
         // no substitute. The expected order compares bytes: `mean` precedes `memory` because `a`
         // sorts before `m` in the third place.
         in.main.exports.erase(in.main.exports.begin());
       },
       C::ArtifactInvalid,
       missing("main",
               "`mean` function `(i32, i32, i32) -> i32`, `memory` non-shared memory32, "
               "`vexo_alloc` function `(i32, i32) -> i32`")},
      // Full validation reads a component's imports and exports before the guest checks do.
      {"component import section of a bad name",
       [](Inputs& in) { in.calc = component(section(10, vec({std::string("\x07", 1)}))); },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: invalid extern name (at offset 0xb)"},
      {"component export of a bad name",
       [](Inputs& in) { in.calc = component(section(11, vec({std::string("\x07", 1)}))); },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: invalid extern name (at offset 0xb)"},
      {"component export section with bytes left over",
       [](Inputs& in) {
         // The extra byte lies inside the section's declared size, so the framing is intact and
         // the error arises once the single export has been read.
         in.calc = component(component_function_sections() +
                             section(11, vec({component_export("total")}) + "x"));
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: section size mismatch: unexpected "
       "data at the end of the section (at offset 0x54)"},
      {"component exporting a function it does not have",
       [](Inputs& in) { in.calc = component(section(11, vec({component_export("total")}))); },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: function index 0 out of range (0 "
       "defined) (at offset 0x13)"},
      {"component exporting its one function by index 1",
       [](Inputs& in) {
         in.calc = component(component_function_sections() +
                             section(11, vec({std::string(1, '\0') + wasm_name("total") + "\x01" +
                                              leb(1) + std::string(1, '\0')})));
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: function index 1 out of range (1 "
       "defined) (at offset 0x52)"},
      {"component exporting a function defined after the export",
       [](Inputs& in) {
         // The offset is that of the function index: id at 0x8, size at 0x9, count at 0xa, name
         // prefix at 0xb, length at 0xc, letters from 0xd to 0x11, kind at 0x12, index at 0x13.
         // The function defined later does not count.
         in.calc = component(section(11, vec({component_export("total")})) +
                             component_function_sections());
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: function index 0 out of range (0 "
       "defined) (at offset 0x13)"},
      {"component exporting an instance it does not have",
       [](Inputs& in) {
         in.calc = calc_exporting_total() + section(11, vec({component_export("all", 0x05)}));
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: instance index 0 out of range (0 "
       "defined) (at offset 0x5d)"},
      {"component exporting a core module it does not have",
       [](Inputs& in) {
         // The sort 00 11 is a core module. The component has one, at index 0, so index 1 is the
         // first one out of range.
         in.calc = calc_exporting_total() +
                   section(11, vec({std::string(1, '\0') + wasm_name("m") +
                                    std::string("\x00\x11", 2) + leb(1) + std::string(1, '\0')}));
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: core module index 1 out of range (1 "
       "defined) (at offset 0x5c)"},
      // The component has core items (its core instance and the alias of `f`) at index 0.
      {"component exporting a core function",
       [](Inputs& in) {
         // The refusal points at the sort's first byte, 0x5a, not at the index two bytes later, so
         // it is the kind of item that is rejected.
         in.calc = calc_exporting_total() +
                   section(11, vec({std::string(1, '\0') + wasm_name("f") +
                                    std::string("\x00\x00", 2) + leb(0) + std::string(1, '\0')}));
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: invalid export sort (at offset "
       "0x5a)"},
      {"component exporting a core global",
       [](Inputs& in) {
         in.calc = calc_exporting_total() +
                   section(11, vec({std::string(1, '\0') + wasm_name("g") +
                                    std::string("\x00\x03", 2) + leb(0) + std::string(1, '\0')}));
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: invalid export sort (at offset "
       "0x5a)"},
      {"component export ascribed a type it does not have",
       [](Inputs& in) {
         // The trailing bytes 01 01 01 say that a type is given, that it is a function type, and
         // that its index is 1. The component defines only type 0.
         in.calc = component(component_function_sections() +
                             section(11, vec({std::string(1, '\0') + wasm_name("total") + "\x01" +
                                              leb(0) + "\x01\x01" + leb(1)})));
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: type index 1 out of range (1 "
       "defined) (at offset 0x55)"},
      {"component importing a function of a type it does not have",
       [](Inputs& in) {
         // No type section precedes the import, so full validation fails before the ban on imports
         // is considered. The `component import` case adds the type and reaches that ban.
         in.calc = component(section(10, vec({std::string(1, '\0') + wasm_name("wasi:cli/env") +
                                              std::string("\x01\x00", 2)})));
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: type index 0 out of range (0 "
       "defined) (at offset 0x1a)"},
      {"nested component exporting a function it does not have",
       [](Inputs& in) {
         // The offset counts from the start of the outer binary: the nested header begins at 0x49,
         // its export section at 0x51, and the index lies 0xb bytes further on, at 0x5c.
         in.calc = calc_exporting_total(
             section(4, component(section(11, vec({component_export("total")})))));
       },
       C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: function index 0 out of range (0 "
       "defined) (at offset 0x5c)"},
      {"component framing broken",
       [](Inputs& in) { in.calc = component(std::string("\x0b\x09", 2)); }, C::ArtifactInvalid,
       "package WASM artifact `calc` is structurally invalid: section too large (at offset 0x9)"},
      {"component import",
       [](Inputs& in) {
         in.calc = component(section(7, vec({std::string("\x40\x00\x01\x00", 4)})) +
                             section(10, vec({std::string(1, '\0') + wasm_name("wasi:cli/env") +
                                              std::string("\x01\x00", 2)})));
       },
       C::CapabilityDenied,
       "package WASM component `calc` cannot import `wasi:cli/env`; certified component profiles "
       "receive no ambient WASI or host interfaces"},
      {"component export of another kind",
       [](Inputs& in) {
         // Section 5 builds an instance with no exports, and kind 05 exports it. The binary is
         // valid and the name is right, so the refusal depends on the kind.
         in.calc = component(section(5, vec({std::string("\x01\x00", 2)})) +
                             section(11, vec({component_export("total", 0x05)})));
       },
       C::ArtifactInvalid,
       "package WASM component `calc` is missing component function export(s): `total`"},
      {"component export only in a nested component",
       [](Inputs& in) {
         // The outer component exports nothing itself, and exports of a nested component are not
         // counted for it.
         in.calc = component(section(4, component(component_function_sections() +
                                                  section(11, vec({component_export("total")})))));
       },
       C::ArtifactInvalid,
       "package WASM component `calc` is missing component function export(s): `total`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in;
    c.change(in);
    auto artifacts = in.artifacts();  // first: it writes the digests into the manifest
    auto bundle = PackageBundle::create(in.manifest, artifacts);
    // ASSERT ends the whole test when a package is accepted unexpectedly, because the next lines
    // read an error that would not exist. Later cases then do not run.
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().code, c.code);
    EXPECT_EQ(bundle.error().message, c.message);
  }
}

// Full validation refuses these binaries before the guest checks run; alone, the section pass
// reports its own read errors.
TEST(GuestInterface, ReadErrorsOfTheSectionPass) {
  // The length is given explicitly because the header contains zero bytes, at which a plain C
  // string would end.
  const std::string header("\0asm\x01\0\0\0", 8);
  // Each message is the part after the artifact's name. Sections start at 0x8, so with one-byte
  // sizes the count is at 0xa and the first entry at 0xb. The function type with a bad parameter
  // has its form at 0xb, its parameter count at 0xc and the invalid value type at 0xd, the offset
  // expected.
  const std::vector<std::pair<std::string, std::string>> core_cases = {
      {header + "\x01\x05", "cannot be inspected: section too large (at offset 0x9)"},
      {header + section(1, vec({"\x5f" + leb(0)})),
       "has an invalid function type: gc proposal not supported (at offset 0xb)"},
      {header + section(1, vec({"\x4e" + leb(2)})),
       "has an invalid function type: gc proposal not supported (at offset 0xb)"},
      {header + section(1, vec({"\x5d" + leb(0)})),
       "has an invalid function type: stack switching proposal not supported (at offset 0xb)"},
      {header + section(1, vec({"\x60" + leb(1) + "\x01" + leb(0)})),
       "has an invalid function type: invalid value type (at offset 0xd)"},
      {header + section(2, vec({wasm_name("a")})),
       "has an invalid import: unexpected end (at offset 0xd)"},
      {header + section(3, leb(1) + "\x80"),
       "has an invalid function: unexpected end (at offset 0xc)"},
      {header + section(3, leb(5)),
       "has an invalid function: count exceeds the remaining bytes (at offset 0xa)"},
      {header + section(3, vec({leb(0)}) + "z"),
       "has an invalid function: section size mismatch: unexpected data at the end of the section "
       "(at offset 0xc)"},
      {header + section(5, vec({"\x01" + leb(0)})),
       "has an invalid memory: invalid memory limits (at offset 0xd)"},
      {header + section(7, vec({wasm_name("memory") + "\x02"})),
       "has an invalid export: unexpected end (at offset 0x13)"},
  };
  // One Inputs serves all the calls, since only its manifest is used. The binaries are passed
  // directly, so no digests need to be written.
  Inputs in;
  for (const auto& [bytes, message] : core_cases) {
    SCOPED_TRACE(message);
    // The manifest entry passed in decides how the bytes are read: `main` as a core module here,
    // `calc` as a component below, where the messages also say `component` instead of `artifact`.
    auto status = validate_wasm_guest_interface(in.manifest, artifact(in.manifest, "main"), bytes);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, ExtensionErrorCode::ArtifactInvalid);
    EXPECT_EQ(status.error().message, "package WASM artifact `main` " + message);
  }
  // The last of these exports function 0 without defining it, yet the leftover byte at 0x15 is
  // what gets reported. Full validation would stop at the index, at 0x13.
  const std::vector<std::pair<std::string, std::string>> component_cases = {
      {component(section(10, vec({std::string("\x07", 1)}))),
       "has an invalid import: invalid extern name (at offset 0xb)"},
      {component(section(11, vec({std::string("\x07", 1)}))),
       "has an invalid export: invalid extern name (at offset 0xb)"},
      {component(section(11, vec({component_export("total")}) + "x")),
       "has an invalid export: section size mismatch: unexpected data at the end of the section "
       "(at offset 0x15)"},
  };
  for (const auto& [bytes, message] : component_cases) {
    SCOPED_TRACE(message);
    auto status = validate_wasm_guest_interface(in.manifest, artifact(in.manifest, "calc"), bytes);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, ExtensionErrorCode::ArtifactInvalid);
    EXPECT_EQ(status.error().message, "package WASM component `calc` " + message);
  }
  // Section 11 claims nine bytes and none follow. The error belongs to the framing, so it reads
  // `cannot be inspected` and names no import or export; 0x9 is the offset of the size byte.
  auto framing = validate_wasm_guest_interface(in.manifest, artifact(in.manifest, "calc"),
                                               component(std::string("\x0b\x09", 2)));
  ASSERT_FALSE(framing);
  EXPECT_EQ(framing.error().message,
            "package WASM component `calc` cannot be inspected: section too large (at offset 0x9)");
  // Seven bytes cut off the end of the version field, so the input is refused as the wrong
  // encoding before any section is looked at.
  auto short_bytes = validate_wasm_guest_interface(in.manifest, artifact(in.manifest, "main"),
                                                   header.substr(0, 7));
  ASSERT_FALSE(short_bytes);
  EXPECT_EQ(short_bytes.error().message,
            "package WASM artifact `main` is not encoded as `core_module`");
}

}  // namespace
}  // namespace vexo::extension
