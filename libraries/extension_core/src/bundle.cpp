/*
 * Decides whether a manifest and a set of artifact bytes belong together, and whether each WASM
 * artifact offers the guest interface that its exports need. PackageBundle::create validates the
 * manifest, matches the artifacts, compares digests and then sends WASM bytes through header,
 * structure and interface checks; the first failure ends the work. For a core module,
 * CoreModulePass walks the sections once, collects types, functions and memories, and strikes off
 * each requirement that an export meets, after which the imports are judged against the execution
 * classes. The interface check of a component looks at its top-level imports and exports.
 */
#include "vexo/extension/bundle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "wasm_reader.hpp"

namespace vexo::extension {
namespace {

using wasm::Reader;
using wasm::WasmError;
using wasm::WasmResult;

// The code of i32 in the WebAssembly binary format.
constexpr std::uint8_t kI32 = 0x7f;
constexpr std::string_view kEffectModule = "vexo:effect";
constexpr std::string_view kEffectField = "request_v1";
constexpr std::string_view kSeedModule = "vexo:context";
constexpr std::string_view kSeedField = "seed_v1";
// Parameter counts of the two imports, all i32, each returning one i32.
constexpr std::size_t kEffectArity = 5;
constexpr std::size_t kSeedArity = 2;

std::unexpected<ExtensionError> invalid(std::string message) {
  return extension_error(ExtensionErrorCode::ArtifactInvalid, std::move(message));
}

// A value type as far as the guest checks need it: number types by their code, every
// reference type as one code that no requirement asks for.
struct FunctionType {
  std::vector<std::uint8_t> params;
  std::vector<std::uint8_t> results;

