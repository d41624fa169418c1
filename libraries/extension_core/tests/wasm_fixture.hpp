#pragma once

// Hand-assembled WebAssembly for the bundle tests: a core module described by its types,
// imports, functions, memories and exports (function bodies are generated to match their
// types), and a component of top-level imports and exports.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexo::extension::testing {

inline constexpr char kI32 = 0x7f;
inline constexpr char kI64 = 0x7e;

inline std::string leb(std::uint64_t value) {
  std::string out;
  do {
    char byte = static_cast<char>(value & 0x7f);
    value >>= 7;
    if (value != 0) byte = static_cast<char>(byte | 0x80);
    out.push_back(byte);
  } while (value != 0);
  return out;
}
inline std::string wasm_name(std::string_view text) {
  return leb(text.size()) + std::string(text);
}
inline std::string section(char id, const std::string& content) {
  return std::string(1, id) + leb(content.size()) + content;
}
inline std::string vec(const std::vector<std::string>& items) {
  std::string out = leb(items.size());
  for (const auto& item : items) out += item;
  return out;
}

struct WasmType {
  std::string params;
  std::string results;
};
struct WasmImport {
  std::string module;
  std::string field;
  char kind = 0x00;
  std::string description;  // a type index for functions, the raw description otherwise
};
struct WasmExport {
  std::string name;
  char kind = 0x00;
  std::uint32_t index = 0;
};

struct CoreModule {
  std::vector<WasmType> types;
  std::vector<WasmImport> imports;
  std::vector<std::uint32_t> functions;  // type indices of the module's own functions
  std::vector<std::string> memories;     // limits as encoded
  std::vector<std::string> globals;      // global entries as encoded
  // Own function index to its body as encoded (locals, instructions, `end`), in place of the
  // generated body.
  std::map<std::uint32_t, std::string> bodies;
  std::string table_section;            // placed before the memory section
  std::string start_and_elem_sections;  // placed after the export section
  std::string data_count_section;       // placed before the code section
  std::vector<WasmExport> exports;
  std::string raw_type_section;  // replaces the generated type section when not empty
  std::string trailing_sections;

  std::string bytes() const {
    std::string out("\0asm\x01\0\0\0", 8);
    std::vector<std::string> types_encoded;
    for (const auto& t : types) {
      types_encoded.push_back("\x60" + leb(t.params.size()) + t.params + leb(t.results.size()) +
                              t.results);
    }
    out += raw_type_section.empty() ? section(1, vec(types_encoded)) : raw_type_section;
    std::vector<std::string> imports_encoded;
    for (const auto& i : imports) {
      imports_encoded.push_back(wasm_name(i.module) + wasm_name(i.field) + std::string(1, i.kind) +
                                i.description);
    }
    if (!imports.empty()) out += section(2, vec(imports_encoded));
    std::vector<std::string> functions_encoded;
    std::vector<std::string> code;
    for (std::uint32_t i = 0; i < functions.size(); ++i) {
      const auto t = functions[i];
      functions_encoded.push_back(leb(t));
      std::string body(1, '\0');  // no locals
      for (char r : types.at(t).results) {
        body += r == kI32 ? std::string("\x41\x00", 2) : std::string("\x42\x00", 2);
      }
      body += "\x0b";
      if (auto given = bodies.find(i); given != bodies.end()) body = given->second;
      code.push_back(leb(body.size()) + body);
    }
    out += section(3, vec(functions_encoded));
    out += table_section;
    if (!memories.empty()) out += section(5, vec(memories));
    if (!globals.empty()) out += section(6, vec(globals));
    std::vector<std::string> exports_encoded;
    for (const auto& e : exports) {
      exports_encoded.push_back(wasm_name(e.name) + std::string(1, e.kind) + leb(e.index));
    }
    out += section(7, vec(exports_encoded));
    out += start_and_elem_sections + data_count_section;
    out += section(10, vec(code));
    return out + trailing_sections;
  }
};

// The guest interface for the given entry points: memory, vexo_alloc as function 0 and every
// entry point as function 1.
inline CoreModule guest_module(const std::vector<std::string>& entrypoints) {
  CoreModule m;
  m.types = {{std::string(2, kI32), std::string(1, kI32)},
             {std::string(3, kI32), std::string(1, kI32)}};
  m.functions = {0, 1};
  m.memories = {std::string("\x00\x01", 2)};
  m.exports = {{"memory", 0x02, 0}, {"vexo_alloc", 0x00, 0}};
  for (const auto& e : entrypoints) m.exports.push_back({e, 0x00, 1});
  return m;
}

// A component of sections as given, after its header.
inline std::string component(const std::string& sections) {
  return std::string("\0asm\x0d\0\x01\0", 8) + sections;
}
// Sections that give a component one function: a core module exporting `f` of type () -> (),
// its instance, an alias of `f`, the component function type () -> () as type 0 and the lift of
// the core function to it, after the canonical function `canonical_before` when one is given.
inline std::string component_function_sections(const std::string& canonical_before = "") {
  CoreModule core;
  core.types = {{"", ""}};
  core.functions = {0};
  core.exports = {{"f", 0x00, 0}};
  std::vector<std::string> canonical;
  if (!canonical_before.empty()) canonical.push_back(canonical_before);
  canonical.push_back(std::string("\x00\x00", 2) + leb(0) + vec({}) + leb(0));
  return section(1, core.bytes()) + section(2, vec({std::string(1, '\0') + leb(0) + vec({})})) +
         section(6, vec({std::string("\x00\x00\x01", 3) + leb(0) + wasm_name("f")})) +
         section(7, vec({std::string("\x40\x00\x01\x00", 4)})) + section(8, vec(canonical));
}
// A top-level export: plain name, the sort byte (0x01 function), index 0, no description.
inline std::string component_export(std::string_view name, char sort = 0x01) {
  return std::string(1, '\0') + wasm_name(name) + std::string(1, sort) + leb(0) +
         std::string(1, '\0');
}

}  // namespace vexo::extension::testing
