// Full validation of core modules inside a bundle: what wabt's validator refuses, with its
// message and offset, and which enabled features it accepts. Each case changes the guest module
// of a one-export package.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "manifest_fixture.hpp"
#include "vexo/extension/bundle.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "wasm_fixture.hpp"

namespace vexo::extension {
namespace {

using namespace testing;

// The single `@` marks where check_bytes writes the artifact's digest. The entrypoint `run` has to
// match the export name that check gives to guest_module, and the artifact id `main` is both the
// key of the artifact map and the name quoted in the refusals.
constexpr std::string_view kOneExport =
    R"({"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/one","version":"1.0.0",)"
    R"("artifacts":[{"id":"main","engine":"wasm","languageProfile":"vexo-rust-wasm32-core-v1",)"
    R"("path":"main.wasm","digest":"@"}],)"
    R"("exports":[{"name":"run","artifact":"main","entrypoint":"run","invocation":"scalar",)"
    R"("execution":"pure","determinism":"exact","signature":{"parameters":[{"name":"x","value":)"
    R"({"kind":"scalar","scalar":"number"}}],"result":{"kind":"scalar","scalar":"number"}}}]})";

// Function 1, `run`, has type (i32, i32, i32) -> i32; these are its bodies.
std::string body(std::string_view instructions) {
  // The leading zero byte declares no locals and 0x0b is `end`, so callers pass bare instructions.
  // CoreModule::bytes puts the body's size in front, so it must not be added here.
  return std::string(1, '\0') + std::string(instructions) + "\x0b";
}
// With char elements, a constant such as 0xff would be a narrowing error in the braced list
// wherever char is signed. Appending byte by byte also keeps zero bytes, at which a string built
// from a plain literal would end.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}
// A data segment for memory `memory` at the constant `offset` expression, holding no bytes.
std::string data_section(int memory, std::string_view offset) {
  // Flag 0x02 is an active segment that names its memory, which lets a case aim at memory 1. The
  // index is stored as one byte, so it has to stay below 128 to be complete LEB128. Callers leave
  // out the `end` of the offset expression, since 0x0b is appended here.
  return section(11, vec({bytes_of({0x02, memory}) + std::string(offset) + "\x0b" + leb(0)}));
}

// Bundles `bytes` as the one-export package's artifact.
ExtensionStatus check_bytes(const std::string& bytes) {
  std::string text(kOneExport);
  // A fixed digest would stop describing the module as soon as a case changed it, so it is
  // computed from the bytes under test.
  text.replace(text.find('@'), 1, sha256_digest(bytes));
  auto manifest = PackageManifest::from_json(text);
  if (!manifest) return std::unexpected(manifest.error());
  auto bundle =
      PackageBundle::create(*manifest, {{"main", std::make_shared<const Bytes>(to_bytes(bytes))}});
  if (!bundle) return std::unexpected(bundle.error());
  return {};
}

// Each call starts from a fresh guest module, so cases cannot affect one another. The change edits
// the description and not the bytes: CoreModule::bytes encodes it afterwards and works out the
// section sizes, so a longer section moves the offsets of everything behind it.
ExtensionStatus check(const std::function<void(CoreModule&)>& change) {
  CoreModule module = guest_module({"run"});
  change(module);
  return check_bytes(module.bytes());
}

using Change = std::function<void(CoreModule&)>;

// Two function tables, a funcref global (vexo_alloc), an externref global (null) and a mutable
// i32 global, with an element section of `segments`.
void with_element_segments(CoreModule& m, const std::vector<std::string>& segments) {
  m.table_section = section(4, vec({bytes_of({0x70, 0x00, 0x02})}));
  // This replaces the whole list, so a case that wants a further global must push it after calling
  // this helper, and it then gets index 3. The segments read these globals with 0x23,
  // `global.get`.
  m.globals = {bytes_of({0x70, 0x00, 0xd2, 0x00, 0x0b}), bytes_of({0x6f, 0x00, 0xd0, 0x6f, 0x0b}),
               bytes_of({0x7f, 0x01, 0x41, 0, 0x0b})};
  m.start_and_elem_sections = section(9, vec(segments));
}

// Offsets count from the start of the module and point just past the bytes last read. In the
// unchanged guest module the header and the type, function, memory and export sections fill bytes
// 0 to 0x40. The code section's id, size and count, the 5 bytes of function 0 and the size and
// local count of function 1 follow, so the instructions of `run` start at 0x4b, and a two-byte
// instruction there is reported at 0x4d. Changing guest_module, for instance by adding an export,
// moves these expected offsets.
TEST(CoreModuleValidation, RefusesWithTheValidatorsMessage) {
  const std::vector<std::pair<Change, std::string>> cases = {
      {[](CoreModule& m) {
         // `local.get 5`, with the three parameters as the only locals. The 3 after `max` is a
         // count, so the highest valid index is 2; the function, table, memory and global messages
         // count the same way.
         m.bodies[1] = body(bytes_of({0x20, 0x05}));
       },
       "local variable out of range (max 3) (at offset 0x4d)"},
      {[](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x41, 0, 0x41, 0, 0x10, 0x09}));
       },
       "function variable out of range: 9 (max 2) (at offset 0x51)"},
      {[](CoreModule& m) {
         // `br 3` with only the function's own label in scope. Here `max` is the highest valid
         // depth and not a count.
         m.bodies[1] = body(bytes_of({0x0c, 0x03}));
       },
       "invalid depth: 3 (max 0) (at offset 0x4d)"},
      {[](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x02, 0x40, 0x41, 0, 0x0b, 0x41, 0}));
       },
       "type mismatch at end of block, expected [] but got [i32] (at offset 0x50)"},
      {[](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x41, 0, 0x0b, 0x01}));
       },
       "instruction after the end of the body (at offset 0x4f)"},
      {[](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x41, 0, 0x42, 0, 0x41, 0, 0x1b}));
       },
       "type mismatch in select, expected [i64, i64, i32] but got [i32, i64, i32] (at offset "
       "0x52)"},
      {[](CoreModule& m) {
         // The alignment operand is an exponent: 5 asks for 32 bytes, while a 4-byte `i32.load`
         // allows at most 2, which is 4 bytes.
         m.bodies[1] = body(bytes_of({0x41, 0, 0x28, 0x05, 0}));
       },
       "alignment must not be larger than natural alignment (4) (at offset 0x50)"},
      {[](CoreModule& m) {
         // 0x42 is alignment exponent 2 with bit 0x40 set, which announces a memory index ahead of
         // the offset. Index 1 is refused because the guest module has memory 0 alone.
         m.bodies[1] = body(bytes_of({0x41, 0, 0x28, 0x42, 0x01, 0}));
       },
       "memory index 1 out of range (at offset 0x50)"},
      {[](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x41, 0, 0xfe, 0x10, 0x00, 0}));
       },
       "alignment must be equal to natural alignment (4) (at offset 0x51)"},
      {[](CoreModule& m) {
         // The three constants take 6 bytes and the opcode 0xfc 0x08 two more, and 0x4b + 8 =
         // 0x53, so the reported offset lies before the segment and memory operands.
         m.bodies[1] = body(bytes_of({0x41, 0, 0x41, 0, 0x41, 0, 0xfc, 0x08, 0, 0, 0x41, 0}));
       },
       "memory.init requires data count section (at offset 0x53)"},
      {[](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x41, 0, 0x41, 0, 0x41, 0, 0x41, 0, 0x11, 0, 0}));
       },
       "table variable out of range: 0 (max 0) (at offset 0x56)"},
      {[](CoreModule& m) {
         // The added global section is 8 bytes long (id, size, count and a 5-byte entry), so the
         // instructions of `run` start at 0x53 instead of 0x4b and `global.set` ends at 0x57.
         m.globals = {bytes_of({0x7f, 0x00, 0x41, 0, 0x0b})};
         m.bodies[1] = body(bytes_of({0x41, 0, 0x24, 0, 0x41, 0}));
       },
       "can't global.set on immutable global at index 0. (at offset 0x57)"},
      {[](CoreModule& m) {
         m.globals = {bytes_of({0x7f, 0x00, 0x42, 0, 0x0b})};
       },
       "type mismatch in initializer expression, expected [i32] but got [i64] (at offset 0x29)"},
      // A global's initializer reading the global itself, a later one, or a mutable one.
      {[](CoreModule& m) {
         m.globals = {bytes_of({0x7f, 0x00, 0x23, 0, 0x0b})};
       },
       "initializer expression can only reference an imported global (at offset 0x29)"},
      {[](CoreModule& m) {
         // Globals are counted as they are read: while the first initializer is checked only
         // global 0 is known, hence `max 1` although the module declares two.
         m.globals = {bytes_of({0x7f, 0x00, 0x23, 1, 0x0b}), bytes_of({0x7f, 0x00, 0x41, 0, 0x0b})};
       },
       "global variable out of range: 1 (max 1) (at offset 0x29)"},
      {[](CoreModule& m) {
         m.globals = {bytes_of({0x7f, 0x01, 0x41, 0, 0x0b}), bytes_of({0x7f, 0x00, 0x23, 0, 0x0b})};
       },
       "initializer expression cannot reference a mutable global (at offset 0x2e)"},
      {[](CoreModule& m) {
         m.globals = {bytes_of({0x7e, 0x00, 0x42, 0, 0x0b})};
         m.trailing_sections = data_section(0, bytes_of({0x23, 0}));
       },
       "type mismatch in initializer expression, expected [i32] but got [i64] (at offset 0x5d)"},
      {[](CoreModule& m) {
         m.exports.push_back({"memory", 0x02, 0});
       },
       "duplicate export \"memory\" (at offset 0x4a)"},
      {[](CoreModule& m) {
         m.exports.push_back({"extra", 0x00, 9});
       },
       "function variable out of range: 9 (max 2) (at offset 0x49)"},
      {[](CoreModule& m) { m.start_and_elem_sections = section(8, leb(0)); },
       "start function must be nullary (at offset 0x44)"},
      {[](CoreModule& m) {
         m.trailing_sections = data_section(1, bytes_of({0x41, 0}));
       },
       "memory variable out of range: 1 (max 1) (at offset 0x53)"},
      {[](CoreModule& m) {
         m.trailing_sections = data_section(0, bytes_of({0x42, 0}));
       },
       "type mismatch in initializer expression, expected [i32] but got [i64] (at offset 0x55)"},
      {[](CoreModule& m) {
         m.table_section = section(4, vec({bytes_of({0x70, 0x00, 0x01})}));
         m.start_and_elem_sections = section(9, vec({bytes_of({0x00, 0x41, 0, 0x0b, 1, 9})}));
       },
       "function variable out of range: 9 (max 2) (at offset 0x50)"},
      {[](CoreModule& m) {
         m.memories = {bytes_of({0x01, 0x02, 0x01})};
       },
       "max pages (1) must be >= initial pages (2) (at offset 0x23)"},
      {[](CoreModule& m) {
         // The three LEB128 bytes give 1 + (0 << 7) + (4 << 14) = 65537, one page above the limit.
         m.memories = {bytes_of({0x00, 0x81, 0x80, 0x04})};
       },
       "initial pages (65537) must be <= (65536) (at offset 0x24)"},
      {[](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x06, 0x40, 0x0b, 0x41, 0}));
       },
       "unexpected opcode: 0x6 (at offset 0x4c)"},
      {[](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x41, 0, 0x41, 0, 0x41, 0, 0xd2, 1, 0x14, 1}));
       },
       "unexpected opcode: 0x14 (at offset 0x54)"},
      {[](CoreModule& m) { m.raw_type_section = section(1, vec({"\x60" + leb(0xfffffff0)})); },
       "invalid function param count 4294967280, only 0 bytes left in section (at offset 0x11)"},
      {[](CoreModule& m) {
         // Set without body(), whose leading zero byte would declare no locals. The single
         // declaration here asks for 4294967295 locals of type i32.
         m.bodies[1] = bytes_of({0x01, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x7f, 0x41, 0, 0x0b});
       },
       "local count must be < 0x10000000 (at offset 0x50)"},
      {[](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x41, 0, 0x0e, 0xff, 0xff, 0xff, 0xff, 0x0f}));
       },
       "invalid br_table target count 4294967295, only 1 bytes left in section (at offset 0x53)"},
      // Element expressions reading a global that is not there, mutable, not a reference, or
      // of the other reference type.
      {[](CoreModule& m) {
         with_element_segments(m, {bytes_of({0x04, 0x41, 0, 0x0b, 1, 0x23, 3, 0x0b})});
       },
       "global variable out of range: 3 (max 3) (at offset 0x63)"},
      {[](CoreModule& m) {
         with_element_segments(m, {bytes_of({0x04, 0x41, 0, 0x0b, 1, 0x23, 2, 0x0b})});
       },
       "initializer expression cannot reference a mutable global (at offset 0x63)"},
      {[](CoreModule& m) {
         with_element_segments(m, {bytes_of({0x05, 0x6f, 1, 0x23, 3, 0x0b})});
         m.globals.push_back(bytes_of({0x7f, 0x00, 0x41, 0, 0x0b}));
       },
       "type mismatch in elem expression, expected [externref] but got [i32] (at offset 0x66)"},
      {[](CoreModule& m) {
         with_element_segments(m, {bytes_of({0x04, 0x41, 0, 0x0b, 1, 0x23, 1, 0x0b})});
       },
       "type mismatch at elem expression. got externref, expected funcref (at offset 0x63)"},
      // Packed struct and array fields, which wabt does not read.
      {[](CoreModule& m) {
         // Type bytes are read as signed LEB128: 0x78 is 120 - 128 = -8, the -0x8 of the message.
         // In the next case 0x4e becomes -0x32 in the same way.
         m.raw_type_section = section(1, vec({bytes_of({0x5e, 0x78, 0x01})}));
       },
       "expected valid field type (got -0x8) (at offset 0xd)"},
      // Recursion groups and subtypes of garbage collection are beyond wabt's reader.
      {[](CoreModule& m) {
         m.raw_type_section = section(1, vec({bytes_of({0x4e, 0x01, 0x60, 0, 0})}));
       },
       "unexpected type form (got -0x32) (at offset 0xc)"},
  };
  for (const auto& [change, message] : cases) {
    auto status = check(change);
    // Reading error() from a status that holds success would be undefined, so an accepted module
    // ends the whole test here, while a wrong message lets the remaining cases run.
    ASSERT_FALSE(status) << message;
    EXPECT_EQ(status.error().message,
              "package WASM artifact `main` is structurally invalid: " + message);
  }
}