  // Compares whole vectors, so both number and type of values must match. With arity 2 the
  // parameters must be exactly {0x7f, 0x7f} and the results exactly {0x7f}; an i64 parameter or a
  // second result fails.
  bool is_i32_to_i32(std::size_t arity) const {
    return params == std::vector<std::uint8_t>(arity, kI32) && results == std::vector{kI32};
  }
};

struct Import {
  std::string module;
  std::string field;
  // An index into CoreModuleFacts::types, stored as read; its range is checked where it is used.
  std::uint32_t type = 0;
};

struct Memory {
  bool memory64 = false;
  bool shared = false;
};

enum class RequirementKind : std::uint8_t { Memory, Allocator, Entrypoint };

struct CoreModuleFacts {
  std::vector<FunctionType> types;
  // The type index of each function in the module's function index space: imported functions
  // first, then the module's own. With one import and two own functions, index 1 is the first own
  // function.
  std::vector<std::uint32_t> functions;
  std::vector<Memory> memories;
  std::vector<Import> imports;
};

WasmResult<std::uint8_t> value_type(Reader& r) {
  auto code = r.byte();
  if (!code) return code;
  // The long reference forms are followed by a heap type, which must be consumed even though its
  // value is dropped, or the next read would start in the middle of this type.
  if (*code == 0x63 || *code == 0x64) {
    if (auto heap = r.s33(); !heap) return std::unexpected(heap.error());
    return 0x63;
  }
  if (*code >= 0x7b) return code;
  // The one-byte reference shorthands become the same code as the long forms, which never equals
  // kI32.
  if (*code >= 0x69 && *code <= 0x74) return 0x63;
  // The offending byte has already been read, so its position is one before the current offset.
  return std::unexpected(WasmError{"invalid value type", r.offset() - 1});
}

WasmResult<std::vector<std::uint8_t>> value_types(Reader& r) {
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  std::vector<std::uint8_t> out;
  out.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto t = value_type(r);
    if (!t) return std::unexpected(t.error());
    out.push_back(*t);
  }
  return out;
}

// One recursion group that must be a single final function type without supertypes.
WasmResult<FunctionType> function_type(Reader& r) {
  const std::size_t group_at = r.offset();
  // Prepared up front so that every gc refusal points at the start of the group, however many
  // prefix bytes have been read by then.
  const auto gc = std::unexpected(WasmError{"gc proposal not supported", group_at});
  auto form = r.byte();
  if (!form) return std::unexpected(form.error());
  // 0x4e opens an explicit recursion group. A group of one is equivalent to a bare type, so 0x4e
  // 0x01 0x60 goes on exactly like 0x60, while any other group size is refused.
  if (*form == 0x4e) {
    auto n = r.u32();
    if (!n) return std::unexpected(n.error());
    if (*n != 1) return gc;
    form = r.byte();
    if (!form) return std::unexpected(form.error());
  }
  if (*form == 0x50) return gc;
  // 0x4f is a final subtype with a list of supertypes. An empty list adds nothing to a plain
  // function type, so it is accepted; 0x50, the non-final form, is refused above.
  if (*form == 0x4f) {
    auto supers = r.u32();
    if (!supers) return std::unexpected(supers.error());
    if (*supers != 0) return gc;
    form = r.byte();
    if (!form) return std::unexpected(form.error());
  }
  if (*form == 0x5d) {
    return std::unexpected(WasmError{"stack switching proposal not supported", group_at});
  }
  if (*form != 0x60) return gc;
  FunctionType type;
  auto params = value_types(r);
  if (!params) return std::unexpected(params.error());
  auto results = value_types(r);
  if (!results) return std::unexpected(results.error());
  return FunctionType{std::move(*params), std::move(*results)};
}

// Runs `item` once per element of the section's vector, then insists the section is used up.
template <class Item>
WasmResult<void> for_each_item(Reader& r, Item item) {
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  for (std::uint32_t i = 0; i < *n; ++i) {
    if (auto s = item(); !s) return s;
  }
  return r.expect_end();
}

// Keeps the two flags that the memory requirement asks about. The page counts are read just to
// move past them.
WasmResult<void> read_limits(Reader& r, Memory& memory) {
  auto flags = r.byte();
  if (!flags) return std::unexpected(flags.error());
  memory.shared = (*flags & 0x02) != 0;
  memory.memory64 = (*flags & 0x04) != 0;
  // The low flag bit says that a maximum follows the minimum, so flags 0x01 read two bounds and
  // flags 0x00 one. The memory64 flag must be decoded first because it sets the width of both.
  for (int bound = 0; bound < ((*flags & 0x01) != 0 ? 2 : 1); ++bound) {
    const bool ok = memory.memory64 ? r.u64().has_value() : r.u32().has_value();
    if (!ok) return std::unexpected(r.error("invalid memory limits"));
  }
  return {};
}

class CoreModulePass {
 public:
  // Holds the id by reference, so the caller's string must outlive the pass; requirements are
  // owned, since the walk erases from them.
  CoreModulePass(const std::string& id, std::map<std::string, RequirementKind> requirements)
      : id_(id), open_(std::move(requirements)) {}

  ExtensionStatus run(std::string_view bytes) {
    // substr throws when the bytes are shorter than the header, so check_header must have passed
    // first. The second argument is the offset at which the reader starts, which keeps reported
    // positions relative to the whole artifact.
    Reader reader(bytes.substr(wasm::kHeaderBytes), wasm::kHeaderBytes);
    for (;;) {
      auto section = wasm::next_section(reader);
      if (!section) return fail("cannot be inspected", section.error());
      // An empty section means that the input has ended.
      if (!*section) return {};
      if (auto s = visit((*section)->id, (*section)->content); !s) return s;
    }
  }

  const CoreModuleFacts& facts() const { return facts_; }
  const std::map<std::string, RequirementKind>& open() const { return open_; }

 private:
  std::unexpected<ExtensionError> fail(std::string_view what, const WasmError& error) const {
    return invalid(fmt::format("package WASM artifact `{}` {}: {}", id_, what, error.text()));
  }

