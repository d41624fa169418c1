/*
 * Decodes the primitives of the binary format (LEB128 integers, length-prefixed names, bounded
 * windows) and, on top of them, section headers and the sorts and descriptions used by component
 * imports and exports. A Reader is a view plus a position: a successful read moves the position,
 * and sub_reader cuts out a window that keeps absolute offsets while the parent steps past it.
 * Failures travel as unexpected values that the functions here hand on unchanged, so the first
 * fault found is the one reported. A failed read may leave the position inside an item, so callers
 * stop instead of trying again.
 */
#include "wasm_reader.hpp"

#include <fmt/format.h>

namespace vexo::extension::wasm {

std::string WasmError::text() const {
  return fmt::format("{} (at offset 0x{:x})", message, offset);
}

WasmResult<std::uint8_t> Reader::byte() {
  if (at_end()) return std::unexpected(error("unexpected end"));
  return static_cast<std::uint8_t>(bytes_[position_++]);
}

WasmResult<std::uint64_t> Reader::leb(unsigned bits) {
  const std::size_t start = offset();
  // Rounds up to whole 7-bit groups, so 32 bits allow 5 bytes and 64 bits allow 10. Padded forms
  // such as 0x80 0x00 for zero are accepted within that length.
  const unsigned max_bytes = (bits + 6) / 7;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    const unsigned shift = 7 * i;
    const std::uint64_t low = *b & 0x7fU;
    // The last permitted byte has fewer than 7 usable bits. For 32 bits, i is 4, shift is 28 and 4
    // bits remain, so 0x0f passes and 0x10 is refused; otherwise u32 would drop the excess when it
    // narrows the value.
    if (i + 1 == max_bytes && bits - shift < 7 && (low >> (bits - shift)) != 0) {
      return std::unexpected(WasmError{"integer too large", start});
    }
    value |= low << shift;
    if ((*b & 0x80U) == 0) return value;
  }
  // Reached when the last permitted byte still has its continuation bit set.
  return std::unexpected(WasmError{"integer representation too long", start});
}

WasmResult<std::uint32_t> Reader::u32() {
  auto v = leb(32);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

WasmResult<std::uint64_t> Reader::u64() {
  return leb(64);
}

WasmResult<std::int64_t> Reader::s33() {
  const std::size_t start = offset();
  std::int64_t value = 0;
  unsigned shift = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    value |= static_cast<std::int64_t>(*b & 0x7fU) << shift;
    shift += 7;
    if ((*b & 0x80U) == 0) {
      // Bit 0x40 of the final byte is the sign. A single 0x7f gives value 0x7f and shift 7, and
      // OR-ing in -128 makes it -1; a single 0x05 stays 5.
      if (shift < 64 && (*b & 0x40U) != 0) value |= -(static_cast<std::int64_t>(1) << shift);
      return value;
    }
  }
  return std::unexpected(WasmError{"integer representation too long", start});
}

WasmResult<std::uint32_t> Reader::count() {
  const std::size_t start = offset();
  auto n = u32();
  // With 10 bytes left, a count of 10 passes and 11 is refused. The error points at the count
  // itself, not at the bytes after it.
  if (n && *n > remaining())
    return std::unexpected(WasmError{"count exceeds the remaining bytes", start});
  return n;
}

WasmResult<std::string_view> Reader::name() {
  auto length = u32();
  if (!length) return std::unexpected(length.error());
  if (*length > remaining()) return std::unexpected(error("unexpected end"));
  // The result is a view into the reader's bytes, so it is valid only as long as they are.
  auto text = bytes_.substr(position_, *length);
  position_ += *length;
  return text;
}

WasmResult<Reader> Reader::sub_reader(std::size_t length) {
  if (length > remaining()) return std::unexpected(error("unexpected end"));
  // offset() has to be taken before position_ moves, or the window would report offsets shifted by
  // its own length.
  Reader sub(bytes_.substr(position_, length), offset());
  position_ += length;
  return sub;
}

WasmResult<void> Reader::skip(std::size_t length) {
  if (length > remaining()) return std::unexpected(error("unexpected end"));
  position_ += length;
  return {};
}

WasmResult<void> Reader::expect_end() const {
  if (!at_end()) return std::unexpected(error(std::string(kSectionSizeMismatch)));
  return {};
}

