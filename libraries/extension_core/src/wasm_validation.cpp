// Step 3e of bundle checking. Core modules go to wabt's streaming binary reader, whose callbacks
// feed wabt's SharedValidator directly: no module IR is built, so a code-heavy module costs one
// pass over its bytes and a type stack, not a tree of expression nodes. Components, which wabt
// does not read, are checked structurally here (section framing, known section ids, the header
// of every nested module and component) and their nested core modules go to wabt.

#include <fmt/format.h>
#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>
#include <wabt/shared-validator.h>

#include <array>
#include <vector>

#include "wasm_reader.hpp"

namespace vexo::extension::wasm {
namespace {

using wabt::Address;
using wabt::Index;
using wabt::Opcode;
using wabt::Result;
using wabt::Type;

// The outermost component has depth 0 and the limit itself is still allowed, so depths 0 to 100
// are accepted and 101 is refused. This bounds the recursion of validate_component_at, and with it
// the stack, whatever the input holds.
constexpr int kMaxComponentDepth = 100;

// Names the proposals a core module may use on top of wabt's defaults. validate_core_at gives the
// same set to the binary reader and to the validator; if the two differed, one could accept a
// construct that the other refuses.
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
  features.enable_gc();
  return features;
}

wabt::SegmentKind segment_kind(std::uint8_t flags) {
  // The declared value includes the passive bit, so it is tested first and in full. Flags 7
  // contain both low bits and are declared, flags 5 have only the passive one of them, and flags 2
  // leave it clear, so that segment is active.
  if ((flags & wabt::SegDeclared) == wabt::SegDeclared) return wabt::SegmentKind::Declared;
  if ((flags & wabt::SegPassive) != 0) return wabt::SegmentKind::Passive;
  return wabt::SegmentKind::Active;
}

// The reader hands over alignment as a power of two; the validator wants the alignment itself.
Address alignment(Address log2) {
  // An exponent of 2 gives 4 bytes. From 32 on the result saturates to all ones: the exponent
  // comes from the file, and a shift by the width of the type or more is undefined in C++.
  return log2 < 32 ? Address{1} << log2 : ~Address{0};
}

// Every callback of an instruction or a declaration is passed to the validator with the reader's
// offset. The reader calls the final `end` of a function body or constant expression like any
// other; the validator closes those itself, so the delegate counts open blocks to tell them apart.
class ValidatingReader final : public wabt::BinaryReaderNop {
 public:
  // `element_refusals`: the refused global reads among the element expressions, by offset.
  ValidatingReader(wabt::Errors* errors, const wabt::Features& features,
                   const std::map<std::size_t, std::string>* element_refusals)
      : errors_(errors),
        validator_(errors, wabt::ValidateOptions(features)),
        element_refusals_(element_refusals) {}

  // Collects the reader's own decoding errors in the list the validator also writes to. Returning
  // true marks the error as handled, so wabt does not print it to stderr itself.
  bool OnError(const wabt::Error& error) override {
    errors_->push_back(error);
    return true;
  }

  Result EndModule() override { return validator_.EndModule(); }

  // Declarations.
  Result OnFuncType(Index index, Index param_count, Type* params, Index result_count,
                    Type* results) override {
    return validator_.OnFuncType(loc(), param_count, params, result_count, results, index);
  }
  Result OnStructType(Index, Index field_count, wabt::TypeMut* fields) override {
    return validator_.OnStructType(loc(), field_count, fields);
  }
  Result OnArrayType(Index, wabt::TypeMut field) override {
    return validator_.OnArrayType(loc(), field);
  }
  Result OnImportFunc(Index, std::string_view, std::string_view, Index, Index sig) override {
    return validator_.OnFunction(loc(), var(sig));
  }
  Result OnImportTable(Index, std::string_view, std::string_view, Index, Type type,
                       const wabt::Limits* limits) override {
    return validator_.OnTable(loc(), type, *limits);
  }
  Result OnImportMemory(Index, std::string_view, std::string_view, Index,
                        const wabt::Limits* limits) override {
    // The address width is kept per memory because BeginDataSegment needs it to choose the type of
    // the offset expression.
    memory64_.push_back(limits->is_64);
    return validator_.OnMemory(loc(), *limits);
  }
  Result OnImportGlobal(Index, std::string_view, std::string_view, Index, Type type,
                        bool mutable_) override {
    // Imports come before the global section in a module, so appending here and in BeginGlobal
    // makes a position in globals_ equal to the WebAssembly global index.
    globals_.push_back({type, mutable_});
    ++imported_globals_;
    return validator_.OnGlobalImport(loc(), type, mutable_);
  }
  Result OnImportTag(Index, std::string_view, std::string_view, Index, Index sig) override {
    return validator_.OnTag(loc(), var(sig));
  }
  Result OnFunction(Index, Index sig) override { return validator_.OnFunction(loc(), var(sig)); }
  Result OnTable(Index, Type type, const wabt::Limits* limits) override {
    return validator_.OnTable(loc(), type, *limits);
  }
  Result OnMemory(Index, const wabt::Limits* limits) override {
    memory64_.push_back(limits->is_64);
    return validator_.OnMemory(loc(), *limits);
  }
  Result BeginGlobal(Index, Type type, bool mutable_) override {
    // The global enters the list before its initializer is read, which is why BeginGlobalInitExpr
    // leaves out the last entry.
    globals_.push_back({type, mutable_});
    return validator_.OnGlobal(loc(), type, mutable_);
  }
  // A global's initializer sees the globals before it; segment offsets see all of them.
  Result BeginGlobalInitExpr(Index) override {
    // With two imported globals and the first own one just added, size() is 3 and globals 0 and 1
    // are visible. An initializer therefore cannot read the global it initializes.
    return begin_constant(globals_.back().type, globals_.size() - 1);
  }
  Result EndGlobalInitExpr(Index) override { return validator_.EndInitExpr(); }
  Result OnTagType(Index, Index sig) override { return validator_.OnTag(loc(), var(sig)); }
  Result OnExport(Index, wabt::ExternalKind kind, Index item, std::string_view name) override {
    return validator_.OnExport(loc(), kind, var(item), name);
  }
  Result OnStartFunction(Index function) override {
    return validator_.OnStart(loc(), var(function));
  }