  // Relies on the section order of the format: types, imports, functions and memories all come
  // before exports, so facts_ is complete when the export section is matched against it.
  ExtensionStatus visit(std::uint8_t id, Reader& r) {
    switch (id) {
      case 1:
        return checked("has an invalid function type", for_each_item(r, [&]() -> WasmResult<void> {
                         auto t = function_type(r);
                         if (!t) return std::unexpected(t.error());
                         facts_.types.push_back(std::move(*t));
                         return {};
                       }));
      case 2:
        return imports(r);
      case 3:
        return checked("has an invalid function", for_each_item(r, [&]() -> WasmResult<void> {
                         auto t = r.u32();
                         if (!t) return std::unexpected(t.error());
                         facts_.functions.push_back(*t);
                         return {};
                       }));
      case 5:
        return checked("has an invalid memory", for_each_item(r, [&]() -> WasmResult<void> {
                         Memory memory;
                         if (auto s = read_limits(r, memory); !s) return s;
                         facts_.memories.push_back(memory);
                         return {};
                       }));
      case 7:
        return checked("has an invalid export", for_each_item(r, [&] { return export_item(r); }));
      // Sections such as code, data or custom ones have no bearing on the guest interface and are
      // passed over unread.
      default:
        return {};
    }
  }

  ExtensionStatus checked(std::string_view what, WasmResult<void> result) const {
    if (!result) return fail(what, result.error());
    return {};
  }

  ExtensionStatus imports(Reader& r) {
    // Kept apart from the reader's errors because a non-function import is a well-formed item that
    // is refused, with a message of its own and no offset.
    std::optional<ExtensionError> refusal;
    auto read = for_each_item(r, [&]() -> WasmResult<void> {
      // After a refusal the remaining items are not read, since the refused item's description is
      // still unread and the reader is no longer at an item boundary.
      if (refusal) return {};
      auto module = r.name();
      if (!module) return std::unexpected(module.error());
      auto field = r.name();
      if (!field) return std::unexpected(field.error());
      auto kind = r.byte();
      if (!kind) return std::unexpected(kind.error());
      if (*kind != 0x00) {
        refusal = ExtensionError{
            ExtensionErrorCode::ArtifactInvalid,
            fmt::format("package WASM artifact `{}` imports unsupported non-function `{}::{}`", id_,
                        *module, *field),
            {}};
        return {};
      }
      auto type = r.u32();
      if (!type) return std::unexpected(type.error());
      facts_.imports.push_back({std::string(*module), std::string(*field), *type});
      // Imported functions take the first function indices. Without this entry, every later index
      // would point at the wrong function's type.
      facts_.functions.push_back(*type);
      return {};
    });
    // Must come before the read result is looked at: the bytes left unread after a refusal could
    // make that result a failure and hide the real reason.
    if (refusal) return std::unexpected(*refusal);
    return checked("has an invalid import", std::move(read));
  }

  WasmResult<void> export_item(Reader& r) {
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    auto kind = r.byte();
    if (!kind) return std::unexpected(kind.error());
    auto index = r.u32();
    if (!index) return std::unexpected(index.error());
    auto open = open_.find(std::string(*name));
    // An export with a required name but the wrong kind or type leaves the requirement open, so it
    // is later reported as missing together with the signature it should have had.
    if (open != open_.end() && satisfies(open->second, *kind, *index)) open_.erase(open);
    return {};
  }

  bool satisfies(RequirementKind requirement, std::uint8_t kind, std::uint32_t index) const {
    if (requirement == RequirementKind::Memory) {
      // The memories list holds just the module's own memories, yet its indices match the
      // module's, because an imported memory has already ended the pass with a refusal.
      return kind == 0x02 && index < facts_.memories.size() && !facts_.memories[index].memory64 &&
             !facts_.memories[index].shared;
    }
    if (kind != 0x00 || index >= facts_.functions.size()) return false;
    // Two lookups lead to the signature: function index to type index, then type index to type.
    // Both are range checked, as the reader does not compare indices with the tables.
    const std::uint32_t type = facts_.functions[index];
    const std::size_t arity = requirement == RequirementKind::Allocator ? 2 : 3;
    return type < facts_.types.size() && facts_.types[type].is_i32_to_i32(arity);
  }

