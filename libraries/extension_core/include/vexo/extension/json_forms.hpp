/*
 * Binds the extension records to the generic JSON layer by specialising its Record, Enum and Codec
 * templates. Plain structs supply a table of member pointers, enums a table of texts, and the two
 * types built on std::variant forward to their own read, write and value functions. The table of
 * PackageManifest reaches all the others through its member types. The manifest digest is taken
 * over the canonical compact text that these tables shape, so renaming, moving or remarking a
 * member can change the digest of an existing manifest.
 */
#pragma once

// The JSON forms of the extension records, declared once for the foundation's JSON layer:
// readers with their exact failure texts, the canonical compact writer and the value writer.

#include <string>
#include <string_view>

#include "vexo/extension/manifest.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::extension {

std::string_view scalar_name(ScalarType scalar);
std::string_view kind_name(const ValueType& value);

// A value type standing as a member of a record: the kind by name only. Faults inside the
// value type are reported at its last byte, after any syntax fault inside it.
json::Result<ValueType> read_value_type(json::Reader& reader);
void write_value_type(json::Writer& writer, const ValueType& value);
// Members in ascending byte order of their keys.
json::Value value_type_to_value(const ValueType& value);
std::string to_compact_json(const ValueType& value);

// Incrementality has its own three functions because the alternative held by its variant must be
// chosen first, which a table of member pointers cannot express.
json::Result<Incrementality> read_incrementality(json::Reader& reader);
void write_incrementality(json::Writer& writer, const Incrementality& value);
json::Value incrementality_to_value(const Incrementality& value);

}  // namespace vexo::extension

