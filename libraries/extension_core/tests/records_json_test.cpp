/*
 * Checks the JSON forms of the extension records: what the reader accepts, what the writer gives
 * back and how refusals are worded. Most tests use round_trip, which reads a text into a record
 * and writes it out compactly, so one string comparison covers reading, defaults and member order
 * together. Failures come back as strings too, which lets accepted and refused inputs share a
 * table. The export tests derive inputs and expected outputs from two constant texts, a minimal
 * export and its written form. The digest test ties the signature hash to the same compact JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "vexo/extension/json_forms.hpp"

namespace vexo::extension {
namespace {

// The compact form of the record read from text, or "error: " and the reader's text.
template <class T>
std::string round_trip(std::string_view text) {
  auto value = json::read_document<T>(text);
  if (!value) return "error: " + value.error().text();
  return json::to_compact(*value);
}

// Both members are views, so the texts must outlive the expect_cases call. Literals do; a text
// built at run time, such as one_param below, has to be a named local.
struct RecordCase {
  std::string_view input;
  std::string_view expected;
};

// T cannot be deduced from the table, so callers name it. Mismatches use EXPECT, so the remaining
// cases still run, and the printed input tells which case failed.
template <class T>
void expect_cases(std::initializer_list<RecordCase> cases) {
  for (const auto& c : cases) {
    auto got = round_trip<T>(c.input);
    // An expected refusal without a place is compared without the place.
    const bool placeless =
        c.expected.starts_with("error: ") && c.expected.find(" at line ") == std::string::npos;
    // If the reader accepted the input after all, there is usually no place to find; find then
    // gives npos and substr keeps the whole text, so the comparison still fails with the full
    // output shown.
    if (placeless) got = got.substr(0, got.find(" at line "));
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

// This is the written form, with the "nullable":false that the inputs below leave out, so it
// serves as the expected value of a number type.
constexpr std::string_view kNumber = R"({"kind":"scalar","scalar":"number","nullable":false})";

TEST(SignatureJson, ReadsDefaultsAndWritesDeclaredOrder) {
  const std::string x_param =
      std::string(R"({"name":"x","value":)") + std::string(kNumber) + R"(,"optional":false})";
  const std::string one_param =
      R"({"parameters":[)" + x_param + R"(],"result":)" + std::string(kNumber) + "}";
  // An absent "parameters" reads as an empty list and an absent "optional" or "nullable" as false,
  // yet all of them are written out. The last two inputs, one with members out of order and one
  // made of positional arrays, must give the same text, one_param.
  expect_cases<FunctionSignature>({
      {R"({"result":{"kind":"scalar","scalar":"number"}})",
       R"({"parameters":[],"result":{"kind":"scalar","scalar":"number","nullable":false}})"},
      {R"({"result":{"kind":"scalar","scalar":"number"},"parameters":[{"value":{"kind":"scalar","scalar":"number"},"name":"x"}]})",
       one_param},
      {R"([[["x",["scalar","number"]]],["scalar","number"]])", one_param},
  });
  expect_cases<ParameterSpec>({
      {R"(["x",{"kind":"scalar","scalar":"number"},true])",
       R"({"name":"x","value":{"kind":"scalar","scalar":"number","nullable":false},"optional":true})"},
  });
}

TEST(SignatureJson, Refusals) {
  // The column counts from 1 and is that of the last character read. {"optional":true} has 17
  // characters, so the missing name is reported at 17, the closing brace, while an unknown key is
  // reported at its closing quote. For arrays the message states the full count of 3, although the
  // test above accepts two elements because the trailing "optional" has a default.
  expect_cases<ParameterSpec>({
      {R"({"name":"x","value":["scalar","number"],"optional":0})",
       "error: invalid type: integer `0`, expected a boolean at line 1 column 52"},
      {R"({"name":"x","value":["scalar","number"],"optional":"false"})",
       "error: invalid type: string \"false\", expected a boolean at line 1 column 58"},
      {R"({"name":"x","value":["scalar","number"],"default":1})",
       "error: unknown field `default`, expected one of `name`, `value`, `optional` at line 1 "
       "column 49"},
      {R"({"optional":true})", "error: missing field `name` at line 1 column 17"},
      {R"([])",
       "error: invalid length 0, expected struct ParameterSpec with 3 elements at line 1 column 2"},
      {R"(["x"])",
       "error: invalid length 1, expected struct ParameterSpec with 3 elements at line 1 column 5"},
      {R"(["x",["scalar","number"],true,1])", "error: trailing characters"},
      {R"({"name":"x","value":{"kind":0,"scalar":"integer"}})",
       "error: invalid type: integer `0`, expected variant identifier at line 1 column 29"},
      {R"(5)",
       "error: invalid type: integer `5`, expected struct ParameterSpec at line 1 column 1"},
  });
  // With two fields the message lists them as "a or b" instead of "one of". In array form
  // "parameters" has to be there to reach "result", so [[]] counts as length 1 and lacks the
  // result.
  expect_cases<FunctionSignature>({
      {R"({"parameters":[],"type":1})",
       "error: unknown field `type`, expected `parameters` or `result` at line 1 column 23"},
      {R"({"parameters":[]})", "error: missing field `result` at line 1 column 17"},
      {R"([[]])",
       "error: invalid length 1, expected struct FunctionSignature with 2 elements at line 1 "
       "column 4"},
  });
}

TEST(SignatureDigest, HashesTheSignatureAndEffectResult) {
  // The hashed text is a two-element array: the signature in its compact written form, then the
  // effect result, or null when there is none.
  const std::string golden =
      R"([{"parameters":[{"name":"x","value":{"kind":"scalar","scalar":"number","nullable":false},"optional":false}],"result":{"kind":"scalar","scalar":"number","nullable":false}},null])";
  FunctionSignature signature{{ParameterSpec{"x", scalar_type(ScalarType::Number), false}},
                              scalar_type(ScalarType::Number)};
  const auto digest = extension_signature_digest(signature, std::nullopt);
  EXPECT_EQ(digest, sha256_digest(golden));
  // The literal pins the digest itself. The line above compares two results of sha256_digest and
  // would still hold if that function changed its output.
  EXPECT_EQ(digest, "sha256:8578905c943b7a06806fd69e810e7e6794b801e41f22f98b2a69015f833966f9");

  // The second array element takes part in the hash, so the same signature with an effect result
  // gets another digest.
  EXPECT_NE(extension_signature_digest(signature, scalar_type(ScalarType::Number)), digest);
  auto reordered = signature;
  reordered.parameters.push_back({"y", scalar_type(ScalarType::Number), false});
  auto swapped = reordered;
  // Both signatures hold x and y and differ just in their order, so parameter order is part of the
  // digest and of equality.
  std::swap(swapped.parameters[0], swapped.parameters[1]);
  EXPECT_NE(extension_signature_digest(reordered, std::nullopt),
            extension_signature_digest(swapped, std::nullopt));
  EXPECT_NE(reordered, swapped);
  auto optional = signature;
  optional.parameters[0].optional = true;
  EXPECT_NE(optional, signature);
}

// Holds the seven members that have no default. The text is 150 characters long and ends in a
// single closing brace, which export_with and the column expected below rely on.
constexpr std::string_view kMinimalExport =
    R"({"name":"f","artifact":"a","entrypoint":"e","invocation":"scalar","execution":"pure","determinism":"exact","signature":{"result":["scalar","number"]}})";
// Capabilities, incrementality and budget are written with their defaults, whereas an absent
// effectResult, derivatives or documentation leaves no member at all.
constexpr std::string_view kMinimalExportWritten =
    R"({"name":"f","artifact":"a","entrypoint":"e","invocation":"scalar","execution":"pure","determinism":"exact","signature":{"parameters":[],"result":{"kind":"scalar","scalar":"number","nullable":false}},"capabilities":[],"incrementality":{"kind":"whole"},"budget":{"fuel":50000000,"timeoutMs":5000,"maxMemoryBytes":67108864,"maxOutputBytes":16777216}})";

// The minimal export with one more member spliced in before the closing brace.
std::string export_with(std::string_view member) {
  std::string text(kMinimalExport);
  // size() - 1 is the index of the final brace, so the new member lands after "signature", and the
  // comma is needed because members precede it.
  text.insert(text.size() - 1, std::string(",") + std::string(member));
  return text;
}

// The written minimal export with its "capabilities".."budget" tail replaced.
std::string written_with(std::string_view from, std::string_view replacement) {
  std::string text(kMinimalExportWritten);
  auto at = text.find(from);
  // The from text must occur in the written form: if find returns npos, replace throws
  // std::out_of_range. Only the first occurrence is replaced.
  text.replace(at, from.size(), replacement);
  return text;
}

TEST(ExportJson, DefaultsAndCanonicalOrder) {
  EXPECT_EQ(round_trip<ExportSpec>(kMinimalExport), kMinimalExportWritten);
  // For these optional members null means the same as absence, and neither is written back.
  EXPECT_EQ(round_trip<ExportSpec>(export_with(R"("effectResult":null)")), kMinimalExportWritten);
  EXPECT_EQ(round_trip<ExportSpec>(export_with(R"("derivatives":null,"documentation":null)")),
            kMinimalExportWritten);
  // Capabilities come back sorted and without repeats: b, a, b is written as a, b.
  EXPECT_EQ(round_trip<ExportSpec>(export_with(R"("capabilities":["b","a","b"])")),
            written_with(R"("capabilities":[])", R"("capabilities":["a","b"])"));
  // The repeat is detected at the key, before its value matters. The inserted comma is character
  // 150 and the 11 characters of the quoted key end at 161.
  EXPECT_EQ(round_trip<ExportSpec>(export_with(R"("execution":{"pure":null})")),
            "error: duplicate field `execution` at line 1 column 161");
  // A stray named member beside "whole" is ignored, unlike one beside "window", which the Refusals
  // test shows being rejected.
  EXPECT_EQ(
      round_trip<ExportSpec>(export_with(R"("incrementality":{"kind":"whole","lookbehind":1})")),
      kMinimalExportWritten);
  // The tag need not come first: "lookahead" is met before "kind" and must still reach the window
  // variant.
  EXPECT_EQ(
      round_trip<ExportSpec>(
          export_with(R"("incrementality":{"lookahead":2,"kind":"window","lookbehind":1})")),
      written_with(R"({"kind":"whole"})", R"({"kind":"window","lookbehind":1,"lookahead":2})"));
  EXPECT_EQ(round_trip<ExportSpec>(export_with(R"("incrementality":["elementwise"])")),
            written_with(R"({"kind":"whole"})", R"({"kind":"elementwise"})"));
  // Sets the members that the minimal form lacks, to show where they are written: effectResult and
  // derivatives go between signature and capabilities, documentation goes last. The budget array
  // fills fuel, timeoutMs, maxMemoryBytes and maxOutputBytes in that order.
  EXPECT_EQ(
      round_trip<ExportSpec>(export_with(
          R"("effectResult":{"kind":"handle","handle_kind":"t"},"documentation":"d","derivatives":{"activeParameters":[0],"schemaVersion":1},"budget":[1,2,3,4])")),
      written_with(
          R"("capabilities":[],"incrementality":{"kind":"whole"},"budget":{"fuel":50000000,"timeoutMs":5000,"maxMemoryBytes":67108864,"maxOutputBytes":16777216})",
          R"("effectResult":{"kind":"handle","handle_kind":"t"},"derivatives":{"schemaVersion":1,"activeParameters":[0]},"capabilities":[],"incrementality":{"kind":"whole"},"budget":{"fuel":1,"timeoutMs":2,"maxMemoryBytes":3,"maxOutputBytes":4},"documentation":"d")"));

  // An enumeration value may also be an object with one key and null, so {"pure":null} reads the
  // same as "pure".
  const std::string reordered =
      R"({"signature":{"result":["scalar","number"]},"determinism":"exact","execution":{"pure":null},"invocation":"scalar","entrypoint":"e","artifact":"a","name":"f"})";
  EXPECT_EQ(round_trip<ExportSpec>(reordered), kMinimalExportWritten);
  // Seven elements are enough in array form; the other six of the 13 fields take their defaults.
  EXPECT_EQ(
      round_trip<ExportSpec>(R"(["f","a","e","scalar","pure","exact",[[],["scalar","number"]]])"),
      kMinimalExportWritten);
}

TEST(ExportJson, Refusals) {
  const std::string_view kKeys =
      "one of `name`, `artifact`, `entrypoint`, `invocation`, `execution`, `determinism`, "
      "`signature`, `effectResult`, `derivatives`, `capabilities`, `incrementality`, `budget`, "
      "`documentation`";
  // Owns its strings, because export_with returns temporaries that views such as those in
  // RecordCase would outlive.
  struct Refusal {
    std::string input;
    std::string message;
  };
  // A budget that is given must be complete, since the defaults apply to the whole record and not
  // to single members. Lengths of incrementality arrays leave out the tag, so ["window",1] has
  // length 1. 4294967296 is 2^32, one more than a u32 can hold. An extra element after "whole" is
  // refused even though an extra named member is not.
  const Refusal cases[] = {
      {export_with(R"("budget":{"fuel":1,"timeoutMs":2,"maxMemoryBytes":3})"),
       "missing field `maxOutputBytes`"},
      {R"({"artifact":"a"})", "missing field `name`"},
      {export_with(R"("version":1)"), "unknown field `version`, expected " + std::string(kKeys)},
      {export_with(R"("incrementality":"whole")"),
       "invalid type: string \"whole\", expected internally tagged enum Incrementality"},
      {export_with(R"("incrementality":{"kind":"window","lookbehind":1,"lookahead":2,"stride":1})"),
       "unknown field `stride`, expected `lookbehind` or `lookahead`"},
      {export_with(R"("incrementality":{"kind":"window","lookbehind":4294967296,"lookahead":0})"),
       "invalid value: integer `4294967296`, expected u32"},
      {export_with(R"("incrementality":{"kind":"window","lookahead":0})"),
       "missing field `lookbehind`"},
      {export_with(R"("incrementality":{"kind":"window","lookbehind":0,"lookbehind":0})"),
       "duplicate field `lookbehind`"},
      {export_with(R"("incrementality":{"kind":"Window"})"),
       "unknown variant `Window`, expected one of `whole`, `elementwise`, `window`"},
      {export_with(R"("incrementality":{"kind":2})"),
       "invalid type: integer `2`, expected variant identifier"},
      {export_with(R"("incrementality":{"lookbehind":1})"), "missing field `kind`"},
      {export_with(R"("incrementality":{"kind":"whole","kind":"whole"})"),
       "duplicate field `kind`"},
      {export_with(R"("incrementality":[])"), "missing field `kind`"},
      {export_with(R"("incrementality":["window",1])"),
       "invalid length 1, expected struct variant Incrementality::Window with 2 elements"},
      {export_with(R"("incrementality":["window",1,2,3])"),
       "invalid length 3, expected 2 elements in sequence"},
      {export_with(R"("incrementality":["whole",1])"),
       "invalid length 1, expected 0 elements in sequence"},
      {export_with(R"("budget":[1,2,3])"),
       "invalid length 3, expected struct ResourceBudget with 4 elements"},
      {export_with(R"("budget":{"fuel":-1})"), "invalid value: integer `-1`, expected u64"},
      {R"(["f","a"])", "invalid length 2, expected struct ExportSpec with 13 elements"},
  };
  for (const auto& c : cases) {
    auto read = json::read_document<ExportSpec>(c.input);
    // ASSERT, because the lines below read error(), which needs a refusal to be present.
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().message, c.message) << c.input;
    // Checks just that a place was attached; the column is left open here.
    EXPECT_NE(read.error().line, 0u) << c.input;
  }
}

TEST(ExportJson, EnumerationForms) {
  // The value is spliced in as raw JSON, so callers supply the quotes themselves. The result is
  // the enumeration name on success and the bare message on refusal, so both can be compared as
  // text.
  auto execution = [](std::string_view value) {
    auto text =
        std::string(
            R"({"name":"f","artifact":"a","entrypoint":"e","invocation":"scalar","execution":)") +
        std::string(value) +
        R"(,"determinism":"exact","signature":{"result":["scalar","number"]}})";
    auto read = json::read_document<ExportSpec>(text);
    return read ? std::string(json::enum_name(read->execution)) : read.error().message;
  };
  EXPECT_EQ(execution(R"("effectful")"), "effectful");
  EXPECT_EQ(execution(R"({"seeded":null})"), "seeded");
  EXPECT_EQ(execution(R"("Pure")"),
            "unknown variant `Pure`, expected one of `pure`, `seeded`, `effectful`");
  // A bare number here is refused with "expected value", not with the "invalid type" text that a
  // numeric "kind" gives in an incrementality.
  EXPECT_EQ(execution("0"), "expected value");
}

TEST(DerivativeJson, FormsAndRefusals) {
  // Unlike capabilities, activeParameters keeps its order and repeats, so [1,1] survives the round
  // trip. In {} both required fields are missing and the first in declared order, schemaVersion,
  // is named.
  expect_cases<ExtensionDerivativeSpec>({
      {R"({"schemaVersion":1,"activeParameters":[0],"jvpExport":null})",
       R"({"schemaVersion":1,"activeParameters":[0]})"},
      {R"({"vjpExport":"v","jvpExport":"j","activeParameters":[1,1],"schemaVersion":1})",
       R"({"schemaVersion":1,"activeParameters":[1,1],"jvpExport":"j","vjpExport":"v"})"},
      {R"([1,[0],null,"v"])", R"({"schemaVersion":1,"activeParameters":[0],"vjpExport":"v"})"},
      {R"({"schemaVersion":1})", "error: missing field `activeParameters` at line 1 column 19"},
      {R"({})", "error: missing field `schemaVersion` at line 1 column 2"},
      {R"({"schemaVersion":1,"activeParameters":[-1]})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 41"},
      {R"({"schemaVersion":1,"activeParameters":[4294967296]})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
      {R"({"schemaVersion":1,"activeParameters":[],"hessian":"h"})",
       "error: unknown field `hessian`, expected one of `schemaVersion`, `activeParameters`, "
       "`jvpExport`, `vjpExport` at line 1 column 50"},
      {R"([1])",
       "error: invalid length 1, expected struct ExtensionDerivativeSpec with 4 elements at line "
       "1 column 3"},
      {R"([1,[],null,null,1])", "error: trailing characters"},
  });
}

TEST(LiteralJson, FormsAndRefusals) {
  // The two template members are optional and independent as far as the reader is concerned; null
  // drops them. A null in an array holds the place of an omitted field, so five elements are one
  // too many even when two are null.
  expect_cases<LiteralSpec>({
      {R"({"parserExport":"p","name":"n","templateExport":null,"templateDelimiters":null})",
       R"({"name":"n","parserExport":"p"})"},
      {R"({"name":"sql","parserExport":"parse_sql","templateExport":"compile_sql","templateDelimiters":{"close":"}","open":"${"}})",
       R"({"name":"sql","parserExport":"parse_sql","templateExport":"compile_sql","templateDelimiters":{"open":"${","close":"}"}})"},
      {R"(["n","p","t",["{{","}}"]])",
       R"({"name":"n","parserExport":"p","templateExport":"t","templateDelimiters":{"open":"{{","close":"}}"}})"},
      {R"({"name":"n"})", "error: missing field `parserExport` at line 1 column 12"},
      {R"({"templateExport":"t"})", "error: missing field `name` at line 1 column 22"},
      {R"(["n"])",
       "error: invalid length 1, expected struct LiteralSpec with 4 elements at line 1 column 5"},
      {R"(["n","p",null,null,1])", "error: trailing characters"},
      {R"({"name":1,"parserExport":"p"})",
       "error: invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"n","parserExport":"p","templateDelimiters":"{{"})",
       "error: invalid type: string \"{{\", expected struct TemplateDelimiters at line 1 column "
       "56"},
      {R"({"name":"n","parserExport":"p","kind":1})",
       "error: unknown field `kind`, expected one of `name`, `parserExport`, `templateExport`, "
       "`templateDelimiters` at line 1 column 37"},
  });
  // Both delimiters are required, so one alone is refused in object form and in array form alike.
  expect_cases<TemplateDelimiters>({
      {R"(["{{","}}"])", R"({"open":"{{","close":"}}"})"},
      {R"({"open":"{{"})", "error: missing field `close` at line 1 column 13"},
      {R"({"open":"{{","close":"}}","escape":"\\"})",
       "error: unknown field `escape`, expected `open` or `close` at line 1 column 34"},
      {R"(["{{"])",
       "error: invalid length 1, expected struct TemplateDelimiters with 2 elements at line 1 "
       "column 6"},
      {R"(["{{","}}","x"])", "error: trailing characters"},
  });
}

}  // namespace
}  // namespace vexo::extension