// A changed body must still satisfy the type of `run`, so several cases turn their result into an
// i32 or push a constant 0 at the end. Without that the module would be refused for its result
// type, whatever the feature.
TEST(CoreModuleValidation, AcceptsTheEnabledFeatures) {
  const std::string v128_zero = bytes_of({0xfd, 0x0c}) + std::string(16, '\0');
  const std::vector<std::pair<std::string_view, Change>> cases = {
      {"fixed-width SIMD",
       [&](CoreModule& m) {
         m.bodies[1] = body(v128_zero + bytes_of({0xfd, 0x1b, 0}));
       }},
      {"relaxed SIMD",
       [&](CoreModule& m) {
         // Opcodes after 0xfd are LEB128: 0x81 0x02 is 1 + (2 << 7) = 257, the relaxed truncation
         // of f32x4 to i32x4. The lane extract then yields the i32 result.
         m.bodies[1] = body(v128_zero + bytes_of({0xfd, 0x81, 0x02, 0xfd, 0x1b, 0}));
       }},
      {"atomics",
       [](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0xfe, 0x03, 0x00, 0x41, 0, 0xfe, 0x10, 0x02, 0x00}));
       }},
      {"tail calls",
       [](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x20, 0, 0x20, 1, 0x20, 2, 0x12, 1}));
       }},
      {"bulk memory",
       [](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x41, 0, 0x41, 0, 0x41, 0, 0xfc, 0x0b, 0, 0x41, 0}));
       }},
      {"memory.init beside a data count section",
       [](CoreModule& m) {
         // The count has to match the single passive segment of the data section below.
         // CoreModule::bytes places it before the code section, so the number of segments is known
         // by the time `memory.init` is read.
         m.data_count_section = section(12, leb(1));
         m.trailing_sections = section(11, vec({bytes_of({0x01, 0})}));
         m.bodies[1] = body(bytes_of({0x41, 0, 0x41, 0, 0x41, 0, 0xfc, 0x08, 0, 0, 0x41, 0}));
       }},
      {"sign extension",
       [](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x20, 0, 0xc0}));
       }},
      {"saturating truncation",
       [](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0x43, 0, 0, 0, 0, 0xfc, 0x00}));
       }},
      {"reference types",
       [](CoreModule& m) {
         m.bodies[1] = body(bytes_of({0xd0, 0x70, 0xd1}));
       }},
      {"multi-value block",
       [](CoreModule& m) {
         // The pushed type gets index 2, which is the second byte of the block instruction. The
         // block leaves two i32 values and `i32.add` (0x6a) reduces them to the one that `run`
         // returns.
         m.types.push_back({"", std::string(2, kI32)});
         m.bodies[1] = body(bytes_of({0x02, 0x02, 0x41, 0, 0x41, 0, 0x0b, 0x6a}));
       }},
      {"extended constant expressions",
       [](CoreModule& m) {
         m.globals = {bytes_of({0x7f, 0x00, 0x41, 1, 0x41, 2, 0x6a, 0x0b})};
       }},
      {"exported mutable global",
       [](CoreModule& m) {
         m.globals = {bytes_of({0x7f, 0x01, 0x41, 0, 0x0b})};
         m.exports.push_back({"counter", 0x03, 0});
       }},
      {"a second, 64-bit memory",
       [](CoreModule& m) {
         // Limits flag 0x04 makes memory 1 a 64-bit one, so the segment's offset and the load's
         // address both have to be i64 constants (0x42).
         m.memories.push_back(bytes_of({0x04, 0x01}));
         m.trailing_sections = data_section(1, bytes_of({0x42, 0}));
         m.bodies[1] = body(bytes_of({0x42, 0, 0x28, 0x42, 0x01, 0x00}));
       }},
      {"call_indirect with an overlong table index",
       [](CoreModule& m) {
         m.table_section = section(4, vec({bytes_of({0x70, 0x00, 0x01})}));
         // Three of the constants are arguments and the fourth is the table slot. The table index
         // is zero written as 0x80 0x00, two bytes where one would do.
         m.bodies[1] = body(bytes_of({0x41, 0, 0x41, 0, 0x41, 0, 0x41, 0, 0x11, 1, 0x80, 0x00}));
       }},
      {"element expressions reading immutable reference globals, one index overlong",
       [](CoreModule& m) {
         // In 0x23 0x80 0x80 0x00 the index of global 0 is spread over three bytes, so code that
         // assumed one-byte indices would lose its place in the segment.
         with_element_segments(
             m, {bytes_of({0x04, 0x41, 0, 0x0b, 2, 0x23, 0, 0x0b, 0x23, 0x80, 0x80, 0x00, 0x0b}),
                 bytes_of({0x05, 0x6f, 1, 0x23, 1, 0x0b})});
       }},
      // The pass that finds those reads skips every global's initializer, `v128.const` too.
      {"an element expression reading a reference global beside a SIMD global",
       [&](CoreModule& m) {
         with_element_segments(m, {bytes_of({0x04, 0x41, 0, 0x0b, 1, 0x23, 0, 0x0b})});
         // Pushed after the helper so that it becomes global 3 and global 0 stays the funcref that
         // the segment reads.
         m.globals.push_back(bytes_of({0x7b, 0x00}) + v128_zero + "\x0b");
       }},
      {"a custom section",
       [](CoreModule& m) { m.trailing_sections = section(0, wasm_name("notes") + "any"); }},
  };
  for (const auto& [what, change] : cases) {
    auto status = check(change);
    EXPECT_TRUE(status) << what << ": " << status.error().message;
  }
}

