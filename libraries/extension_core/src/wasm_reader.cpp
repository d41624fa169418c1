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
  const unsigned max_bytes = (bits + 6) / 7;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    const unsigned shift = 7 * i;
    const std::uint64_t low = *b & 0x7fU;
    if (i + 1 == max_bytes && bits - shift < 7 && (low >> (bits - shift)) != 0) {
      return std::unexpected(WasmError{"integer too large", start});
    }
    value |= low << shift;
    if ((*b & 0x80U) == 0) return value;
  }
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
      if (shift < 64 && (*b & 0x40U) != 0) value |= -(static_cast<std::int64_t>(1) << shift);
      return value;
    }
  }
  return std::unexpected(WasmError{"integer representation too long", start});
}

WasmResult<std::uint32_t> Reader::count() {
  const std::size_t start = offset();
  auto n = u32();
  if (n && *n > remaining())
    return std::unexpected(WasmError{"count exceeds the remaining bytes", start});
  return n;
}

WasmResult<std::string_view> Reader::name() {
  auto length = u32();
  if (!length) return std::unexpected(length.error());
  if (*length > remaining()) return std::unexpected(error("unexpected end"));
  auto text = bytes_.substr(position_, *length);
  position_ += *length;
  return text;
}

WasmResult<Reader> Reader::sub_reader(std::size_t length) {
  if (length > remaining()) return std::unexpected(error("unexpected end"));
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
  if (reader.at_end()) return std::optional<Section>();
  auto id = reader.byte();
  if (!id) return std::unexpected(id.error());
  const std::size_t size_at = reader.offset();
  auto size = reader.u32();
  if (!size) return std::unexpected(size.error());
  if (*size > reader.remaining()) {
    return std::unexpected(WasmError{"section too large", size_at});
  }
  auto content = reader.sub_reader(*size);
  if (!content) return std::unexpected(content.error());
  return std::optional<Section>(Section{*id, *content});
}

}  // namespace vexo::extension::wasm