  // Element and data segments.
  Result BeginElemSegment(Index, Index table, std::uint8_t flags) override {
    return validator_.OnElemSegment(loc(), var(table), segment_kind(flags));
  }
  Result BeginElemSegmentInitExpr(Index) override {
    return begin_constant(Type::I32, globals_.size());
  }
  Result EndElemSegmentInitExpr(Index) override { return validator_.EndInitExpr(); }
  Result OnElemSegmentElemType(Index, Type type) override {
    return validator_.OnElemSegmentElemType(loc(), type);
  }
  Result OnElemSegmentElemExpr_RefNull(Index, Type type) override {
    // A rewritten item looks like an ordinary ref.null to wabt, so the refusal has to be looked up
    // by offset. An item at 0x40 with a one-byte index is keyed 0x42, just after its heap type,
    // which is where the reader stands now. A ref.null that was in the module from the start has
    // no entry and goes on to the validator.
    if (element_refusals_) {
      if (auto refused = element_refusals_->find(state->offset);
          refused != element_refusals_->end()) {
        return fail(refused->second);
      }
    }
    return validator_.OnElemSegmentElemExpr_RefNull(loc(), type);
  }
  Result OnElemSegmentElemExpr_RefFunc(Index, Index function) override {
    return validator_.OnElemSegmentElemExpr_RefFunc(loc(), var(function));
  }
  Result OnDataCount(Index count) override {
    validator_.OnDataCount(count);
    return Result::Ok;
  }
  Result BeginDataSegment(Index, Index memory, std::uint8_t flags) override {
    // The bounds test comes first because the index is read from the file. An unknown memory
    // counts as 32-bit here, and the validator call below judges the index of an active segment.
    data_memory64_ = memory < memory64_.size() && memory64_[memory];
    return validator_.OnDataSegment(loc(), var(memory), segment_kind(flags));
  }
  Result BeginDataSegmentInitExpr(Index) override {
    return begin_constant(data_memory64_ ? Type::I64 : Type::I32, globals_.size());
  }
  Result EndDataSegmentInitExpr(Index) override { return validator_.EndInitExpr(); }

  // Function bodies.
  Result BeginFunctionBody(Index index, wabt::Offset) override {
    // With no visible globals, OnGlobalGetExpr passes each read in a body to the validator. A
    // value left over from the last constant expression would turn reads of own globals into
    // constants and refuse the mutable ones.
    visible_globals_ = 0;
    open_blocks_ = 0;
    closed_ = false;
    return validator_.BeginFunctionBody(loc(), index);
  }
  Result OnLocalDecl(Index, Index count, Type type) override {
    return validator_.OnLocalDecl(loc(), count, type);
  }
  // The implicit return is checked at the body's final `end`.
  Result EndFunctionBody(Index) override { return validator_.EndFunctionBody(final_end_); }
  Result OnOpcode(Opcode) override {
    // wabt makes this call before the callback of the instruction itself, so an instruction after
    // the final end is stopped before it reaches the validator.
    if (!closed_) return Result::Ok;
    return fail("instruction after the end of the body");
  }