namespace vexo::json {

// Lets a ValueType stand as a member of any record table. It is recursive through arrays, frames
// and objects, so the work is left to the free functions, which can call one another.
template <>
struct Codec<extension::ValueType> {
  static Result<extension::ValueType> read(Reader& r) { return extension::read_value_type(r); }
  static void write(Writer& w, const extension::ValueType& v) { extension::write_value_type(w, v); }
  static Value to_value(const extension::ValueType& v) { return extension::value_type_to_value(v); }
};

template <>
struct Codec<extension::Incrementality> {
  static Result<extension::Incrementality> read(Reader& r) {
    return extension::read_incrementality(r);
  }
  static void write(Writer& w, const extension::Incrementality& v) {
    extension::write_incrementality(w, v);
  }
  static Value to_value(const extension::Incrementality& v) {
    return extension::incrementality_to_value(v);
  }
};

template <>
struct Record<extension::ParameterSpec> {
  using T = extension::ParameterSpec;
  static constexpr std::string_view expectation = "struct ParameterSpec";
  // The json:: qualifier is needed: inside this initialiser a bare "fields" would name the member
  // being declared, not the function that builds the table.
  static constexpr auto fields =
      json::fields(required("name", &T::name), required("value", &T::value),
                   defaulted("optional", &T::optional));
};

template <>
struct Record<extension::FunctionSignature> {
  using T = extension::FunctionSignature;
  static constexpr std::string_view expectation = "struct FunctionSignature";
  // extension_signature_digest hashes the compact form of a signature, so the names and the order
  // given here are part of every signature digest as well.
  static constexpr auto fields =
      json::fields(defaulted("parameters", &T::parameters), required("result", &T::result));
};

template <>
struct Enum<extension::ExecutionClass> {
  using E = extension::ExecutionClass;
  // The string_view is spelled out because std::pair would deduce a const char* from a bare
  // literal, giving the array another element type. The array's length follows from its rows, so a
  // new enumerator compiles without a row and must be added by hand.
  static constexpr std::array values = {std::pair{E::Pure, std::string_view{"pure"}},
                                        std::pair{E::Seeded, std::string_view{"seeded"}},
                                        std::pair{E::Effectful, std::string_view{"effectful"}}};
};

template <>
struct Enum<extension::Determinism> {
  using E = extension::Determinism;
  // The text "seeded" also occurs in the ExecutionClass table. The two do not clash, since each
  // member is read through the table of its own enum type.
  static constexpr std::array values = {std::pair{E::Exact, std::string_view{"exact"}},
                                        std::pair{E::Numeric, std::string_view{"numeric"}},
                                        std::pair{E::Seeded, std::string_view{"seeded"}},
                                        std::pair{E::None, std::string_view{"none"}}};
};

template <>
struct Enum<extension::InvocationShape> {
  using E = extension::InvocationShape;
  // Each row pairs an enumerator with its text explicitly, so reordering the enum leaves the JSON
  // form alone, while editing a text here changes what existing manifests mean.
  static constexpr std::array values = {
      std::pair{E::Scalar, std::string_view{"scalar"}},
      std::pair{E::BatchMap, std::string_view{"batch_map"}},
      std::pair{E::Reduce, std::string_view{"reduce"}},
      std::pair{E::InstanceCreate, std::string_view{"instance_create"}},
      std::pair{E::InstanceCall, std::string_view{"instance_call"}},
      std::pair{E::InstanceDispose, std::string_view{"instance_dispose"}}};
};

template <>
struct Record<extension::ResourceBudget> {
  using T = extension::ResourceBudget;
  static constexpr std::string_view expectation = "struct ResourceBudget";
  // All four limits are marked required although the struct has defaults. The defaults serve an
  // export whose whole budget is absent; they do not fill in a budget that names just its fuel.
  static constexpr auto fields =
      json::fields(required("fuel", &T::fuel), required("timeoutMs", &T::timeout_ms),
                   required("maxMemoryBytes", &T::max_memory_bytes),
                   required("maxOutputBytes", &T::max_output_bytes));
};

template <>
struct Record<extension::ExtensionDerivativeSpec> {
  using T = extension::ExtensionDerivativeSpec;
  static constexpr std::string_view expectation = "struct ExtensionDerivativeSpec";
  // The two export members hold names of other exports in the same manifest. Whether those exist
  // and fit is settled later by validate_derivative_spec, not while reading.
  static constexpr auto fields =
      json::fields(required("schemaVersion", &T::schema_version),
                   required("activeParameters", &T::active_parameters),
                   optional("jvpExport", &T::jvp_export), optional("vjpExport", &T::vjp_export));
};

template <>
struct Record<extension::ExportSpec> {
  using T = extension::ExportSpec;
  static constexpr std::string_view expectation = "struct ExportSpec";
  // Members marked defaulted fall back to the initial values of ExportSpec: no capabilities,
  // Whole, and the kDefault limits. Capabilities live in a std::set, so a document listing "b"
  // before "a" is written back with "a" first, and both orders lead to the same digest.
  static constexpr auto fields = json::fields(
      required("name", &T::name), required("artifact", &T::artifact),
      required("entrypoint", &T::entrypoint), required("invocation", &T::invocation),
      required("execution", &T::execution), required("determinism", &T::determinism),
      required("signature", &T::signature), optional("effectResult", &T::effect_result),
      optional("derivatives", &T::derivatives), defaulted("capabilities", &T::capabilities),
      defaulted("incrementality", &T::incrementality), defaulted("budget", &T::budget),
      optional("documentation", &T::documentation));
};

template <>
struct Record<extension::TemplateDelimiters> {
  using T = extension::TemplateDelimiters;
  static constexpr std::string_view expectation = "struct TemplateDelimiters";
  // Only the shape is fixed here; the length and control character rules belong to
  // templates::validate_delimiters.
  static constexpr auto fields =
      json::fields(required("open", &T::open), required("close", &T::close));
};

template <>
struct Record<extension::LiteralSpec> {
  using T = extension::LiteralSpec;
  static constexpr std::string_view expectation = "struct LiteralSpec";
  // parserExport and templateExport are plain names at this stage. literals::validate_manifest
  // resolves them against the exports once the whole manifest has been read.
  static constexpr auto fields =
      json::fields(required("name", &T::name), required("parserExport", &T::parser_export),
                   optional("templateExport", &T::template_export),
                   optional("templateDelimiters", &T::template_delimiters));
};

template <>
struct Enum<extension::EngineKind> {
  using E = extension::EngineKind;
  static constexpr std::array values = {std::pair{E::Wasm, std::string_view{"wasm"}},
                                        std::pair{E::Luau, std::string_view{"luau"}},
                                        std::pair{E::Native, std::string_view{"native"}}};
};

template <>
struct Enum<extension::ArtifactFormat> {
  using E = extension::ArtifactFormat;
  // "core_module" and "component" are also the words that the header check in bundle.cpp uses when
  // an artifact's bytes do not match its declared format.
  static constexpr std::array values = {
      std::pair{E::CoreModule, std::string_view{"core_module"}},
      std::pair{E::Component, std::string_view{"component"}},
      std::pair{E::NativeCapsule, std::string_view{"native_capsule"}}};
};

template <>
struct Enum<extension::CommercialAdmissionProfile> {
  using E = extension::CommercialAdmissionProfile;
  // The table has one row, so "required-v1" is the sole spelling; note the hyphen, where the other
  // enum texts use underscores.
  static constexpr std::array values = {std::pair{E::RequiredV1, std::string_view{"required-v1"}}};
};

template <>
struct Record<extension::CommercialAdmission> {
  using T = extension::CommercialAdmission;
  static constexpr std::string_view expectation = "struct CommercialAdmission";
  static constexpr auto fields =
      json::fields(required("profile", &T::profile), required("productId", &T::product_id));
};

template <>
struct Record<extension::ArtifactSpec> {
  using T = extension::ArtifactSpec;
  static constexpr std::string_view expectation = "struct ArtifactSpec";
  // The digest is kept as text and later compared as text with sha256_digest, whose hexadecimal
  // digits are lower case.
  static constexpr auto fields = json::fields(
      required("id", &T::id), required("engine", &T::engine), defaulted("format", &T::format),
      optional("languageProfile", &T::language_profile), required("path", &T::path),
      required("digest", &T::digest));
};

// The reader is the record's; the writers leave "format" out when it is the default.
template <>
struct Codec<extension::ArtifactSpec> {
  // Calls the table-driven reader directly, because this specialisation replaces the generic Codec
  // for the type. It has to be declared before anything instantiates Codec for ArtifactSpec, such
  // as code that reads or writes a manifest.
  static Result<extension::ArtifactSpec> read(Reader& r) {
    return detail::RecordReader<extension::ArtifactSpec>::read(r);
  }
  // This and to_value must agree on when "format" is left out, or the text and the value tree of
  // one artifact would differ.
  static void write(Writer& w, const extension::ArtifactSpec& v);
  static Value to_value(const extension::ArtifactSpec& v);
};

template <>
struct Record<extension::PackageManifest> {
  using T = extension::PackageManifest;
  static constexpr std::string_view expectation = "struct PackageManifest";
  // The order of this table is the member order of the canonical text that PackageManifest::digest
  // hashes. An empty literals list leaves no trace in that text, so a manifest with "literals": []
  // and one without the member have the same digest. An explicit null for commercialAdmission is
  // refused rather than read as absent.
  static constexpr auto fields = json::fields(
      required("schemaVersion", &T::schema_version), required("abiMajor", &T::abi_major),
      required("abiMinor", &T::abi_minor), required("name", &T::name),
      required("version", &T::version),
      optional("commercialAdmission", &T::commercial_admission).null_refused(),
      defaulted("artifacts", &T::artifacts), defaulted("exports", &T::exports),
      defaulted("literals", &T::literals).omit_if_empty(), defaulted("metadata", &T::metadata));
};

}  // namespace vexo::json