WasmResult<std::optional<Section>> next_section(Reader& reader) {
  // An empty optional inside a successful result means the binary ended exactly between two
  // sections; callers must test it apart from the error case.
  if (reader.at_end()) return std::optional<Section>();
  auto id = reader.byte();
  if (!id) return std::unexpected(id.error());
  const std::size_t size_at = reader.offset();
  auto size = reader.u32();
  if (!size) return std::unexpected(size.error());
  // Tested ahead of sub_reader so that the error names the section and points at its size field
  // rather than at the content.
  if (*size > reader.remaining()) {
    return std::unexpected(WasmError{"section too large", size_at});
  }
  auto content = reader.sub_reader(*size);
  if (!content) return std::unexpected(content.error());
  return std::optional<Section>(Section{*id, *content});
}

WasmResult<std::string_view> component_extern_name(Reader& reader) {
  auto form = reader.byte();
  if (!form) return std::unexpected(form.error());
  if (*form != 0x00 && *form != 0x01) {
    // The form byte is already consumed, hence the step back by one.
    return std::unexpected(WasmError{"invalid extern name", reader.offset() - 1});
  }
  return reader.name();
}

WasmResult<ComponentSort> component_sort(Reader& reader) {
  const std::size_t at = reader.offset();
  auto sort = reader.byte();
  if (!sort) return std::unexpected(sort.error());
  switch (*sort) {
    case 0x00: {
      auto core = reader.byte();
      if (!core) return std::unexpected(core.error());
      if (*core == 0x10) return ComponentSort::CoreType;
      if (*core == 0x11) return ComponentSort::CoreModule;
      if (*core <= 0x03 || *core == 0x12) return ComponentSort::OtherCore;
      return std::unexpected(WasmError{"invalid core sort", at + 1});
    }
    case 0x01:
      return ComponentSort::Function;
    case 0x02:
      return ComponentSort::Value;
    case 0x03:
      return ComponentSort::Type;
    case 0x04:
      return ComponentSort::Component;
    case 0x05:
      return ComponentSort::Instance;
    default:
      return std::unexpected(WasmError{"invalid sort", at});
  }
}

WasmResult<ExternDescription> extern_description(Reader& reader) {
  const std::size_t at = reader.offset();
  auto kind = reader.byte();
  if (!kind) return std::unexpected(kind.error());
  ExternDescription out;
  // Reads the index and completes the result. out.sort must be set before the call, because a copy
  // of out is returned; named_at is taken first so that a later range error points at the index.
  const auto named = [&](ComponentSort space) -> WasmResult<ExternDescription> {
    out.named_space = space;
    out.named_at = reader.offset();
    auto index = reader.u32();
    if (!index) return std::unexpected(index.error());
    out.named_index = *index;
    return out;
  };
  switch (*kind) {
    case 0x00: {
      auto core = reader.byte();
      if (!core) return std::unexpected(core.error());
      if (*core != 0x11) return std::unexpected(WasmError{"invalid extern kind", at + 1});
      out.sort = ComponentSort::CoreModule;
      return named(ComponentSort::CoreType);
    }
    case 0x01:
    case 0x04:
    case 0x05:
      out.sort = *kind == 0x01   ? ComponentSort::Function
                 : *kind == 0x04 ? ComponentSort::Component
                                 : ComponentSort::Instance;
      return named(ComponentSort::Type);
    case 0x02:
    case 0x03: {
      out.sort = *kind == 0x02 ? ComponentSort::Value : ComponentSort::Type;
      const std::size_t bound_at = reader.offset();
      auto bound = reader.byte();
      if (!bound) return std::unexpected(bound.error());
      // Equal to an earlier value or type.
      if (*bound == 0x00) return named(out.sort);
      if (*bound != 0x01) return std::unexpected(WasmError{"invalid bound", bound_at});
      // A type bound 0x01 is a fresh resource type; a value bound 0x01 carries its value type,
      // a primitive type (negative) or a type index.
      if (out.sort == ComponentSort::Type) return out;
      // named_space keeps its default, Type, on this path. A primitive type leaves named_index
      // empty, which tells check_description that there is nothing to look up.
      out.named_at = reader.offset();
      auto type = reader.s33();
      if (!type) return std::unexpected(type.error());
      if (*type >= 0) {
        // Five LEB128 bytes hold 35 bits, so a non-negative value can exceed 32 bits and has to be
        // tested before it is narrowed.
        if (*type > 0xffffffffLL)
          return std::unexpected(WasmError{"integer too large", out.named_at});
        out.named_index = static_cast<std::uint32_t>(*type);
      }
      return out;
    }
    default:
      return std::unexpected(WasmError{"invalid extern kind", at});
  }
}

}  // namespace vexo::extension::wasm