  // Blocks.
  Result OnBlockExpr(Type sig) override { return open(validator_.OnBlock(loc(), sig)); }
  Result OnLoopExpr(Type sig) override { return open(validator_.OnLoop(loc(), sig)); }
  Result OnIfExpr(Type sig) override { return open(validator_.OnIf(loc(), sig)); }
  Result OnTryExpr(Type sig) override { return open(validator_.OnTry(loc(), sig)); }
  // An else continues the block its if opened, so the count of open blocks stays as it is; the
  // same holds for the two catch forms below.
  Result OnElseExpr() override { return validator_.OnElse(loc()); }
  Result OnCatchExpr(Index tag) override { return validator_.OnCatch(loc(), var(tag), false); }
  Result OnCatchAllExpr() override {
    // A catch_all names no tag, so the index is a placeholder and the last argument tells the
    // validator not to look it up.
    return validator_.OnCatch(loc(), var(wabt::kInvalidIndex), true);
  }
  Result OnDelegateExpr(Index depth) override {
    // A delegate closes its try without an end of its own, so the block is counted off here.
    // Otherwise the body's final end would be taken for the end of that try. The test keeps the
    // unsigned count from wrapping below zero when no block is open.
    if (open_blocks_ > 0) --open_blocks_;
    return validator_.OnDelegate(loc(), var(depth));
  }
  Result OnEndExpr() override {
    // For the body block, nop, end, end the count goes to 1 at the block and back to 0 at the
    // first end, which the validator sees. The second end finds 0, so it closes the body: only its
    // position is kept, for EndFunctionBody.
    if (open_blocks_ == 0) {
      closed_ = true;
      final_end_ = wabt::Location(state->offset - 1);  // the one byte of `end`
      return Result::Ok;
    }
    --open_blocks_;
    return validator_.OnEnd(loc());
  }

  // Control.
  Result OnBrExpr(Index depth) override { return validator_.OnBr(loc(), var(depth)); }
  Result OnBrIfExpr(Index depth) override { return validator_.OnBrIf(loc(), var(depth)); }
  Result OnBrTableExpr(Index count, Index* depths, Index default_depth) override {
    // The validator takes a br_table in pieces, and the order matters: begin, the listed targets,
    // the default target, then end. The default is checked like the others, so a table with a
    // count of 0 still has one target checked.
    if (wabt::Failed(validator_.BeginBrTable(loc()))) return Result::Error;
    for (Index i = 0; i < count; ++i) {
      if (wabt::Failed(validator_.OnBrTableTarget(loc(), var(depths[i])))) return Result::Error;
    }
    if (wabt::Failed(validator_.OnBrTableTarget(loc(), var(default_depth)))) return Result::Error;
    return validator_.EndBrTable(loc());
  }
  Result OnCallExpr(Index function) override { return validator_.OnCall(loc(), var(function)); }
  Result OnCallIndirectExpr(Index sig, Index table) override {
    return validator_.OnCallIndirect(loc(), var(sig), var(table));
  }
  Result OnCallRefExpr() override {
    // The validator reports the callee's type through this variable; nothing here needs it, but
    // the call requires a place to write it.
    Index type = 0;
    return validator_.OnCallRef(loc(), &type);
  }
  Result OnReturnCallExpr(Index function) override {
    return validator_.OnReturnCall(loc(), var(function));
  }
  Result OnReturnCallIndirectExpr(Index sig, Index table) override {
    return validator_.OnReturnCallIndirect(loc(), var(sig), var(table));
  }
  Result OnReturnExpr() override { return validator_.OnReturn(loc()); }
  Result OnUnreachableExpr() override { return validator_.OnUnreachable(loc()); }
  Result OnNopExpr() override { return validator_.OnNop(loc()); }
  Result OnDropExpr() override { return validator_.OnDrop(loc()); }
  Result OnSelectExpr(Index count, Type* types) override {
    // A plain select arrives with a count of 0 and no types, a typed one with its list, so both
    // forms share this call.
    return validator_.OnSelect(loc(), count, types);
  }
  Result OnThrowExpr(Index tag) override { return validator_.OnThrow(loc(), var(tag)); }
  Result OnRethrowExpr(Index depth) override { return validator_.OnRethrow(loc(), var(depth)); }

  // Numbers and variables.
  Result OnUnaryExpr(Opcode op) override { return validator_.OnUnary(loc(), op); }
  Result OnBinaryExpr(Opcode op) override { return validator_.OnBinary(loc(), op); }
  Result OnTernaryExpr(Opcode op) override { return validator_.OnTernary(loc(), op); }
  Result OnCompareExpr(Opcode op) override { return validator_.OnCompare(loc(), op); }
  Result OnConvertExpr(Opcode op) override { return validator_.OnConvert(loc(), op); }
  // Only the type of a constant matters for the operand stack, so the value is dropped here and in
  // the other constant callbacks.
  Result OnI32ConstExpr(std::uint32_t) override { return validator_.OnConst(loc(), Type::I32); }
  Result OnI64ConstExpr(std::uint64_t) override { return validator_.OnConst(loc(), Type::I64); }
  Result OnF32ConstExpr(std::uint32_t) override { return validator_.OnConst(loc(), Type::F32); }
  Result OnF64ConstExpr(std::uint64_t) override { return validator_.OnConst(loc(), Type::F64); }
  Result OnV128ConstExpr(v128) override { return validator_.OnConst(loc(), Type::V128); }
  Result OnLocalGetExpr(Index local) override { return validator_.OnLocalGet(loc(), var(local)); }
  Result OnLocalSetExpr(Index local) override { return validator_.OnLocalSet(loc(), var(local)); }
  Result OnLocalTeeExpr(Index local) override { return validator_.OnLocalTee(loc(), var(local)); }
  Result OnGlobalGetExpr(Index global) override {
    // Only a read of an own global inside a constant expression is handled here. With 2 imported
    // globals and 4 visible ones, index 1 goes to the validator, index 3 to own_global_get, and
    // index 4 back to the validator, which refuses it there. In a function body nothing is
    // visible, so the first branch is always taken.
    if (global < imported_globals_ || global >= visible_globals_) {
      return validator_.OnGlobalGet(loc(), var(global));
    }
    return own_global_get(globals_[global]);
  }
  Result OnGlobalSetExpr(Index global) override {
    return validator_.OnGlobalSet(loc(), var(global));
  }

