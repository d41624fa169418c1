// Element expressions that read a global. Their form is a constant expression, and `global.get`
// of an immutable global of a reference type is one, but wabt 1.0.32's reader takes only
// `ref.null` and `ref.func` there. An element expression that is exactly `global.get i` is handed
// to wabt as `ref.null` of the global's own reference type, written in the same number of bytes
// (the heap type's LEB128 padded to the index's length), so that wabt checks its type against the
// segment's and every offset stays that of the artifact. What wabt then cannot see (the index,
// the global's mutability and type) is checked here and reported when wabt reaches the item.

#include <fmt/format.h>

#include "wasm_reader.hpp"

namespace vexo::extension::wasm {
namespace {

constexpr std::uint8_t kEnd = 0x0b;
constexpr std::uint8_t kGlobalGet = 0x23;
constexpr std::uint8_t kRefNull = 0xd0;
constexpr std::uint8_t kFuncRef = 0x70;
constexpr std::uint8_t kExternRef = 0x6f;

struct Global {
  std::uint8_t type = 0;
  bool mutable_ = false;
};

std::string_view type_name(std::uint8_t type) {
  switch (type) {
    case 0x7f:
      return "i32";
    case 0x7e:
      return "i64";
    case 0x7d:
      return "f32";
    case 0x7c:
      return "f64";
    case 0x7b:
      return "v128";
    case kFuncRef:
      return "funcref";
    default:
      return "externref";
  }
}

// The value types wabt reads without the typed-reference forms; anything else ends the pass.
std::optional<std::uint8_t> value_type(Reader& r) {
  auto type = r.byte();
  if (!type || (*type < 0x7b && *type != kFuncRef && *type != kExternRef)) return std::nullopt;
  return *type;
}

// One LEB128 number of any width up to 64 bits, not interpreted; its length in bytes.
std::optional<std::size_t> skip_leb(Reader& r) {
  for (std::size_t length = 1; length <= 10; ++length) {
    auto b = r.byte();
    if (!b) return std::nullopt;
    if ((*b & 0x80U) == 0) return length;
  }
  return std::nullopt;
}

bool skip_limits(Reader& r) {
  auto flags = r.byte();
  if (!flags || (*flags & ~0x07U) != 0) return false;
  for (int bound = 0; bound < ((*flags & 0x01U) != 0 ? 2 : 1); ++bound) {
    if (!skip_leb(r)) return false;
  }
  return true;
}

// A constant expression up to and including its `end`.
bool skip_constant(Reader& r) {
  for (;;) {
    auto op = r.byte();
    if (!op) return false;
    switch (*op) {
      case kEnd:
        return true;
      case 0x41:  // i32.const, i64.const, global.get, ref.null, ref.func
      case 0x42:
      case kGlobalGet:
      case kRefNull:
      case 0xd2:
        if (!skip_leb(r)) return false;
        break;
      case 0x43:
        if (!r.skip(4)) return false;
        break;
      case 0x44:
        if (!r.skip(8)) return false;
        break;
      case 0x6a:  // the extended constant arithmetic
      case 0x6b:
      case 0x6c:
      case 0x7c:
      case 0x7d:
      case 0x7e:
        break;
      case 0xfd: {  // v128.const
        auto sub = r.u32();
        if (!sub || *sub != 12 || !r.skip(16)) return false;
        break;
      }
      default:
        return false;
    }
  }
}

bool read_imports(Reader& r, std::vector<Global>& globals) {
  auto n = r.count();
  if (!n) return false;
  for (std::uint32_t i = 0; i < *n; ++i) {
    if (!r.name() || !r.name()) return false;
    auto kind = r.byte();
    if (!kind) return false;
    bool ok = false;
    switch (*kind) {
      case 0x00:  // function: a type index
        ok = skip_leb(r).has_value();
        break;
      case 0x01:  // table
        ok = value_type(r) && skip_limits(r);
        break;
      case 0x02:  // memory
        ok = skip_limits(r);
        break;
      case 0x03: {  // global
        auto type = value_type(r);
        auto mutability = r.byte();
        ok = type && mutability;
        if (ok) globals.push_back({*type, *mutability != 0});
        break;
      }
      case 0x04:  // tag
        ok = r.byte().has_value() && skip_leb(r).has_value();
        break;
      default:
        return false;
    }
    if (!ok) return false;
  }
  return true;
}

bool read_globals(Reader& r, std::vector<Global>& globals) {
  auto n = r.count();
  if (!n) return false;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto type = value_type(r);
    auto mutability = r.byte();
    if (!type || !mutability || !skip_constant(r)) return false;
    globals.push_back({*type, *mutability != 0});
  }
  return true;
}

class ElementPass {
 public:
  ElementPass(std::string_view module, const std::vector<Global>& globals)
      : module_(module), globals_(globals) {}