  const std::string& id_;
  std::map<std::string, RequirementKind> open_;
  CoreModuleFacts facts_;
};

std::string missing_text(const std::string& name, RequirementKind kind) {
  switch (kind) {
    case RequirementKind::Memory:
      return fmt::format("`{}` non-shared memory32", name);
    case RequirementKind::Allocator:
      return fmt::format("`{}` function `(i32, i32) -> i32`", name);
    case RequirementKind::Entrypoint:
      // Leaves the switch for the shared return below, so that the function returns a text on
      // every path.
      break;
  }
  return fmt::format("`{}` function `(i32, i32, i32) -> i32`", name);
}

// The pointers refer into manifest.exports and stay valid only while the manifest is neither
// changed nor moved.
std::vector<const ExportSpec*> exports_of(const PackageManifest& manifest, const std::string& id) {
  std::vector<const ExportSpec*> out;
  for (const auto& e : manifest.exports) {
    if (e.artifact == id) out.push_back(&e);
  }
  return out;
}

// The core-module section pass: the requirement table and the export pass.
ExtensionResult<CoreModulePass> validate_wasm_guest_exports(
    const std::string& id, std::string_view bytes, const std::vector<const ExportSpec*>& exports) {
  std::map<std::string, RequirementKind> requirements = {
      {"memory", RequirementKind::Memory}, {"vexo_alloc", RequirementKind::Allocator}};
  // emplace keeps an existing entry, so several exports that share an entrypoint add a single
  // requirement.
  for (const auto* e : exports) requirements.emplace(e->entrypoint, RequirementKind::Entrypoint);
  CoreModulePass pass(id, std::move(requirements));
  if (auto s = pass.run(bytes); !s) return std::unexpected(s.error());
  return pass;
}

// Execution classes and the two imports a core module may have.
ExtensionStatus validate_wasm_guest_imports(const std::string& id, const CoreModuleFacts& facts,
                                            const std::vector<const ExportSpec*>& exports) {
  // For an artifact without exports, any is false and all is true: neither mixing rule applies,
  // and the loop below refuses whatever it imports.
  const auto any = [&](ExecutionClass c) {
    return std::ranges::any_of(exports, [&](const ExportSpec* e) { return e->execution == c; });
  };
  const auto all = [&](ExecutionClass c) {
    return std::ranges::all_of(exports, [&](const ExportSpec* e) { return e->execution == c; });
  };
  const bool seeded = any(ExecutionClass::Seeded);
  const bool effectful = any(ExecutionClass::Effectful);
  // Together with the next check this leaves at most one of seeded and effectful true, which the
  // import loop relies on.
  if (seeded && !all(ExecutionClass::Seeded)) {
    return extension_error(
        ExtensionErrorCode::ManifestInvalid,
        fmt::format("package WASM artifact `{}` mixes seeded and non-seeded exports; split them "
                    "into isolated artifacts",
                    id));
  }
  if (effectful && !all(ExecutionClass::Effectful)) {
    return extension_error(
        ExtensionErrorCode::ManifestInvalid,
        fmt::format("package WASM artifact `{}` mixes effectful and synchronous exports; split "
                    "them into isolated artifacts",
                    id));
  }
  bool has_effect = false;
  bool has_seed = false;
  for (const auto& import : facts.imports) {
    const bool is_effect = import.module == kEffectModule && import.field == kEffectField;
    const bool is_seed = import.module == kSeedModule && import.field == kSeedField;
    // An import passes only if it is the bridge of the artifact's own class. In an effectful
    // artifact, a seed import has is_seed true but seeded false and is denied, as is any other
    // name.
    if (!(is_effect && effectful) && !(is_seed && seeded)) {
      return extension_error(
          ExtensionErrorCode::CapabilityDenied,
          fmt::format("package WASM artifact `{}` cannot import `{}::{}` for its declared "
                      "execution classes",
                      id, import.module, import.field));
    }
    // At this point the import is one of the two bridges, so "not effect" means seed. The
    // reference lets the same lines test and set the right flag.
    bool& seen = is_effect ? has_effect : has_seed;
    if (seen) {
      return invalid(fmt::format("package WASM artifact `{}` imports the {} more than once", id,
                                 is_effect ? "effect bridge" : "seed context"));
    }
    seen = true;
    // The type index comes straight from the module, so the range test must stand before the
    // lookup.
    if (import.type >= facts.types.size() ||
        !facts.types[import.type].is_i32_to_i32(is_effect ? kEffectArity : kSeedArity)) {
      return invalid(
          fmt::format("package WASM artifact `{}` import `{}::{}` has the wrong signature", id,
                      import.module, import.field));
    }
  }
  // Seeded exports must import the seed context, whereas effectful exports without the effect
  // bridge are accepted.
  if (seeded && !has_seed) {
    return invalid(
        fmt::format("package WASM artifact `{}` has a seeded export but does not import `{}::{}`",
                    id, kSeedModule, kSeedField));
  }
  return {};
}

// A component's top-level exports and imports; nested modules and components are not entered.
ExtensionStatus validate_wasm_component_exports(const std::string& id, std::string_view bytes,
                                                const std::vector<const ExportSpec*>& exports) {
  // A set, so exports that share an entrypoint ask for it once and the message lists names in
  // order.
  std::set<std::string> required;
  for (const auto* e : exports) required.insert(e->entrypoint);
  const auto fail = [&](std::string_view what, const WasmError& e) {
    return invalid(fmt::format("package WASM component `{}` {}: {}", id, what, e.text()));
  };
  Reader reader(bytes.substr(wasm::kHeaderBytes), wasm::kHeaderBytes);
  for (;;) {
    auto section = wasm::next_section(reader);
    if (!section) return fail("cannot be inspected", section.error());
    if (!*section) break;
    Reader& r = (*section)->content;
    // Section 10 holds a component's imports. One import is enough to refuse the component, so
    // only the first name is read for the message.
    if ((*section)->id == 10) {
      auto n = r.count();
      if (!n) return fail("has an invalid import", n.error());
      // An empty import section asks for nothing and is no reason to refuse.
      if (*n == 0) continue;
      auto name = wasm::component_extern_name(r);
      if (!name) return fail("has an invalid import", name.error());
      return extension_error(
          ExtensionErrorCode::CapabilityDenied,
          fmt::format("package WASM component `{}` cannot import `{}`; certified component "
                      "profiles receive no ambient WASI or host interfaces",
                      id, *name));
    }
    // Section 11 holds the exports. A component may have several such sections, so required is
    // worked off across the whole loop and judged after it.
    if ((*section)->id != 11) continue;
    auto read = for_each_item(r, [&]() -> WasmResult<void> {
      auto name = wasm::component_extern_name(r);
      if (!name) return std::unexpected(name.error());
      auto sort = wasm::component_sort(r);
      if (!sort) return std::unexpected(sort.error());
      if (auto index = r.u32(); !index) return std::unexpected(index.error());
      auto described = r.byte();
      if (!described) return std::unexpected(described.error());
      // An export may state its type explicitly. The description is read to reach the next item
      // and is not compared with anything.
      if (*described == 0x01) {
        if (auto d = wasm::extern_description(r); !d) return std::unexpected(d.error());
      }
      // The sort has to be a function; a required name exported as an instance, for example, stays
      // in the set and is reported. Parameters and results are not examined here.
      if (*sort == wasm::ComponentSort::Function) required.erase(std::string(*name));
      return {};
    });
    if (!read) return fail("has an invalid export", read.error());
  }
  if (required.empty()) return {};
  std::string list;
  for (const auto& name : required) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", name);
  return invalid(fmt::format(
      "package WASM component `{}` is missing component function export(s): {}", id, list));
}

ExtensionStatus check_header(const ArtifactSpec& artifact, std::string_view bytes) {
  const bool core = artifact.format == ArtifactFormat::CoreModule;
  const auto header = core ? wasm::kHeaderCoreModule : wasm::kHeaderComponent;
  // The length test stands first so that short input is reported as wrongly encoded. Both section
  // walks depend on this check before they cut the header off.
  if (bytes.size() < wasm::kHeaderBytes || bytes.substr(0, wasm::kHeaderBytes) != header) {
    return invalid(fmt::format("package WASM artifact `{}` is not encoded as `{}`", artifact.id,
                               core ? "core_module" : "component"));
  }
  return {};
}

ExtensionStatus check_guest_interface(const PackageManifest& manifest, const ArtifactSpec& artifact,
                                      std::string_view bytes) {
  const auto exports = exports_of(manifest, artifact.id);
  // Any format other than CoreModule takes the component path, the same split that check_header
  // makes.
  if (artifact.format != ArtifactFormat::CoreModule) {
    return validate_wasm_component_exports(artifact.id, bytes, exports);
  }
  auto pass = validate_wasm_guest_exports(artifact.id, bytes, exports);
  if (!pass) return std::unexpected(pass.error());
  // Import faults are reported ahead of missing exports, so a module with both gets the import
  // message.
  if (auto s = validate_wasm_guest_imports(artifact.id, pass->facts(), exports); !s) return s;
  if (pass->open().empty()) return {};
  std::string list;
  // What is still open after the walk was either not exported or exported with an unsuitable kind
  // or type.
  for (const auto& [name, kind] : pass->open()) {
    list += (list.empty() ? "" : ", ") + missing_text(name, kind);
  }
  return invalid(
      fmt::format("package WASM artifact `{}` does not implement the Vexo guest ABI; missing {}",
                  artifact.id, list));
}

ExtensionStatus check_wasm_artifact(const PackageManifest& manifest, const ArtifactSpec& artifact,
                                    std::string_view bytes) {
  if (auto s = check_header(artifact, bytes); !s) return s;
  const bool core = artifact.format == ArtifactFormat::CoreModule;
  // Full structural validation precedes the interface check, so malformed input normally gets the
  // "structurally invalid" message rather than one about the guest interface.
  auto valid = core ? wasm::validate_core_module(bytes) : wasm::validate_component(bytes);
  if (!valid) {
    return invalid(fmt::format("package WASM artifact `{}` is structurally invalid: {}",
                               artifact.id, valid.error().text()));
  }
  return check_guest_interface(manifest, artifact, bytes);
}

}  // namespace