  // Memory.
  Result OnLoadExpr(Opcode op, Index memory, Address log2, Address) override {
    // The validator compares the alignment in bytes with the natural size of the operation.
    // Passing the exponent unchanged would make an 8-byte alignment look like 3, which is not even
    // a power of two.
    return validator_.OnLoad(loc(), op, var(memory), alignment(log2));
  }
  Result OnStoreExpr(Opcode op, Index memory, Address log2, Address) override {
    return validator_.OnStore(loc(), op, var(memory), alignment(log2));
  }
  Result OnLoadSplatExpr(Opcode op, Index memory, Address log2, Address) override {
    return validator_.OnLoadSplat(loc(), op, var(memory), alignment(log2));
  }
  Result OnLoadZeroExpr(Opcode op, Index memory, Address log2, Address) override {
    return validator_.OnLoadZero(loc(), op, var(memory), alignment(log2));
  }
  Result OnMemorySizeExpr(Index memory) override {
    return validator_.OnMemorySize(loc(), var(memory));
  }
  Result OnMemoryGrowExpr(Index memory) override {
    return validator_.OnMemoryGrow(loc(), var(memory));
  }
  Result OnMemoryFillExpr(Index memory) override {
    return validator_.OnMemoryFill(loc(), var(memory));
  }
  Result OnMemoryCopyExpr(Index source, Index destination) override {
    return validator_.OnMemoryCopy(loc(), var(source), var(destination));
  }
  Result OnMemoryInitExpr(Index segment, Index memory) override {
    return validator_.OnMemoryInit(loc(), var(segment), var(memory));
  }
  Result OnDataDropExpr(Index segment) override {
    return validator_.OnDataDrop(loc(), var(segment));
  }

  // Atomics.
  Result OnAtomicLoadExpr(Opcode op, Index memory, Address log2, Address) override {
    // WebAssembly requires an atomic access to state exactly its natural alignment, while a plain
    // load or store may state a smaller one. The separate validator calls keep the two rules
    // apart, so an atomic must not be sent through OnLoad or OnStore.
    return validator_.OnAtomicLoad(loc(), op, var(memory), alignment(log2));
  }
  Result OnAtomicStoreExpr(Opcode op, Index memory, Address log2, Address) override {
    return validator_.OnAtomicStore(loc(), op, var(memory), alignment(log2));
  }
  Result OnAtomicRmwExpr(Opcode op, Index memory, Address log2, Address) override {
    return validator_.OnAtomicRmw(loc(), op, var(memory), alignment(log2));
  }
  Result OnAtomicRmwCmpxchgExpr(Opcode op, Index memory, Address log2, Address) override {
    return validator_.OnAtomicRmwCmpxchg(loc(), op, var(memory), alignment(log2));
  }
  Result OnAtomicWaitExpr(Opcode op, Index memory, Address log2, Address) override {
    return validator_.OnAtomicWait(loc(), op, var(memory), alignment(log2));
  }
  Result OnAtomicNotifyExpr(Opcode op, Index memory, Address log2, Address) override {
    return validator_.OnAtomicNotify(loc(), op, var(memory), alignment(log2));
  }
  Result OnAtomicFenceExpr(std::uint32_t consistency) override {
    return validator_.OnAtomicFence(loc(), consistency);
  }

  // Tables and references.
  Result OnTableGetExpr(Index table) override { return validator_.OnTableGet(loc(), var(table)); }
  Result OnTableSetExpr(Index table) override { return validator_.OnTableSet(loc(), var(table)); }
  Result OnTableGrowExpr(Index table) override { return validator_.OnTableGrow(loc(), var(table)); }
  Result OnTableSizeExpr(Index table) override { return validator_.OnTableSize(loc(), var(table)); }
  Result OnTableFillExpr(Index table) override { return validator_.OnTableFill(loc(), var(table)); }
  Result OnTableCopyExpr(Index destination, Index source) override {
    return validator_.OnTableCopy(loc(), var(destination), var(source));
  }
  Result OnTableInitExpr(Index segment, Index table) override {
    return validator_.OnTableInit(loc(), var(segment), var(table));
  }
  Result OnElemDropExpr(Index segment) override {
    return validator_.OnElemDrop(loc(), var(segment));
  }
  Result OnRefFuncExpr(Index function) override {
    return validator_.OnRefFunc(loc(), var(function));
  }
  Result OnRefNullExpr(Type type) override { return validator_.OnRefNull(loc(), type); }
  Result OnRefIsNullExpr() override { return validator_.OnRefIsNull(loc()); }

