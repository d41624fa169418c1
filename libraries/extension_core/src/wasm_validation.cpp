// Step 3e of bundle checking. Core modules go to wabt's reader and validator; components, which
// wabt does not read, are checked structurally here (section framing, known section ids, the
// header of every nested module and component) and their nested core modules go to wabt.

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/ir.h>
#include <wabt/validator.h>

#include "wasm_reader.hpp"

namespace vexo::extension::wasm {
namespace {

constexpr int kMaxComponentDepth = 100;

wabt::Features enabled_features() {
  wabt::Features features;
  features.enable_mutable_globals();
  features.enable_sat_float_to_int();
  features.enable_sign_extension();
  features.enable_simd();
  features.enable_relaxed_simd();
  features.enable_threads();
  features.enable_multi_value();
  features.enable_tail_call();
  features.enable_bulk_memory();
  features.enable_reference_types();
  features.enable_memory64();
  features.enable_multi_memory();
  features.enable_extended_const();
  return features;
}

WasmError first_error(const wabt::Errors& errors, std::size_t base) {
  if (errors.empty()) return {"invalid module", base};
  return {errors.front().message, base + errors.front().loc.offset};
}

// The vector sections of a core module declare their element count first; a count beyond the
// section's bytes is refused before wabt sizes anything from it.
WasmResult<void> check_core_counts(std::string_view bytes, std::size_t base) {
  Reader reader(bytes.substr(kHeaderBytes), base + kHeaderBytes);
  for (;;) {
    auto section = next_section(reader);
    if (!section) return std::unexpected(section.error());
    if (!*section) return {};
    const std::uint8_t id = (*section)->id;
    if (id >= 1 && id <= 11 && id != 8) {
      if (auto n = (*section)->content.count(); !n) return std::unexpected(n.error());
    }
  }
}

WasmResult<void> validate_core_at(std::string_view bytes, std::size_t base) {
  if (bytes.size() < kHeaderBytes || bytes.substr(0, kHeaderBytes) != kHeaderCoreModule) {
    return std::unexpected(WasmError{"bad magic or version", base});
  }
  if (auto counts = check_core_counts(bytes, base); !counts) return counts;
  const wabt::Features features = enabled_features();
  wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  wabt::Errors errors;
  wabt::Module module;
  if (wabt::Failed(
          wabt::ReadBinaryIr("artifact", bytes.data(), bytes.size(), options, &errors, &module))) {
    return std::unexpected(first_error(errors, base));
  }
  if (wabt::Failed(wabt::ValidateModule(&module, &errors, wabt::ValidateOptions(features)))) {
    return std::unexpected(first_error(errors, base));
  }
  return {};
}

WasmResult<void> validate_component_at(Reader reader, int depth) {
  if (depth > kMaxComponentDepth) return std::unexpected(reader.error("nesting too deep"));
  const std::size_t header_at = reader.offset();
  auto header = reader.sub_reader(kHeaderBytes);
  if (!header) return std::unexpected(header.error());
  for (std::size_t i = 0; i < kHeaderBytes; ++i) {
    if (header->byte().value_or(0xff) != static_cast<std::uint8_t>(kHeaderComponent[i])) {
      return std::unexpected(WasmError{"bad magic or version", header_at});
    }
  }
  for (;;) {
    const std::size_t section_at = reader.offset();
    auto section = next_section(reader);
    if (!section) return std::unexpected(section.error());
    if (!*section) return {};
    Reader& content = (*section)->content;
    switch ((*section)->id) {
      case 0:
        if (auto n = content.name(); !n) return std::unexpected(n.error());
        break;
      case 1:
        if (auto s = validate_core_at(content.rest(), content.offset()); !s) return s;
        break;
      case 4:
        if (auto s = validate_component_at(content, depth + 1); !s) return s;
        break;
      case 2:
      case 3:
      case 5:
      case 6:
      case 7:
      case 8:
      case 10:
      case 11:
        if (auto n = content.count(); !n) return std::unexpected(n.error());
        break;
      case 9:
        break;
      default:
        return std::unexpected(WasmError{"unknown component section id", section_at});
    }
  }
}

}  // namespace

WasmResult<void> validate_core_module(std::string_view bytes) {
  return validate_core_at(bytes, 0);
}

WasmResult<void> validate_component(std::string_view bytes) {
  return validate_component_at(Reader(bytes, 0), 0);
}

}  // namespace vexo::extension::wasm