// Entry point for the interface rules alone: it checks the header, which the section walk needs,
// but does not run the structural validators or compare the digest.
ExtensionStatus validate_wasm_guest_interface(const PackageManifest& manifest,
                                              const ArtifactSpec& artifact,
                                              std::string_view bytes) {
  if (auto s = check_header(artifact, bytes); !s) return s;
  return check_guest_interface(manifest, artifact, bytes);
}

ExtensionResult<PackageBundle> PackageBundle::create(PackageManifest manifest,
                                                     std::map<std::string, SharedBytes> artifacts) {
  // Runs first because the steps below take ids, digests, engines and formats from the manifest as
  // given.
  if (auto s = manifest.validate(); !s) return std::unexpected(s.error());
  // Equal sizes plus a successful lookup for each manifest id leave no room for an extra artifact,
  // given distinct ids. With two declared and three supplied, the call fails here before any
  // lookup.
  if (artifacts.size() != manifest.artifacts.size()) {
    return extension_error(ExtensionErrorCode::ArtifactMissing,
                           "package artifact set does not exactly match its manifest");
  }
  for (const auto& artifact : manifest.artifacts) {
    auto found = artifacts.find(artifact.id);
    // An entry whose pointer is null counts as missing, which also makes the dereference below
    // valid.
    if (found == artifacts.end() || !found->second) {
      return extension_error(ExtensionErrorCode::ArtifactMissing,
                             fmt::format("package artifact `{}` is missing", artifact.id));
    }
    const std::string_view bytes = as_text(*found->second);
    // Compared before the bytes are parsed, so the WASM checks run on exactly the content that the
    // manifest names.
    if (sha256_digest(bytes) != artifact.digest) {
      return extension_error(
          ExtensionErrorCode::DigestMismatch,
          fmt::format("package artifact `{}` digest does not match", artifact.id));
    }
    // Artifacts of the other engines are held to presence and digest here; their content is not
    // inspected.
    if (artifact.engine != EngineKind::Wasm) continue;
    if (auto s = check_wasm_artifact(manifest, artifact, bytes); !s)
      return std::unexpected(s.error());
  }
  // Moving is possible only now: the checks above used views and pointers into both objects, and
  // none of them is kept in the bundle.
  return PackageBundle(std::move(manifest), std::move(artifacts));
}

}  // namespace vexo::extension
