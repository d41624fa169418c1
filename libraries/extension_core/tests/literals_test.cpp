/*
 * Checks which literal declarations, parser exports, value types and template delimiters are
 * accepted, and which message comes out when they are not. Manifest-level cases go to
 * expect_mutations as a table, and each row there changes a newly read fixture manifest before
 * validating it. The parser contract is tested one level lower, by changing copies of a single
 * export and calling literals::validate_parser directly. The remaining tests pin the JSON text of
 * the envelope and plan types and the byte limits of delimiters. Messages are compared in full, so
 * rewording one in the library means changing the constants here.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest_fixture.hpp"
#include "vexo/extension/json_forms.hpp"

namespace vexo::extension {
namespace {

using namespace testing;  // NOLINT: the fixture's builders
using M = PackageManifest;

// Carries the error code as a prefix because it is compared with outcome(), which returns the full
// display text. The same text is expected from manifest validation and from validate_parser.
constexpr std::string_view kParserContract =
    "VEXO_EXTENSION_OUTPUT_INVALID: literal parsers require one string argument, pure exact "
    "scalar execution and no capabilities";
constexpr std::string_view kEnvelopeV1 =
    "VEXO_EXTENSION_OUTPUT_INVALID: literal parser result must use result envelope v1";
constexpr std::string_view kValuesArray =
    "VEXO_EXTENSION_OUTPUT_INVALID: literal parser result must declare nonnullable values array";
constexpr std::string_view kUnsupported =
    "VEXO_EXTENSION_OUTPUT_INVALID: unsupported literal value type or result envelope";
// Has no code prefix, unlike the constants above: validate_delimiters returns the bare sentence,
// and the manifest test wraps it with invalid() to get the display text.
constexpr std::string_view kDelimiterRule =
    "template delimiters require 1..=64 UTF-8 bytes without control characters";

// Needs a manifest with at least one literal; the fixture has exactly one, `sql`. The reference
// goes stale as soon as a row pushes another literal, so fetch it again after that.
LiteralSpec& literal(M& m) {
  return m.literals.front();
}

// The message quotes the name exactly as declared, so a clash that ignores case still shows the
// spelling of the refused literal.
std::string bad_name(std::string_view name) {
  return invalid("invalid or conflicting literal name `" + std::string(name) + "`");
}

// The mutation runs later, inside expect_mutations, so the lambda keeps its own copy of the name.
// For example, name_case("1x", false) expects the text of bad_name("1x"), while an accepted name
// expects kValid.
Mutation name_case(std::string name, bool accepted) {
  auto expected = accepted ? std::string(kValid) : bad_name(name);
  return {"name " + name, [name](M& m) { literal(m).name = name; }, std::move(expected)};
}

// Rows with two faults at once fix the order of the checks, since just the first failure is
// reported. Swapping two checks in the validator would break these rows even if each check still
// worked alone.
TEST(Literals, DeclarationsInOrder) {
  const std::string not_a_plan =
      invalid("template compiler must return the construction-plan envelope");
  expect_mutations({
      {"schema 2 before a bad name",
       [](M& m) {
         // Both faults are present, and the schema version is reported, so that check comes before
         // the look at the name.
         m.schema_version = 2;
         literal(m).name = "1x";
       },
       invalid("literal declarations require manifest schema 3")},
      {"schema 2 without literals",
       [](M& m) {
         // Without literals schema 2 passes, although the fixture still carries its commercial
         // admission.
         m.schema_version = 2;
         m.literals.clear();
       },
       std::string(kValid)},
      name_case("json", true),
      name_case("_x", true),
      name_case("Sql2", true),
      name_case("sql-lite", false),
      name_case("1x", false),
      name_case("\xC3\xA9", false),
      name_case("", false),
      {"same name in another case",
       [](M& m) {
         // `SQL` clashes with the fixture's `sql`, so literal names are compared without regard to
         // case. Parser lookup differs: `Parse_sql` does not find `parse_sql`.
         m.literals.push_back({"SQL", "parse_sql", {}, {}});
       },
       bad_name("SQL")},
      {"name of an export in another case", [](M& m) { literal(m).name = "Parse_SQL"; },
       bad_name("Parse_SQL")},
      {"two literals, one parser",
       [](M& m) {
         // Sharing a parser and a compiler between two literals is allowed; just the literal names
         // have to differ.
         m.literals.push_back({"expr", "parse_sql", "compile_sql", {}});
       },
       std::string(kValid)},
      {"a bad second literal after a good first",
       [](M& m) {
         // Proves that checking goes on past the first literal, which is valid here.
         m.literals.push_back({"expr", "nope", {}, {}});
       },
       invalid("missing literal parser `nope`")},
      {"parser name case counts", [](M& m) { literal(m).parser_export = "Parse_sql"; },
       invalid("missing literal parser `Parse_sql`")},
      {"parser contract in the manifest",
       [](M& m) { export_named(m, "parse_sql").signature.result = string_scalar(); },
       std::string(kEnvelopeV1)},
      {"delimiters without compiler, even bad ones",
       [](M& m) {
         // Empty delimiters would break the length rule as well, but the absent compiler export is
         // reported first.
         literal(m).template_export.reset();
         literal(m).template_delimiters = TemplateDelimiters{"", ""};
       },
       invalid("template delimiters require a template compiler export")},
      {"bad delimiters before the compiler lookup",
       [](M& m) {
         // 65 bytes is one over the limit, and `nowhere` is not an export. The delimiter message
         // wins, so the delimiters are checked before the compiler is looked up.
         literal(m).template_delimiters->close = std::string(65, '}');
         literal(m).template_export = "nowhere";
       },
       invalid(kDelimiterRule)},
      {"compiler without delimiters", [](M& m) { literal(m).template_delimiters.reset(); },
       std::string(kValid)},
      {"missing compiler", [](M& m) { literal(m).template_export = "compile"; },
       invalid("missing template compiler `compile`")},
      {"compiler breaking the parser contract",
       [](M& m) { export_named(m, "compile_sql").signature.parameters[0].optional = true; },
       std::string(kParserContract)},
      {"parser as compiler", [](M& m) { literal(m).template_export = "parse_sql"; }, not_a_plan},
      {"one export as parser and compiler", [](M& m) { literal(m).parser_export = "compile_sql"; },
       std::string(kValid)},
      {"plan without keys",
       [](M& m) {
         // Each plan row starts from the accepted type and changes one detail through references
         // into it, so the refusal can come from that detail alone.
         auto plan = templates::plan_type();
         auto& nodes = std::get<VT::Object>(plan.variant).schema.at("nodes");
         std::get<VT::Object>(std::get<VT::Array>(nodes.variant).element->variant)
             .schema.erase("keys");
         // The changed plan is wrapped in a correct result envelope again. A compiler must also
         // satisfy the parser contract, so a bare plan would not single out the plan comparison.
         export_named(m, "compile_sql").signature.result = literals::result_type(plan);
       },
       not_a_plan},
      {"plan with a nullable slot",
       [](M& m) {
         // Nullability is part of the comparison: an integer slot that may be null no longer
         // matches the plan's plain integer.
         auto plan = templates::plan_type();
         auto& nodes = std::get<VT::Object>(plan.variant).schema.at("nodes");
         std::get<VT::Object>(std::get<VT::Array>(nodes.variant).element->variant)
             .schema.at("slot") = scalar_type(ScalarType::Integer, true);
         export_named(m, "compile_sql").signature.result = literals::result_type(plan);
       },
       not_a_plan},
      {"plan with children of strings",
       [](M& m) {
         // The accepted plan has children as an array of integers, so changing the element type
         // deep inside must be noticed too.
         auto plan = templates::plan_type();
         auto& nodes = std::get<VT::Object>(plan.variant).schema.at("nodes");
         std::get<VT::Object>(std::get<VT::Array>(nodes.variant).element->variant)
             .schema.at("children") = array_of(string_scalar());
         export_named(m, "compile_sql").signature.result = literals::result_type(plan);
       },
       not_a_plan},
      {"plan with an added field",
       [](M& m) {
         // An extra field is refused as well, so the plan has to match exactly and not merely
         // contain the required fields.
         auto plan = templates::plan_type();
         std::get<VT::Object>(plan.variant).schema.emplace("extra", string_scalar());
         export_named(m, "compile_sql").signature.result = literals::result_type(plan);
       },
       not_a_plan},
  });
}

// Calls the contract check without a manifest around it, which leaves out name lookup and the
// order of the manifest checks.
TEST(Literals, ParserContract) {
  auto manifest = valid_manifest();
  // A copy, not a reference, so that each case can start from the untouched export.
  const ExportSpec base = export_named(manifest, "parse_sql");
  struct Case {
    const char* what;
    std::function<void(ExportSpec&)> change;
    std::string_view expected;
  };
  // Replaces the element type of the values array and leaves the rest of the envelope correct. The
  // lambda captures the type by value because it outlives this call.
  auto with_values = [](VT element) {
    return [element](ExportSpec& e) { e.signature.result = literals::result_type(element); };
  };
  // insert_or_assign serves two uses: an existing field such as `values` is replaced, and an
  // unknown one such as `extra` is added as a fourth field.
  auto envelope_field = [](std::string field, VT value) {
    return [field, value](ExportSpec& e) {
      auto envelope = literals::result_type(string_scalar());
      std::get<VT::Object>(envelope.variant).schema.insert_or_assign(field, value);
      e.signature.result = envelope;
    };
  };
  // The expected constant shows which stage refuses: first the call shape and execution rules,
  // then the envelope, then the values array, and last the details that share kUnsupported.
  const Case cases[] = {
      {"seeded", [](ExportSpec& e) { e.execution = ExecutionClass::Seeded; }, kParserContract},
      {"numeric", [](ExportSpec& e) { e.determinism = Determinism::Numeric; }, kParserContract},
      {"batch map", [](ExportSpec& e) { e.invocation = InvocationShape::BatchMap; },
       kParserContract},
      {"a capability", [](ExportSpec& e) { e.capabilities = {"fs:read"}; }, kParserContract},
      {"two parameters",
       [](ExportSpec& e) {
         e.signature.parameters.push_back({"more", string_scalar()});
       },
       kParserContract},
      {"no parameter", [](ExportSpec& e) { e.signature.parameters.clear(); }, kParserContract},
      {"optional parameter", [](ExportSpec& e) { e.signature.parameters[0].optional = true; },
       kParserContract},
      {"nullable string",
       [](ExportSpec& e) {
         e.signature.parameters[0].value = scalar_type(ScalarType::String, true);
       },
       kParserContract},
      {"tagged string",
       [](ExportSpec& e) { e.signature.parameters[0].value = tagged(ScalarType::String, "sql"); },
       kParserContract},
      {"any parameter name", [](ExportSpec& e) { e.signature.parameters[0].name = "anything"; },
       kValid},
      {"string result", [](ExportSpec& e) { e.signature.result = string_scalar(); }, kEnvelopeV1},
      {"no values",
       [](ExportSpec& e) {
         // The version here is a number instead of an integer, yet the missing values array is
         // reported. With values present, the same wrong version gives kUnsupported.
         e.signature.result = object({{"version", number()}});
       },
       kValuesArray},
      {"nullable values", envelope_field("values", array_of(string_scalar(), true)), kValuesArray},
      {"scalar values", envelope_field("values", string_scalar()), kValuesArray},
      {"date values", with_values(scalar_type(ScalarType::Date)), kUnsupported},
      {"tagged string values", with_values(tagged(ScalarType::String, "sql")), kUnsupported},
      {"dense values", with_values(dense({2})), kUnsupported},
      {"frame values",
       with_values(VT::Frame{FrameSchema{{{"c", number()}}, AdditionalColumns::Reject}, false}),
       kUnsupported},
      {"nullable integer values", with_values(scalar_type(ScalarType::Integer, true)), kValid},
      {"arrays of nullable arrays of booleans",
       with_values(array_of(array_of(scalar_type(ScalarType::Boolean), true))), kValid},
      {"object values",
       with_values(object({{"n", number()}, {"names", array_of(string_scalar())}})), kValid},
      {"a fourth field", envelope_field("extra", number()), kUnsupported},
      {"version of kind number", envelope_field("version", number()), kUnsupported},
      {"nullable diagnostics",
       [](ExportSpec& e) {
         auto envelope = literals::result_type(string_scalar());
         auto& diagnostics = std::get<VT::Object>(envelope.variant).schema.at("diagnostics");
         // Just the nullable flag of the diagnostics array changes; its element type stays
         // correct.
         std::get<VT::Array>(diagnostics.variant).nullable = true;
         e.signature.result = envelope;
       },
       kUnsupported},
      {"nullable diagnostic start",
       [](ExportSpec& e) {
         auto envelope = literals::result_type(string_scalar());
         auto& diagnostics = std::get<VT::Object>(envelope.variant).schema.at("diagnostics");
         auto& element = *std::get<VT::Array>(diagnostics.variant).element;
         // Reaches the diagnostic's own fields, so the check covers the whole nested type and not
         // just the outer three fields.
         std::get<VT::Object>(element.variant).schema.at("start") =
             scalar_type(ScalarType::Integer, true);
         e.signature.result = envelope;
       },
       kUnsupported},
      {"other members are not looked at",
       [](ExportSpec& e) {
         // Zero fuel, elementwise incrementality and documentation all pass here, because the
         // contract covers the signature, execution, determinism, invocation and capabilities.
         e.budget.fuel = 0;
         e.incrementality = Incrementality{Incrementality::Elementwise{}};
         e.documentation = "x";
       },
       kValid},
  };
  for (const auto& c : cases) {
    auto parser = base;
    c.change(parser);
    EXPECT_EQ(outcome(literals::validate_parser(parser)), c.expected) << c.what;
  }
}

TEST(Literals, PortableTypes) {
  struct Case {
    const char* what;
    VT value;
    bool portable;
  };
  // Nullable numbers and nullable inner arrays stay portable, while a type tag rules out even a
  // number. Containers depend on their contents: an object with a number and a handle fails
  // because of the handle, and an object without fields passes.
  const Case cases[] = {
      {"number", number(true), true},
      {"integer", scalar_type(ScalarType::Integer), true},
      {"boolean", scalar_type(ScalarType::Boolean), true},
      {"string", string_scalar(), true},
      {"bytes", scalar_type(ScalarType::Bytes), false},
      {"date time", scalar_type(ScalarType::DateTime), false},
      {"duration", scalar_type(ScalarType::Duration), false},
      {"complex", scalar_type(ScalarType::Complex64), false},
      {"tagged number", tagged(ScalarType::Number, "unit:m"), false},
      {"empty object", object({}), true},
      {"deep arrays", array_of(array_of(array_of(number()), true)), true},
      {"handle in an object", object({{"a", number()}, {"b", handle("h")}}), false},
      {"dense in an array", array_of(dense({2})), false},
  };
  for (const auto& c : cases) EXPECT_EQ(literals::portable_type(c.value), c.portable) << c.what;
}

#define S R"({"kind":"scalar","scalar":"string","nullable":false})"
#define I R"({"kind":"scalar","scalar":"integer","nullable":false})"

// Pins the exact text, in which object fields appear in key order: diagnostics, values, version.
// Objects are written without a nullable member, unlike arrays and scalars.
TEST(Literals, EnvelopeAndPlanForms) {
  EXPECT_EQ(
      to_compact_json(literals::result_type(number())),
      R"({"kind":"object","schema":{"diagnostics":{"kind":"array","element":{"kind":"object","schema":{"code":)" S
      R"(,"end":)" I R"(,"message":)" S R"(,"severity":)" S R"(,"start":)" I
      R"(}},"nullable":false},"values":{"kind":"array","element":{"kind":"scalar","scalar":"number","nullable":false},"nullable":false},"version":)" I
      R"(}})");
  EXPECT_EQ(
      to_compact_json(templates::plan_type()),
      R"({"kind":"object","schema":{"nodes":{"kind":"array","element":{"kind":"object","schema":{"children":{"kind":"array","element":)" I
      R"(,"nullable":false},"keys":{"kind":"array","element":)" S R"(,"nullable":false},"kind":)" S
      R"(,"slot":)" I R"(,"text":)" S R"(}},"nullable":false},"root":)" I R"(,"version":)" I
      R"(}})");
}

#undef S
#undef I

TEST(TemplateDelimiters, Rule) {
  const std::string e_acute = "\xC3\xA9";
  // Repeats whole UTF-8 units, so the test text never ends in the middle of a character.
  auto repeat = [](const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  struct Case {
    std::string open;
    std::string close;
    bool accepted;
  };
  // Length is counted in bytes: 32 two-byte letters make 64 and pass, 33 make 66 and fail. Tab,
  // newline, NUL, 0x7F and U+0085 are refused as control characters, while a space or U+00A0 is
  // allowed. The two delimiters may be equal, and the closing one may equal a usual opening one.
  // The NUL case passes an explicit length of 2, since the text would otherwise stop at `{`.
  const Case cases[] = {
      {"{{", "}}", true},
      {"", "}}", false},
      {"{{", "", false},
      {std::string(64, 'a'), "}", true},
      {std::string(65, 'a'), "}", false},
      {"{", std::string(65, 'a'), false},
      {repeat(e_acute, 32), "}", true},
      {repeat(e_acute, 33), "}", false},
      {"{\t", "}", false},
      {"{", "\n}", false},
      {"{\x7F", "}", false},
      {"{", "}\xC2\x85", false},
      {std::string("{\0", 2), "}", false},
      {"{ ", "\xC2\xA0}", true},
      {" ", " ", true},
      {"%%", "%%", true},
      {"{", "{{", true},
  };
  for (const auto& c : cases) {
    auto result = templates::validate_delimiters(c.open, c.close);
    EXPECT_EQ(result.has_value(), c.accepted) << c.open << " " << c.close;
    // The error is read only on a refusal, because an accepted result holds none.
    if (!result) {
      EXPECT_EQ(result.error(), kDelimiterRule);
    }
  }
}

}  // namespace
}  // namespace vexo::extension