  // SIMD.
  Result OnSimdLaneOpExpr(Opcode op, std::uint64_t lane) override {
    return validator_.OnSimdLaneOp(loc(), op, lane);
  }
  Result OnSimdShuffleOpExpr(Opcode op, v128 lanes) override {
    return validator_.OnSimdShuffleOp(loc(), op, lanes);
  }
  Result OnSimdLoadLaneExpr(Opcode op, Index memory, Address log2, Address,
                            std::uint64_t lane) override {
    return validator_.OnSimdLoadLane(loc(), op, var(memory), alignment(log2), lane);
  }
  Result OnSimdStoreLaneExpr(Opcode op, Index memory, Address log2, Address,
                             std::uint64_t lane) override {
    return validator_.OnSimdStoreLane(loc(), op, var(memory), alignment(log2), lane);
  }

 private:
  // The offset is where the reader stands when the callback runs, usually just past the operands
  // it has decoded, and counts from the start of the module. first_error adds the module's own
  // position in the enclosing binary.
  wabt::Location loc() const { return wabt::Location(state->offset); }
  // Gives the index the current location, so that an error about the index can be placed in the
  // file.
  wabt::Var var(Index index) const { return wabt::Var(index, loc()); }

  // What own_global_get needs to know of a global: the type to put on the stack, and whether a
  // constant expression may read it at all.
  struct Global {
    Type type;
    bool mutable_ = false;
  };

  // Common start of global initializers and of segment offsets. closed_ is still true after the
  // previous expression, and without the reset the first instruction of the next one would be
  // refused.
  Result begin_constant(Type type, std::size_t visible_globals) {
    visible_globals_ = visible_globals;
    open_blocks_ = 0;
    closed_ = false;
    return validator_.BeginInitExpr(loc(), type);
  }

  // wabt lets a constant expression read imported globals only; here it may also read the
  // module's own immutable globals defined before it. Reading one puts a value of its type on the
  // stack, as the constant of that type does, so the validator is given that constant.
  Result own_global_get(const Global& global) {
    // This has to be tested here because the constant handed over below no longer tells the
    // validator that a global was read.
    if (global.mutable_) return fail("initializer expression cannot reference a mutable global");
    // Reference types have no const instruction; a null of the same type has the same effect on
    // the type stack. An i64 global, in contrast, becomes an i64 constant.
    if (global.type.IsRef()) return validator_.OnRefNull(loc(), global.type);
    return validator_.OnConst(loc(), global.type);
  }

  // Records the message at the current offset. The Error result is what makes wabt stop reading,
  // so callers must return it and not just call this.
  Result fail(std::string message) {
    errors_->emplace_back(wabt::ErrorLevel::Error, loc(), std::move(message));
    return Result::Error;
  }
  Result open(Result result) {
    // The argument is evaluated first, so the validator has already seen the block when it is
    // counted. The count goes up even on a failed result, which is harmless since that result ends
    // the read.
    ++open_blocks_;
    return result;
  }

