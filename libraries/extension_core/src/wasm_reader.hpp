#pragma once

// A bounded reader of the WebAssembly binary encoding: LEB128 integers, names and section
// framing. Every count read from the file is checked against the bytes that remain before
// anything is sized from it, and every failure names the absolute offset of the fault.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"

namespace vexo::extension::wasm {

struct WasmError {
  std::string message;
  std::size_t offset = 0;

  // "<message> (at offset 0x<lowercase hex>)", the form every bundle message embeds.
  std::string text() const;
};

template <class T>
using WasmResult = std::expected<T, WasmError>;

inline constexpr std::string_view kSectionSizeMismatch =
    "section size mismatch: unexpected data at the end of the section";
inline constexpr std::string_view kHeaderCoreModule{"\0asm\x01\0\0\0", 8};
inline constexpr std::string_view kHeaderComponent{"\0asm\x0d\0\x01\0", 8};
inline constexpr std::size_t kHeaderBytes = 8;

class Reader {
 public:
  // `base` is the absolute offset of the first byte of `bytes` in the whole binary.
  Reader(std::string_view bytes, std::size_t base) : bytes_(bytes), base_(base) {}

  bool at_end() const { return position_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - position_; }
  std::size_t offset() const { return base_ + position_; }
  // The bytes not yet read.
  std::string_view rest() const { return bytes_.substr(position_); }
  WasmError error(std::string message) const { return {std::move(message), offset()}; }

  WasmResult<std::uint8_t> byte();
  WasmResult<std::uint32_t> u32();
  WasmResult<std::uint64_t> u64();
  // A signed 33-bit LEB128 (heap types and type indices in value-type position).
  WasmResult<std::int64_t> s33();
  // A vector length, refused when even one byte per element would overrun what is left.
  WasmResult<std::uint32_t> count();
  WasmResult<std::string_view> name();
  WasmResult<Reader> sub_reader(std::size_t length);
  WasmResult<void> skip(std::size_t length);
  // The section-size-mismatch failure when bytes are left.
  WasmResult<void> expect_end() const;

 private:
  WasmResult<std::uint64_t> leb(unsigned bits);

  std::string_view bytes_;
  std::size_t base_ = 0;
  std::size_t position_ = 0;
};

struct Section {
  std::uint8_t id = 0;
  Reader content;
};

// Steps from section to section; nothing when the binary ends.
WasmResult<std::optional<Section>> next_section(Reader& reader);

// The index spaces of a component that its imports and exports name. Core sorts other than
// modules and types are one space here: nothing that is checked names them.
enum class ComponentSort : std::uint8_t {
  CoreModule,
  CoreType,
  OtherCore,
  Function,
  Value,
  Type,
  Component,
  Instance,
};

// An import's or export's external description: the sort of the item it describes and the
// index it names (a type, a core type or a value), when it names one.
struct ExternDescription {
  ComponentSort sort = ComponentSort::Function;
  ComponentSort named_space = ComponentSort::Type;
  std::optional<std::uint32_t> named_index;
  std::size_t named_at = 0;
};

// An import or export name: its form byte (0x00 or 0x01) and the name.
WasmResult<std::string_view> component_extern_name(Reader& reader);
// A sort: one byte, or 0x00 and a core sort byte.
WasmResult<ComponentSort> component_sort(Reader& reader);
WasmResult<ExternDescription> extern_description(Reader& reader);

// A core module whose element expressions that read a global are rewritten for wabt (see
// wasm_element_reads.cpp): the bytes to validate, and the refusals of reads that wabt cannot see,
// keyed by the offset just after the rewritten item's heap type.
struct ElementReads {
  std::string bytes;
  std::map<std::size_t, std::string> refusals;
};
// Nothing when the module has no such expression, or has one where this pass cannot read it.
std::optional<ElementReads> rewrite_element_global_reads(std::string_view module);

// Step 3e: a core module validated by wabt with the enabled features; a component checked
// structurally here, its nested core modules by wabt.
WasmResult<void> validate_core_module(std::string_view bytes);
WasmResult<void> validate_component(std::string_view bytes);

}  // namespace vexo::extension::wasm