// The modules of tests/wasm_features/, assembled from their text by wat2wasm when the tests were
// built, each a guest module using one feature. Every one is listed here with its outcome: empty
// for accepted, otherwise the refusal.
TEST(CoreModuleValidation, AssembledFeatureModules) {
  const std::map<std::string, std::string> outcomes = {
      {"bulk_memory", ""},
      {"extended_const", ""},
      {"floats", ""},
      {"memory64", ""},
      {"multi_memory", ""},
      {"multi_value", ""},
      {"mutable_globals", ""},
      {"own_globals_in_constants", ""},
      {"reference_types", ""},
      {"relaxed_simd", ""},
      {"saturating_float_to_int", ""},
      {"sign_extension", ""},
      {"simd", ""},
      {"tail_calls", ""},
      {"threads", ""},
      // Validation accepts the struct and array types; the guest interface has no place for them.
      {"gc_types",
       "package WASM artifact `main` has an invalid function type: gc proposal not supported (at "
       "offset 0xb)"},
      {"legacy_exceptions",
       "package WASM artifact `main` is structurally invalid: unexpected opcode: 0x6 (at offset "
       "0x4c)"},
  };
  const auto sources =
      test_support::source_root() / "libraries" / "extension_core" / "tests" / "wasm_features";
  const auto assembled =
      test_support::build_root() / "libraries" / "extension_core" / "wasm_features";
  std::size_t seen = 0;
  // Walks the sources and not the build output, so a module that was not assembled fails below
  // instead of going unnoticed.
  for (const auto& entry : std::filesystem::directory_iterator(sources)) {
    if (entry.path().extension() != ".wat") continue;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++seen;
    auto outcome = outcomes.find(name);
    ASSERT_NE(outcome, outcomes.end()) << "no outcome listed";
    std::ifstream in(assembled / (name + ".wasm"), std::ios::binary);
    ASSERT_TRUE(in) << "not assembled";
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto status = check_bytes(bytes);
    if (outcome->second.empty()) {
      EXPECT_TRUE(status) << status.error().message;
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, outcome->second);
    }
  }
  // The lookup in the loop catches a source without an outcome; this catches the reverse, an
  // outcome whose source was removed or renamed.
  EXPECT_EQ(seen, outcomes.size());
}

}  // namespace
}  // namespace vexo::extension