  // The same list is given to the validator, so its errors, the reader's and those of fail stand
  // in the order they were found. The caller owns it and keeps it alive during the read.
  wabt::Errors* errors_;
  wabt::SharedValidator validator_;
  // Null when no element expression was rewritten. Otherwise it points into the ElementReads held
  // by validate_core_at, which must outlive the read.
  const std::map<std::size_t, std::string>* element_refusals_;
  std::vector<bool> memory64_;   // per memory index, imported ones first
  std::vector<Global> globals_;  // imported ones first
  Index imported_globals_ = 0;
  // Globals a constant expression being read may refer to; none outside one.
  std::size_t visible_globals_ = 0;
  // Carries the address width from BeginDataSegment to the offset expression that follows, whose
  // callback is not told the memory.
  bool data_memory64_ = false;
  // Blocks opened and not yet closed in the current body or constant expression. The body itself
  // is not counted, so an end that meets 0 is the final one.
  std::size_t open_blocks_ = 0;
  bool closed_ = false;
  // Set at the final end of a body and used by EndFunctionBody, so that a wrong result type is
  // reported at that end.
  wabt::Location final_end_;
};

WasmError first_error(const wabt::Errors& errors, std::size_t base) {
  // Covers a read that failed without recording an error, so that front() is not called on an
  // empty list.
  if (errors.empty()) return {"invalid module", base};
  // The first entry is the cause: when a callback fails, wabt's reader adds a more general error
  // of its own after it. An error at 0x10 in a module nested at 0x20 is reported at 0x30.
  return {errors.front().message, base + errors.front().loc.offset};
}

// The vector sections of a core module declare their element count first; a count beyond the
// section's bytes is refused before wabt sees it. One step per section header: cheap, and the
// refusal text stays the same whatever wabt's reader checks on its side.
WasmResult<void> check_core_counts(std::string_view bytes, std::size_t base) {
  // Needs at least the 8 header bytes, since substr throws when it starts past the end.
  // validate_core_at has compared the header before it calls this.
  Reader reader(bytes.substr(kHeaderBytes), base + kHeaderBytes);
  for (;;) {
    auto section = next_section(reader);
    if (!section) return std::unexpected(section.error());
    if (!*section) return {};
    const std::uint8_t id = (*section)->id;
    // Section 8, the start section, holds a function index and not a count. An index may well be
    // larger than the few bytes of its section, so the test must leave it out.
    if (id >= 1 && id <= 11 && id != 8) {
      if (auto n = (*section)->content.count(); !n) return std::unexpected(n.error());
    }
  }
}

WasmResult<void> validate_core_at(std::string_view bytes, std::size_t base) {
  // The size test guards the reads behind it: both the count check and the element pass skip the
  // header without testing that it is there.
  if (bytes.size() < kHeaderBytes || bytes.substr(0, kHeaderBytes) != kHeaderCoreModule) {
    return std::unexpected(WasmError{"bad magic or version", base});
  }
  // Runs before the element pass, so a malformed section frame or count is reported here. That
  // pass only returns nothing when it cannot read a module, and gives no reason.
  if (auto counts = check_core_counts(bytes, base); !counts) return counts;
  const auto element_reads = rewrite_element_global_reads(bytes);
  // Both choices are views, so element_reads has to stay alive until ReadBinary returns. The
  // rewritten bytes have the same length as the original, so error offsets fit either.
  const std::string_view input = element_reads ? std::string_view(element_reads->bytes) : bytes;
  const wabt::Features features = enabled_features();
  // After the features come no log stream, no reading of debug names, stopping at the first error,
  // and no failure for a malformed custom section. Stopping early fits the result, which can carry
  // one error only.
  const wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  wabt::Errors errors;
  ValidatingReader reader(&errors, features, element_reads ? &element_reads->refusals : nullptr);
  const Result read = wabt::ReadBinary(input.data(), input.size(), &reader, options);
  // Either sign is enough to refuse the module: a failed result, or an error recorded during a
  // read that ran to its end.
  if (wabt::Failed(read) || !errors.empty()) return std::unexpected(first_error(errors, base));
  return {};
}

// How many items of each index space a component has defined so far, in binary order: what
// its imports and exports may name. A section whose entries are not read (types, instances)
// adds one item per entry.
class ComponentSpaces {
 public:
  // Counts are 64 bits wide while one call adds at most a 32-bit number, so sums taken from
  // hostile counts do not wrap into a small value.
  void add(ComponentSort sort, std::uint64_t n = 1) { count_[index(sort)] += n; }

  WasmResult<void> check(ComponentSort sort, std::uint32_t item, std::size_t at) const {
    const std::uint64_t defined = count_[index(sort)];
    // Indices start at 0, so with 3 functions defined 0 to 2 pass and 3 is refused. An empty space
    // refuses every index.
    if (item < defined) return {};
    return std::unexpected(WasmError{
        fmt::format("{} index {} out of range ({} defined)", name(sort), item, defined), at});
  }

 private:
  static std::size_t index(ComponentSort sort) { return static_cast<std::size_t>(sort); }
  static std::string_view name(ComponentSort sort) {
    // Indexed by the numeric value of ComponentSort, so the names must stay in the order of its
    // enumerators. A new sort needs an entry here and a larger count_.
    constexpr std::array<std::string_view, 8> kNames = {"core module", "core type", "core item",
                                                        "function",    "value",     "type",
                                                        "component",   "instance"};
    return kNames[index(sort)];
  }

