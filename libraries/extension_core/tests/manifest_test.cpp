/*
 * Tests how a manifest is read from JSON, written back and digested, and which inputs the reader
 * refuses. Text goes through read_manifest_document into a record, and the record goes out either
 * as compact JSON in declaration order or as a value tree with sorted keys. The digest is taken
 * over the compact text, so differently spelled inputs with the same content share one digest.
 * Refusal tests complete a shared, unclosed manifest head with one faulty member and compare the
 * message. Apart from the product ID rule, these tests read records without validating them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vexo/extension/json_forms.hpp"

namespace vexo::extension {
namespace {

// Spliced into texts that are built at run time. The constant manifests below have to spell it out
// inside their raw strings.
constexpr std::string_view kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Deliberately wordy: it states a default format, gives a null profile, leaves out defaulted
// members and repeats the metadata key `z`. Reading has to even all of this out.
constexpr std::string_view kManifest = R"({
  "schemaVersion": 2,
  "abiMajor": 1,
  "abiMinor": 2,
  "name": "acme/stats",
  "version": "1.0.0",
  "artifacts": [
    {"id": "main", "engine": "wasm", "format": "core_module", "languageProfile": null,
     "path": "main.wasm", "digest": "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}
  ],
  "exports": [
    {"name": "mean", "artifact": "main", "entrypoint": "mean", "invocation": "scalar",
     "execution": "pure", "determinism": "exact",
     "signature": {"parameters": [{"name": "x", "value": {"kind": "dense", "element": "number", "shape": [null]}}],
                   "result": {"kind": "scalar", "scalar": "number"}}}
  ],
  "metadata": {"z": "last", "a": "first", "z": "later"}
}
)";

// Shows what the writer drops and what it adds. The core_module format, the null profile and the
// empty literals disappear, while capabilities, incrementality, budget and the nullable flags
// appear with their defaults. Metadata comes out in key order.
constexpr std::string_view kManifestCompact =
    R"({"schemaVersion":2,"abiMajor":1,"abiMinor":2,"name":"acme/stats","version":"1.0.0","artifacts":[{"id":"main","engine":"wasm","path":"main.wasm","digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}],"exports":[{"name":"mean","artifact":"main","entrypoint":"mean","invocation":"scalar","execution":"pure","determinism":"exact","signature":{"parameters":[{"name":"x","value":{"kind":"dense","element":"number","shape":[null],"element_nullable":false,"nullable":false},"optional":false}],"result":{"kind":"scalar","scalar":"number","nullable":false}},"capabilities":[],"incrementality":{"kind":"whole"},"budget":{"fuel":50000000,"timeoutMs":5000,"maxMemoryBytes":67108864,"maxOutputBytes":16777216}}],"metadata":{"a":"first","z":"later"}})";

// For input that is expected to be good. A failed read is recorded and an empty manifest returned,
// so the calling test carries on and its later comparisons fail too.
PackageManifest read(std::string_view text) {
  auto manifest = read_manifest_document(text);
  EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().display());
  return manifest ? *manifest : PackageManifest{};
}

TEST(ManifestRecord, CompactFormAndDigest) {
  auto manifest = read(kManifest);
  EXPECT_EQ(manifest.to_compact_json(), kManifestCompact);
  // Ties the digest to the exact bytes of the compact form. A change in member order, omitted
  // defaults or number spelling in the writer would alter the digests of manifests that themselves
  // stayed the same.
  EXPECT_EQ(manifest.digest(), sha256_digest(kManifestCompact));
  EXPECT_EQ(read(kManifestCompact), manifest);
  // The key occurs twice in the input, and the later value wins without an error.
  EXPECT_EQ(manifest.metadata.at("z"), "later");
}

TEST(ManifestRecord, SpellingDoesNotChangeTheDigest) {
  // Mixes the accepted spellings: members in another order, records and value types as positional
  // arrays, and enum values as an object with a null member. The empty literals list and the null
  // effectResult count the same as leaving them out.
  const std::string reordered =
      std::string(
          R"({"metadata":{"a":"first","z":"later"},"literals":[],"exports":[{"signature":{"result":["scalar","number"],"parameters":[["x",["dense","number",[null]]]]},"determinism":"exact","execution":"pure","invocation":{"scalar":null},"entrypoint":"mean","artifact":"main","name":"mean","effectResult":null}],)") +
      R"("artifacts":[{"digest":")" + std::string(kDigest) +
      R"(","path":"main.wasm","engine":{"wasm":null},"id":"main"}],"version":"1.0.0","name":"acme/stats","abiMinor":2,"abiMajor":1,"schemaVersion":2})";
  EXPECT_EQ(read(reordered).digest(), read(kManifest).digest());

  auto with_literal = read(kManifest);
  // The export `mean` would not do as a literal parser, but writing and digesting do not validate,
  // so the record is enough for this test.
  with_literal.literals.push_back({"sql", "mean", std::nullopt, std::nullopt});
  EXPECT_NE(with_literal.digest(), read(kManifest).digest());
  // Literals are written just before the metadata, and the two unset template members are left out
  // instead of being written as null.
  EXPECT_NE(with_literal.to_compact_json().find(
                R"(,"literals":[{"name":"sql","parserExport":"mean"}],"metadata")"),
            std::string::npos);
}

TEST(ManifestRecord, MinimalManifestTakesDefaults) {
  auto manifest =
      read(R"({"schemaVersion":1,"abiMajor":1,"abiMinor":0,"name":"a/b","version":"1.0.0"})");
  EXPECT_TRUE(manifest.artifacts.empty());
  EXPECT_TRUE(manifest.exports.empty());
  EXPECT_TRUE(manifest.literals.empty());
  EXPECT_TRUE(manifest.metadata.empty());
  EXPECT_FALSE(manifest.commercial_admission);
  // Artifacts, exports and metadata are written even when empty, while the literals and the
  // admission vanish. The digest depends on this difference.
  EXPECT_EQ(
      manifest.to_compact_json(),
      R"({"schemaVersion":1,"abiMajor":1,"abiMinor":0,"name":"a/b","version":"1.0.0","artifacts":[],"exports":[],"metadata":{}})");
  // A manifest may also be an array in declaration order. Five elements suffice, because the
  // remaining members all have defaults.
  auto positional = read(R"([1,1,0,"a/b","1.0.0"])");
  EXPECT_EQ(positional, manifest);
}

TEST(ManifestRecord, ArtifactAndAdmissionForms) {
  // Artifacts are given as arrays of six elements, with one format as a plain name and the other
  // as an object with a null member. The reader accepts a luau artifact with the component format.
  auto manifest = read(
      std::string(
          R"({"schemaVersion":3,"abiMajor":1,"abiMinor":0,"name":"a/b","version":"1.0.0",)") +
      R"("commercialAdmission":{"productId":"Pro Suite","profile":{"required-v1":null}},)" +
      R"("artifacts":[["n","native","native_capsule","c","n.zip",")" + std::string(kDigest) +
      R"("],["l","luau",{"component":null},null,"l.luau",")" + std::string(kDigest) + R"("]]})");
  // Both formats are written because neither is the default, whereas the null profile of the
  // second artifact is dropped. The profile now precedes the product ID, in declaration order and
  // not in the order of the input.
  EXPECT_EQ(
      manifest.to_compact_json(),
      std::string(
          R"({"schemaVersion":3,"abiMajor":1,"abiMinor":0,"name":"a/b","version":"1.0.0","commercialAdmission":{"profile":"required-v1","productId":"Pro Suite"},"artifacts":[{"id":"n","engine":"native","format":"native_capsule","languageProfile":"c","path":"n.zip","digest":")") +
          std::string(kDigest) +
          R"("},{"id":"l","engine":"luau","format":"component","path":"l.luau","digest":")" +
          std::string(kDigest) + R"("}],"exports":[],"metadata":{}})");
  // Asserted rather than expected, since the next line dereferences the pointer.
  ASSERT_NE(manifest.find_artifact("l"), nullptr);
  EXPECT_EQ(manifest.find_artifact("l")->format, ArtifactFormat::Component);
  EXPECT_EQ(manifest.find_artifact("L"), nullptr);
  // The value tree orders its keys alphabetically, so `digest` comes first here, whereas the
  // compact text of the manifest starts an artifact with `id`.
  auto tree = json::to_value(manifest.artifacts[1]);
  EXPECT_EQ(json::write_compact(tree),
            std::string(R"({"digest":")") + std::string(kDigest) +
                R"(","engine":"luau","format":"component","id":"l","path":"l.luau"})");
}

TEST(ManifestRecord, LookupsTakeTheFirstExactMatch) {
  auto manifest = read(kManifest);
  manifest.exports.push_back(manifest.exports.front());
  // Gives the duplicate a different entrypoint, as otherwise the test could not tell which of the
  // two exports was found.
  manifest.exports.back().entrypoint = "second";
  ASSERT_NE(manifest.find_export("mean"), nullptr);
  EXPECT_EQ(manifest.find_export("mean")->entrypoint, "mean");
  EXPECT_EQ(manifest.find_export("Mean"), nullptr);
  EXPECT_EQ(manifest.find_export("mea"), nullptr);
  // Comparing addresses shows that the lookup returns a pointer into the manifest and not to a
  // copy, so it stays good only while the artifacts are left in place.
  EXPECT_EQ(manifest.find_artifact("main"), &manifest.artifacts.front());
}

// Left without its closing brace so that a test can add a member or just close it. It is 75
// characters long, and the columns in the expected messages count on that.
constexpr std::string_view kHead =
    R"({"schemaVersion":1,"abiMajor":1,"abiMinor":0,"name":"a/b","version":"1.0.0")";

// The member is pasted in as raw text, name included, so it can hold JSON that a manifest writer
// would not produce.
std::string manifest_with(std::string_view member) {
  return std::string(kHead) + "," + std::string(member) + "}";
}

// Each array type adds one object level around a scalar type. With 0 the result is the bare
// scalar, and with 2 the scalar sits inside two objects.
std::string nested_value_type(std::size_t arrays) {
  std::string text;
  for (std::size_t i = 0; i < arrays; ++i) text += R"({"kind":"array","element":)";
  text += R"({"kind":"scalar","scalar":"number"})";
  for (std::size_t i = 0; i < arrays; ++i) text += "}";
  return text;
}

// Yields an `exports` member for manifest_with. The closing text ends the signature, the export
// and the list; the outer brace is added by the caller.
std::string export_returning(const std::string& result) {
  return R"("exports":[{"name":"f","artifact":"a","entrypoint":"e","invocation":"scalar","execution":"pure","determinism":"exact","signature":{"result":)" +
         result + "}}]";
}

TEST(ManifestRecord, ReadingRefusals) {
  const std::string artifact_keys =
      "one of `id`, `engine`, `format`, `languageProfile`, `path`, `digest`";
  struct Refusal {
    std::string input;
    std::string message;
  };
  // Columns point at the last byte read. For `description`, 75 characters of kHead, one comma and
  // 13 for the quoted key give column 89. For 65536 the digits end at column 48, while for -1 they
  // end at 45. Inserting a character into an input before the fault moves its column.
  const Refusal cases[] = {
      {manifest_with(R"("description":"x")"),
       "unknown field `description`, expected one of `schemaVersion`, `abiMajor`, `abiMinor`, "
       "`name`, `version`, `commercialAdmission`, `artifacts`, `exports`, `literals`, `metadata` "
       "at line 1 column 89"},
      {R"({"schemaVersion":1,"abiMajor":1,"abiMinor":0})",
       "missing field `name` at line 1 column 45"},
      {R"({"schemaVersion":1,"abiMajor":1,"abiMinor":65536,"name":"a/b","version":"1.0.0"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 48"},
      {R"({"schemaVersion":1,"abiMajor":1,"abiMinor":-1,"name":"a/b","version":"1.0.0"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 45"},
      {R"({"schemaVersion":1.0,"abiMajor":1,"abiMinor":0,"name":"a/b","version":"1.0.0"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {manifest_with(R"("artifacts":[{"id":"a","engine":"WASM","path":"p","digest":"d"}])"),
       "unknown variant `WASM`, expected one of `wasm`, `luau`, `native` at line 1 column 114"},
      {manifest_with(R"("artifacts":[{"id":"a","engine":"wasm","path":"p","digest":"d","sha":1}])"),
       "unknown field `sha`, expected " + artifact_keys + " at line 1 column 144"},
      {manifest_with(R"("artifacts":[["a","wasm","core_module",null,"p"]])"),
       "invalid length 5, expected struct ArtifactSpec with 6 elements at line 1 column 124"},
      {manifest_with(R"("commercialAdmission":{"profile":"required-v2","productId":"p"})"),
       "unknown variant `required-v2`, expected `required-v1` at line 1 column 122"},
      {manifest_with(R"("commercialAdmission":{"profile":"required-v1","productId":"p","x":1})"),
       "unknown field `x`, expected `profile` or `productId` at line 1 column 142"},
      {std::string(kHead) + "} x", "trailing characters"},
      {manifest_with(export_returning(nested_value_type(123))), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto read = read_manifest_document(c.input);
    // Stops the test here if the input was accepted, because the lines below read the error.
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().code, ExtensionErrorCode::ManifestInvalid);
    EXPECT_TRUE(read.error().details.empty());
    const std::string expected = "invalid extension manifest JSON: " + c.message;
    // Compares just the beginning of the message, so a case may leave out the position, as
    // `trailing characters` and `recursion limit exceeded` do.
    EXPECT_EQ(read.error().message.substr(0, expected.size()), expected) << c.input;
  }
  // Whitespace after the document is fine, in contrast to the stray `x` refused above.
  EXPECT_TRUE(read_manifest_document(std::string(kHead) + "}\n"));
  // The deepest accepted nesting: manifest, exports, export and signature make 4 levels, then 122
  // arrays and the scalar make 127. With 123 arrays the depth is 128, which is refused above.
  EXPECT_TRUE(read_manifest_document(manifest_with(export_returning(nested_value_type(122)))));
}

TEST(ManifestRecord, NullIsRefusedWhereNoDefaultStandsForIt) {
  struct Refusal {
    std::string member;
    std::string_view expected;
  };
  // Having a default for an absent member does not make null acceptable. The artifact format shows
  // this best: leaving it out means core_module, but writing null is an error.
  const Refusal cases[] = {
      {R"("commercialAdmission":null)", "expected struct CommercialAdmission"},
      {R"("artifacts":null)", "expected a sequence"},
      {R"("exports":null)", "expected a sequence"},
      {R"("literals":null)", "expected a sequence"},
      {R"("metadata":null)", "expected a map"},
      {R"("metadata":{"a":1})", "expected a string"},
      {R"("artifacts":[{"id":"a","engine":"wasm","format":null,"path":"p","digest":"d"}])",
       "expected value"},
  };
  for (const auto& c : cases) {
    auto read = read_manifest_document(manifest_with(c.member));
    ASSERT_FALSE(read) << c.member;
    const auto& message = read.error().message;
    // Searches inside the message, as these cases are about the expected type and not about the
    // wording or position around it.
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
  // The language profile is optional in the record itself, so null is a proper value and reads as
  // not set.
  auto profile = read(manifest_with(
      R"("artifacts":[{"id":"a","engine":"wasm","languageProfile":null,"path":"p","digest":"d"}])"));
  EXPECT_FALSE(profile.artifacts.at(0).language_profile);
}

TEST(CommercialAdmission, ProductIdIsACanonicalBoundedLabel) {
  struct Case {
    std::string product_id;
    bool accepted;
  };
  // The limit is 256 bytes, so 257 letters fail. Whitespace at the edge is refused, including the
  // three-byte ideographic space, but a space between words is allowed. Control characters are
  // refused anywhere, and U+0085 and U+009F count among them although they take two bytes in
  // UTF-8; an accented letter passes.
  const Case cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {" pro", false},
      {"pro\t", false},
      {"pro\nsuite", false},
      {"pro suite", true},
      {"pro\x7fsuite", false},
      {"pro\xC2\x85", false},
      {"pro\xC2\x9Fsuite", false},
      {"\xE3\x80\x80pro", false},
      {"pr\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    // Built directly instead of being read from JSON, so the rule is tested without any parsing or
    // escaping in between.
    CommercialAdmission admission{CommercialAdmissionProfile::RequiredV1, c.product_id};
    auto result = admission.validate();
    EXPECT_EQ(result.has_value(), c.accepted) << c.product_id;
    if (!result) {
      EXPECT_EQ(result.error().display(),
                "VEXO_EXTENSION_MANIFEST_INVALID: commercial product ID must be a canonical "
                "bounded label");
    }
  }
}

}  // namespace
}  // namespace vexo::extension

namespace vexo::extension {
namespace {

// A manifest touching every member: frames, dense blocks, nested objects, derivative
// contracts, window incrementality, literals and an admission.
constexpr std::string_view kFullManifest = R"({
  "schemaVersion": 3, "abiMajor": 1, "abiMinor": 2, "name": "acme/full", "version": "2.1.0",
  "commercialAdmission": {"profile": "required-v1", "productId": "Acme Pro"},
  "artifacts": [{"id": "main", "engine": "wasm", "format": "component", "languageProfile": "rust",
                 "path": "main.wasm", "digest": "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}],
  "exports": [{
    "name": "fit", "artifact": "main", "entrypoint": "fit", "invocation": "reduce",
    "execution": "effectful", "determinism": "numeric",
    "signature": {"parameters": [
        {"name": "rows", "value": {"kind": "frame", "nullable": true, "schema": {"additionalColumns": "ignore",
          "columns": [{"name": "x", "value": {"kind": "scalar", "scalar": "number", "type_tag": "unit:m"}, "optional": true}]}}},
        {"name": "opts", "value": {"kind": "object", "schema": {"b": {"kind": "array", "element": {"kind": 1, "element": "complex64", "shape": [2, null], "element_nullable": true}}, "a": {"kind": "handle", "handle_kind": "h"}}}, "optional": true}],
      "result": {"kind": "handle", "handle_kind": "async_ticket"}},
    "effectResult": {"kind": "scalar", "scalar": "duration", "nullable": true},
    "derivatives": {"schemaVersion": 1, "activeParameters": [0, 1], "jvpExport": "fit_jvp"},
    "capabilities": ["net", "clock", "net"],
    "incrementality": {"kind": "window", "lookbehind": 3, "lookahead": 0},
    "budget": {"fuel": 18446744073709551615, "timeoutMs": 0, "maxMemoryBytes": 1, "maxOutputBytes": 2},
    "documentation": "Fits \"rows\"\u0000 \u00e9"}],
  "literals": [{"name": "sql", "parserExport": "fit", "templateExport": "fit", "templateDelimiters": ["${", "}"]}],
  "metadata": {"b": "2", "a": "1"}
})";

// Runs a small and a full manifest through both output forms. The full one adds what is easily
// lost: the largest 64-bit fuel value, a NUL and an accented letter in the documentation, a
// numeric type kind and positional delimiters. It is only read, not validated, so its `fit_jvp`
// may name an export that is not there.
TEST(ManifestRoundTrip, CompactAndValueFormsReadBackToTheSameRecord) {
  for (auto text : {kManifest, kFullManifest}) {
    auto manifest = read_manifest_document(text);
    // The record is dereferenced from here on, so a failed read has to end the test.
    ASSERT_TRUE(manifest) << manifest.error().display();
    const auto compact = manifest->to_compact_json();
    auto again = read_manifest_document(compact);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, *manifest);
    // Writing the reread record must give the same bytes, which is what keeps the digest stable
    // from one round trip to the next.
    EXPECT_EQ(again->to_compact_json(), compact);
    EXPECT_EQ(again->digest(), manifest->digest());

    auto tree = json::to_value(*manifest);
    json::Value sorted = tree;
    // Sorts a copy and compares it with the tree, to show that to_value already delivers its keys
    // in order.
    json::sort_keys(sorted);
    EXPECT_EQ(tree, sorted);
    // Rebuilds the record straight from the tree, a route that involves no JSON text at all.
    auto from_tree = json::from_value<PackageManifest>(tree);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_EQ(*from_tree, *manifest);
  }
}

TEST(ManifestRoundTrip, EveryNestedMemberTakesPartInEquality) {
  auto base = *read_manifest_document(kFullManifest);
  auto& fit = base.exports.at(0);
  // The input lists `net`, `clock`, `net`; the set drops the repeat and orders the rest, so
  // neither affects equality or the digest.
  EXPECT_EQ(fit.capabilities, (std::set<std::string>{"clock", "net"}));
  EXPECT_EQ(std::get<Incrementality::Window>(fit.incrementality.variant).lookbehind, 3u);

  // Each entry changes one member, several of them deeply nested. Lowering the fuel by one is a
  // sharp case: the two values differ only in the last digit of a 64-bit number, which a detour
  // through a double would lose.
  std::vector<std::function<void(PackageManifest&)>> changes = {
      [](PackageManifest& m) { m.commercial_admission->product_id += "x"; },
      [](PackageManifest& m) { m.artifacts[0].language_profile.reset(); },
      [](PackageManifest& m) { m.exports[0].derivatives->active_parameters.pop_back(); },
      [](PackageManifest& m) { m.exports[0].effect_result.reset(); },
      [](PackageManifest& m) { m.exports[0].budget.fuel -= 1; },
      [](PackageManifest& m) { m.exports[0].signature.parameters[1].optional = false; },
      [](PackageManifest& m) {
        auto& frame =
            std::get<ValueType::Frame>(m.exports[0].signature.parameters[0].value.variant);
        // Replaces the column type by a plain number, which removes its `unit:m` tag and leaves
        // the column's name and optional flag alone.
        frame.schema.columns[0].value = scalar_type(ScalarType::Number);
      },
      [](PackageManifest& m) { m.literals[0].template_delimiters->close = "}}"; },
      [](PackageManifest& m) { m.metadata["c"] = "3"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Copied anew on each pass, so a change is judged against the base and not on top of the
    // earlier ones.
    auto changed = base;
    changes[i](changed);
    EXPECT_NE(changed, base) << i;
    // Equality and the digest are checked separately: a member might be compared but left out of
    // the compact text, and then two different records would share a digest. The index in the
    // output tells which change failed.
    EXPECT_NE(changed.digest(), base.digest()) << i;
  }
}

}  // namespace
}  // namespace vexo::extension