  // False when the section holds something this pass does not read.
  bool read(Reader& r) {
    auto n = r.count();
    if (!n) return false;
    for (std::uint32_t i = 0; i < *n; ++i) {
      if (!segment(r)) return false;
    }
    return true;
  }

  std::optional<ElementReads> result() && {
    if (!patched_) return std::nullopt;
    return ElementReads{std::move(*patched_), std::move(refusals_)};
  }

 private:
  bool segment(Reader& r) {
    auto flags = r.u32();
    if (!flags || *flags > 7) return false;
    const bool active = (*flags & 0x01U) == 0;
    const bool expressions = (*flags & 0x04U) != 0;
    if (active && (*flags & 0x02U) != 0 && !skip_leb(r)) return false;
    if (active && !skip_constant(r)) return false;
    std::uint8_t element_type = kFuncRef;
    if ((*flags & 0x03U) != 0) {
      if (expressions) {
        auto type = value_type(r);
        if (!type) return false;
        element_type = *type;
      } else if (!r.byte()) {
        return false;
      }
    }
    auto items = r.count();
    if (!items) return false;
    for (std::uint32_t i = 0; i < *items; ++i) {
      if (!(expressions ? item(r, element_type) : skip_leb(r).has_value())) return false;
    }
    return true;
  }

  bool item(Reader& r, std::uint8_t element_type) {
    const std::string_view rest = r.rest();
    if (rest.empty() || static_cast<std::uint8_t>(rest[0]) != kGlobalGet) return skip_constant(r);
    const std::size_t at = r.offset();
    (void)r.byte();
    Reader index_reader = r;
    auto index = index_reader.u32();
    auto length = skip_leb(r);
    auto end = r.byte();
    if (!index || !length || !end || *end != kEnd) return false;
    std::optional<std::string> refusal;
    std::uint8_t heap = kFuncRef;
    if (*index >= globals_.size()) {
      refusal = fmt::format("global variable out of range: {} (max {})", *index, globals_.size());
    } else if (globals_[*index].mutable_) {
      refusal = "initializer expression cannot reference a mutable global";
    } else if (const auto type = globals_[*index].type; type != kFuncRef && type != kExternRef) {
      refusal = fmt::format("type mismatch in elem expression, expected [{}] but got [{}]",
                            type_name(element_type), type_name(type));
    } else {
      heap = type;
    }
    rewrite(at, *length, heap);
    if (refusal) refusals_.emplace(at + 1 + *length, std::move(*refusal));
    return true;
  }

  // `ref.null heap`, the heap type's signed LEB128 padded to `length` bytes.
  void rewrite(std::size_t at, std::size_t length, std::uint8_t heap) {
    if (!patched_) patched_ = std::string(module_);
    std::string& bytes = *patched_;
    bytes[at] = static_cast<char>(kRefNull);
    const std::uint8_t low = heap & 0x7fU;
    for (std::size_t i = 0; i < length; ++i) {
      const bool last = i + 1 == length;
      const std::uint8_t b = i == 0 ? low : 0x7fU;
      bytes[at + 1 + i] = static_cast<char>(last ? b : (b | 0x80U));
    }
  }

  std::string_view module_;
  const std::vector<Global>& globals_;
  std::optional<std::string> patched_;
  std::map<std::size_t, std::string> refusals_;
};

}  // namespace

std::optional<ElementReads> rewrite_element_global_reads(std::string_view module) {
  std::vector<Global> globals;
  Reader reader(module.substr(kHeaderBytes), kHeaderBytes);
  for (;;) {
    auto section = next_section(reader);
    if (!section || !*section) return std::nullopt;
    Reader& content = (*section)->content;
    switch ((*section)->id) {
      case 2:
        if (!read_imports(content, globals)) return std::nullopt;
        break;
      case 6:
        if (!read_globals(content, globals)) return std::nullopt;
        break;
      case 9: {
        ElementPass pass(module, globals);
        if (!pass.read(content)) return std::nullopt;
        return std::move(pass).result();
      }
      default:
        break;
    }
  }
}

}  // namespace vexo::extension::wasm