  std::array<std::uint64_t, 8> count_{};
};

WasmResult<void> check_description(const ExternDescription& description,
                                   const ComponentSpaces& spaces) {
  // A fresh resource type or a value of a primitive type names no index, so there is nothing to
  // look up.
  if (!description.named_index) return {};
  return spaces.check(description.named_space, *description.named_index, description.named_at);
}

WasmResult<void> component_imports(Reader& r, ComponentSpaces& spaces) {
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  for (std::uint32_t i = 0; i < *n; ++i) {
    if (auto name = component_extern_name(r); !name) return std::unexpected(name.error());
    auto description = extern_description(r);
    if (!description) return std::unexpected(description.error());
    // The check comes before the add, so an import cannot name itself. If a fresh type is the
    // first item, it becomes type 0; a function import after it may name type 0, while type 1 is
    // refused.
    if (auto s = check_description(*description, spaces); !s) return s;
    spaces.add(description->sort);
  }
  // Every entry has been read in full, so bytes left over mean that the section's size and its
  // content disagree.
  return r.expect_end();
}

// An export names an item defined before it and defines a new item of the same sort.
WasmResult<void> component_exports(Reader& r, ComponentSpaces& spaces) {
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  for (std::uint32_t i = 0; i < *n; ++i) {
    if (auto name = component_extern_name(r); !name) return std::unexpected(name.error());
    const std::size_t sort_at = r.offset();
    auto sort = component_sort(r);
    if (!sort) return std::unexpected(sort.error());
    // Of the core sorts, only modules can be exported.
    if (*sort == ComponentSort::OtherCore) {
      return std::unexpected(WasmError{"invalid export sort", sort_at});
    }
    const std::size_t at = r.offset();
    auto item = r.u32();
    if (!item) return std::unexpected(item.error());
    // Checked before the add below, so an export cannot refer to the item it is about to define.
    if (auto s = spaces.check(*sort, *item, at); !s) return s;
    const std::size_t described_at = r.offset();
    auto described = r.byte();
    if (!described) return std::unexpected(described.error());
    // The byte says whether a type description follows. Its index must be in range too, and since
    // the add comes later it is judged against the items before this export.
    if (*described == 0x01) {
      auto description = extern_description(r);
      if (!description) return std::unexpected(description.error());
      if (auto s = check_description(*description, spaces); !s) return s;
    } else if (*described != 0x00) {
      return std::unexpected(WasmError{"invalid export description", described_at});
    }
    // The new item takes the next index of its space: if 2 functions exist, exporting one creates
    // function 2, which later sections may name.
    spaces.add(*sort);
  }
  return r.expect_end();
}

WasmResult<void> component_aliases(Reader& r, ComponentSpaces& spaces) {
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto sort = component_sort(r);
    if (!sort) return std::unexpected(sort.error());
    const std::size_t target_at = r.offset();
    auto target = r.byte();
    if (!target) return std::unexpected(target.error());
    if (*target > 0x02) return std::unexpected(WasmError{"invalid alias target", target_at});
    if (auto instance_or_outer = r.u32(); !instance_or_outer) {
      return std::unexpected(instance_or_outer.error());
    }
    // Target 0x02 reaches into an enclosing component and is followed by two numbers, a nesting
    // count and an index. The other two name an export of an instance, so a string follows the
    // first number.
    if (*target == 0x02) {
      if (auto item = r.u32(); !item) return std::unexpected(item.error());
    } else if (auto name = r.name(); !name) {
      return std::unexpected(name.error());
    }
    // An alias defines an item in this component's space, whatever component or instance it comes
    // from.
    spaces.add(*sort);
  }
  return r.expect_end();
}

// The options of a lift or lower; false for an option not read here.
WasmResult<bool> canonical_options(Reader& r) {
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto option = r.byte();
    if (!option) return std::unexpected(option.error());
    switch (*option) {
      case 0x00:  // string encodings
      case 0x01:
      case 0x02:
      case 0x06:  // async
        break;
      case 0x03:  // memory
      case 0x04:  // realloc
      case 0x05:  // post-return
      case 0x07:  // callback
        if (auto index = r.u32(); !index) return std::unexpected(index.error());
        break;
      default:
        // The operands of an unknown option have an unknown length, so nothing after it can be
        // read. This is not an error: the caller turns false into Unread.
        return false;
    }
  }
  return true;
}

// Unread is kept apart from an error: the entry may be valid, but its length is unknown, so the
// reader's position is of no use afterwards.
enum class Canonical : std::uint8_t { Lift, CoreFunction, Unread };

// One canonical function: a lift defines a component function; a lower or a resource built-in
// defines a core function. The other forms (the async built-ins) are not read.
WasmResult<Canonical> canonical_function(Reader& r) {
  auto form = r.byte();
  if (!form) return std::unexpected(form.error());
  switch (*form) {
    case 0x00:
    case 0x01: {
      auto sub = r.byte();
      if (!sub) return std::unexpected(sub.error());
      // Any other second byte introduces a layout that is not read here.
      if (*sub != 0x00) return Canonical::Unread;
      if (auto function = r.u32(); !function) return std::unexpected(function.error());
      auto options = canonical_options(r);
      if (!options) return std::unexpected(options.error());
      if (!*options) return Canonical::Unread;
      if (*form == 0x01) return Canonical::CoreFunction;
      // Only a lift ends with a type index. Reading it is needed even though the value is unused,
      // because the next entry starts right after it.
      if (auto type = r.u32(); !type) return std::unexpected(type.error());
      return Canonical::Lift;
    }
    case 0x02:  // resource.new, resource.drop, resource.rep, resource.drop async
    case 0x03:
    case 0x04:
    case 0x07:
      // These forms carry a single index, read only to reach the next entry.
      if (auto type = r.u32(); !type) return std::unexpected(type.error());
      return Canonical::CoreFunction;
    default:
      return Canonical::Unread;
  }
}

// From the first entry not read on, every entry counts as a possible component function, so that
// no export of a function the component may have is refused.
WasmResult<void> canonical_functions(Reader& r, ComponentSpaces& spaces) {
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto canonical = canonical_function(r);
    if (!canonical) return std::unexpected(canonical.error());
    if (*canonical == Canonical::Unread) {
      // Of 5 entries with the one at i = 2 unread, 3 are added: that entry and the two behind it.
      // The return skips expect_end, since the reader stands somewhere inside the entry.
      spaces.add(ComponentSort::Function, *n - i);
      return {};
    }
    spaces.add(*canonical == Canonical::Lift ? ComponentSort::Function : ComponentSort::OtherCore);
  }
  return r.expect_end();
}

// A start function's results are values.
WasmResult<void> component_start(Reader& r, ComponentSpaces& spaces) {
  if (auto function = r.u32(); !function) return std::unexpected(function.error());
  auto arguments = r.count();
  if (!arguments) return std::unexpected(arguments.error());
  for (std::uint32_t i = 0; i < *arguments; ++i) {
    if (auto value = r.u32(); !value) return std::unexpected(value.error());
  }
  // Read with u32 and not count, because results take up no bytes of their own. Nothing follows
  // this number, so count would refuse a start function with even one result.
  auto results = r.u32();
  if (!results) return std::unexpected(results.error());
  spaces.add(ComponentSort::Value, *results);
  return r.expect_end();
}

// A section whose entries are not read: each defines one item of `sort`.
WasmResult<void> counted(Reader& r, ComponentSpaces& spaces, ComponentSort sort) {
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  spaces.add(sort, *n);
  // There is no expect_end here, as the entries are still unread. count has already bounded the
  // number by the section's bytes, so a tiny section cannot claim a huge index space.
  return {};
}

WasmResult<void> validate_component_at(Reader reader, int depth) {
  // The reader is passed by value, so walking the component does not move the caller's position.
  // The depth is tested before anything is read.
  if (depth > kMaxComponentDepth) return std::unexpected(reader.error("nesting too deep"));
  const std::size_t header_at = reader.offset();
  auto header = reader.sub_reader(kHeaderBytes);
  if (!header) return std::unexpected(header.error());
  for (std::size_t i = 0; i < kHeaderBytes; ++i) {
    // sub_reader has secured the 8 bytes, so each read succeeds. The fallback 0xff does not occur
    // in the header, so even a failed read would count as a mismatch.
    if (header->byte().value_or(0xff) != static_cast<std::uint8_t>(kHeaderComponent[i])) {
      return std::unexpected(WasmError{"bad magic or version", header_at});
    }
  }
  // Each component starts with empty index spaces; a nested one sees nothing of its parent's items
  // unless it defines them itself, for example through an outer alias.
  ComponentSpaces spaces;
  for (;;) {
    // Taken before next_section moves the reader, so that an unknown id is reported at the id
    // byte.
    const std::size_t section_at = reader.offset();
    auto section = next_section(reader);
    if (!section) return std::unexpected(section.error());
    if (!*section) return {};
    Reader& content = (*section)->content;
    // A default-constructed result means success, which is what a custom section leaves behind
    // after its name was read.
    WasmResult<void> checked;
    switch ((*section)->id) {
      case 0:
        // The bytes after the name of a custom section are free-form, so they are not checked for
        // leftovers.
        if (auto n = content.name(); !n) return std::unexpected(n.error());
        break;
      case 1:
        // The whole section content is one module with its own header. Passing its absolute offset
        // as base keeps errors inside it relative to the outer binary.
        checked = validate_core_at(content.rest(), content.offset());
        spaces.add(ComponentSort::CoreModule);
        break;
      case 2:
        // Core instances have no space of their own here and go into the shared one for other core
        // items.
        checked = counted(content, spaces, ComponentSort::OtherCore);
        break;
      case 3:
        checked = counted(content, spaces, ComponentSort::CoreType);
        break;
      case 4:
        // The content is a complete component, header included, so the same function checks it one
        // level deeper. Its error already carries an absolute offset.
        checked = validate_component_at(content, depth + 1);
        spaces.add(ComponentSort::Component);
        break;
      case 5:
        checked = counted(content, spaces, ComponentSort::Instance);
        break;
      case 6:
        checked = component_aliases(content, spaces);
        break;
      case 7:
        checked = counted(content, spaces, ComponentSort::Type);
        break;
      case 8:
        checked = canonical_functions(content, spaces);
        break;
      case 9:
        checked = component_start(content, spaces);
        break;
      case 10:
        checked = component_imports(content, spaces);
        break;
      case 11:
        checked = component_exports(content, spaces);
        break;
      default:
        return std::unexpected(WasmError{"unknown component section id", section_at});
    }
    // Tested after the switch, so a section may add its item before its check is known to have
    // passed; on failure the counts are thrown away with the component.
    if (!checked) return checked;
  }
}

}  // namespace

// Base 0 makes reported offsets relative to the given bytes.
WasmResult<void> validate_core_module(std::string_view bytes) {
  return validate_core_at(bytes, 0);
}

// Starts the walk at depth 0 and offset 0; nested components and modules are reached from there.
WasmResult<void> validate_component(std::string_view bytes) {
  return validate_component_at(Reader(bytes, 0), 0);
}

}  // namespace vexo::extension::wasm
