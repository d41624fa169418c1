/*
 * Pins down the JSON form of model manifests and the records inside them: the bytes written, the
 * spellings read and the wording of refusals. The golden fixture is tested as a whole first, then
 * single record types are read on their own through `read_outcome`. Reading is looser than
 * writing: records may come with members in another order or nulls for optional members, while
 * `to_compact` writes declaration order and `to_value` sorts the keys. Expected texts are compared
 * exactly, so a reworded message fails here.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vexo/model_core/json.hpp"

namespace vexo::model {
namespace {

using testing::file;
using testing::outcome;

using testing::golden;
using testing::golden_bytes;

// The digest fixes the fixture as well as the code. If reader, writer and fixture changed
// together, the round trip could still pass, but the hash would not.
TEST(GoldenManifest, ReadsWritesBackByteForByteAndValidates) {
  auto bytes = golden_bytes();
  ASSERT_FALSE(bytes.empty());
  auto manifest = ModelManifest::deserialize(bytes);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->serialize(), bytes);
  EXPECT_EQ(sha256_digest(bytes),
            "sha256:b9802cb24dc31da8beaf52fca1192a65c3d67ab00fad44df0c6fc0f287706c60");
  EXPECT_EQ(outcome(manifest->validate()), "ok");
  // Parts of the record the canonical form depends on.
  EXPECT_EQ(manifest->variants[0].llm_requirements->assets.chat_template,
            LlmAssetLocation(LlmAssetEmbedded{}));
  // The prompt mixes a quote, a tab, a control character, a slash, DEL, a two-byte UTF-8 character
  // and a backslash, so the byte comparison above also covers string escaping.
  EXPECT_EQ(manifest->examples[0].input.find("prompt")->as_string(),
            "Say \"hi\"\t\x01/\x7f \xc3\xa9\\");
  EXPECT_EQ(manifest->outputs[0].shape, std::vector<std::int64_t>{-1});
}

TEST(GoldenManifest, ValueWriterHasTheCompactMembersInKeyOrder) {
  auto bytes = golden_bytes();
  auto parsed = json::parse(bytes);
  ASSERT_TRUE(parsed);
  // `parse` keeps members in document order while `to_value` returns them sorted, so the parsed
  // side is sorted to give both the same order.
  json::sort_keys(*parsed);
  EXPECT_EQ(json::to_value(golden()), *parsed);
}

TEST(GoldenManifest, NonCanonicalFormsReadButDoNotWriteBack) {
  auto bytes = golden_bytes();
  // Four readable spellings that are not canonical: a trailing newline, an explicit null, sorted
  // keys and indented output. The null must stay at index 1, because the check after the loop
  // picks it by position.
  const std::string variants[] = {
      bytes + "\n",
      [&] {
        auto text = bytes;
        // The 6 is the length of `"1.1B"` with its quotes, so the whole string token becomes null.
        // It reads as an absent count, and the null is not written back.
        text.replace(text.find("\"1.1B\""), 6, "null");
        return text;
      }(),
      [&] {
        auto value = json::parse(bytes);
        json::sort_keys(*value);
        return json::write_compact(*value);
      }(),
      json::to_pretty(golden()),
  };
  // Reading succeeds but rewriting gives other bytes, so comparing `serialize()` with the input
  // tells a canonical text from a merely readable one.
  for (const auto& text : variants) {
    auto manifest = ModelManifest::deserialize(text);
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_NE(manifest->serialize(), text);
  }
  auto without_count = ModelManifest::deserialize(variants[1]);
  EXPECT_FALSE(without_count->parameter_count);
}

TEST(GoldenManifest, FileSets) {
  auto manifest = golden();
  // Paths are collected in the map's iteration order, so the comparisons check sorting as well as
  // membership.
  auto keys = [](const ModelFileMap& files) {
    std::vector<std::string> out;
    for (const auto& [path, file] : files) out.push_back(path);
    return out;
  };
  EXPECT_EQ(keys(manifest.all_files()),
            (std::vector<std::string>{
                "LICENSE", "eval/report.json", "st/chat_template.jinja", "st/config.json",
                "st/model-00001-of-00002.safetensors", "st/model-00002-of-00002.safetensors",
                "st/model.safetensors.index.json", "st/tokenizer.json",
                "transport/weights/model-q8.gguf.part-00002-of-00002", "weights/cfg/config.json",
                "weights/cfg/tokenizer.json", "weights/mmproj.gguf", "weights/model-q4.gguf",
                "weights/model-q8.gguf.part-00001-of-00002"}));
  // The registry-backed artifact, the projector and the shard stay outside the package.
  EXPECT_EQ(keys(manifest.embedded_files()),
            (std::vector<std::string>{"LICENSE", "eval/report.json", "st/chat_template.jinja",
                                      "st/config.json", "st/model-00001-of-00002.safetensors",
                                      "st/model.safetensors.index.json", "st/tokenizer.json",
                                      "transport/weights/model-q8.gguf.part-00002-of-00002",
                                      "weights/cfg/config.json", "weights/cfg/tokenizer.json",
                                      "weights/model-q8.gguf.part-00001-of-00002"}));
  EXPECT_EQ(manifest.all_files().at("LICENSE").size, 30u);

  ModelManifest ordering;
  auto variant = testing::onnx_variant();
  // Paths sort by byte and not by path component: `.` is 0x2E and `/` is 0x2F, so `a.b` comes
  // before `a/b`. The second `a/b`, with size 7, must not replace the first.
  variant.supporting_files = {file("a/b.c"), file("a/b"), file("a.b"), file("a/b", 7)};
  ordering.variants = {variant};
  EXPECT_EQ(keys(ordering.all_files()),
            (std::vector<std::string>{"a.b", "a/b", "a/b.c", "model.onnx"}));
  EXPECT_EQ(ordering.all_files().at("a/b").size, 100u);  // the first seen stays
  EXPECT_TRUE(ModelManifest{}.all_files().empty());
}

// Builds the field list quoted by the unknown-field message. The twenty names stand in declaration
// order, so adding, renaming or moving a manifest member means changing this text.
std::string manifest_keys() {
  return "one of `protocol`, `coordinate`, `displayName`, `summary`, `family`, `architecture`, "
         "`parameterCount`, `license`, `redistributable`, `upstreamUrl`, `task`, `inputs`, "
         "`outputs`, `pipeline`, `provenance`, `resources`, `intendedUses`, `limitations`, "
         "`examples`, `variants`";
}

TEST(ManifestReading, DocumentFailures) {
  // Columns count from 1: in `{"Protocol":"x"}` the closing quote of the key is column 11. Six
  // positional strings give length 7 and not 6, because the seventh member, `parameterCount`, is
  // optional and gets filled in; the eighth is the first that cannot be, and its index from zero
  // is reported. A byte order mark is not skipped.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `protocol` at line 1 column 2"},
      {"{\"Protocol\":\"x\"}",
       "unknown field `Protocol`, expected " + manifest_keys() + " at line 1 column 11"},
      {"[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"]",
       "invalid length 7, expected struct ModelManifest with 20 elements at line 1 column 25"},
      {"5", "invalid type: integer `5`, expected struct ModelManifest at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) {
    auto read = ModelManifest::deserialize(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), expected);
  }
  // Only the message is compared, since the position depends on the fixture's length.
  auto trailing = ModelManifest::deserialize(golden_bytes() + " x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "trailing characters");
}

// Three containers already surround the input value: the manifest object, the examples array and
// the example object. So 124 brackets make a depth of 127, which is accepted, and 125 make 128,
// which is refused.
TEST(ManifestReading, ExampleNestingBudget) {
  auto bytes = golden_bytes();
  auto nested = [&](int depth) {
    std::string input = std::string(depth, '[') + std::string(depth, ']');
    // `"input":` is 8 characters long, and its closing quote keeps the search from stopping at
    // `"inputs"`. The splice relies on the fixture writing `expectedOutput` directly after
    // `input`.
    auto at = bytes.find("\"input\":") + 8;
    auto end = bytes.find(",\"expectedOutput\"");
    return bytes.substr(0, at) + input + bytes.substr(end);
  };
  EXPECT_TRUE(ModelManifest::deserialize(nested(124)));
  auto deeper = ModelManifest::deserialize(nested(125));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message, "recursion limit exceeded");
}

// Reduces a read to "ok" or its message, without the line and column that `text()` adds. The value
// is dropped, so "ok" shows only that the text was accepted.
template <class T>
std::string read_outcome(std::string_view text) {
  auto read = json::read_document<T>(text);
  return read ? "ok" : read.error().message;
}

TEST(RecordReading, SharedRules) {
  EXPECT_EQ(read_outcome<ModelFile>(R"({"path":"a","digest":"d","size":1,"url":"x"})"),
            "unknown field `url`, expected one of `path`, `digest`, `size`");
  EXPECT_EQ(read_outcome<ModelRegistryArtifact>(R"({"extra":1})"),
            "unknown field `extra`, expected `file` or `source`");
  // A repeated member is refused even when both values are null, so presence has to be tracked
  // apart from the value.
  EXPECT_EQ(read_outcome<ModelDatasetProvenance>(R"({"digest":null,"digest":null})"),
            "duplicate field `digest`");
  EXPECT_EQ(read_outcome<ModelFile>(R"({"size":1})"), "missing field `path`");
  EXPECT_EQ(read_outcome<ModelFile>(R"(["a","d",1])"), "ok");
  // The reported length is the index, from zero, of the first required element that is absent,
  // here `size` at 2. A surplus element is refused as trailing characters instead.
  EXPECT_EQ(read_outcome<ModelFile>(R"(["a","d"])"),
            "invalid length 2, expected struct ModelFile with 3 elements");
  EXPECT_EQ(read_outcome<ModelFile>(R"(["a","d",1,2])"), "trailing characters");
  EXPECT_EQ(read_outcome<ModelFile>("5"), "invalid type: integer `5`, expected struct ModelFile");
  EXPECT_EQ(read_outcome<ModelFile>(R"({"path":"a","digest":"d","size":-1})"),
            "invalid value: integer `-1`, expected u64");
  // 4294967296 is 2^32, one more than a u32 can hold; it must be refused and not wrapped to 0.
  EXPECT_EQ(read_outcome<ModelGgufAssets>(
                R"({"projectors":[],"configurationDirectory":"c","maxContextTokens":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_outcome<ModelGgufAssets>(
                R"({"projectors":[],"configurationDirectory":"c","maxContextTokens":8})"),
            "ok");
  EXPECT_EQ(
      read_outcome<ModelArtifactSource>(
          R"({"protocol":"p","registry":"HuggingFace","repository":"r","revision":"v","file":"f"})"),
      "unknown variant `HuggingFace`, expected `huggingface`");
  EXPECT_EQ(read_outcome<ModelIoSpec>(R"(["x","text"])"),
            "invalid length 2, expected struct ModelIoSpec with 4 elements");
  // A list member is not optional, so null is a type error and not another way to write an empty
  // list.
  EXPECT_EQ(
      read_outcome<ModelIoSpec>(R"({"name":"x","kind":"text","description":"d","shape":null})"),
      "invalid type: unit value, expected a sequence");
  // A null `input` counts as present, so the complaint is about `expectedOutput`.
  EXPECT_EQ(read_outcome<ModelExample>(R"({"name":"x","input":null})"),
            "missing field `expectedOutput`");
}

TEST(RecordReading, Enumerations) {
  EXPECT_EQ(json::read_document<ModelFormat>(R"("onnx")"), ModelFormat::Onnx);
  // A variant may also be spelled as an object with its name as the key, provided the value is
  // null. Names must match in case.
  EXPECT_EQ(json::read_document<ModelFormat>(R"({"onnx":null})"), ModelFormat::Onnx);
  EXPECT_EQ(read_outcome<ModelFormat>(R"({"onnx":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_outcome<ModelFormat>("3"), "expected value");
  EXPECT_EQ(read_outcome<ModelFormat>(R"("ONNX")"),
            "unknown variant `ONNX`, expected one of `onnx`, `tflite`, `gguf`, `safetensors`, "
            "`xgboost_json`, `xgboost_ubj`");
  EXPECT_EQ(read_outcome<ModelInputAdapter>(R"("WordPiece")"),
            "unknown variant `WordPiece`, expected one of `tensors`, `wordpiece`, `prompt`, "
            "`image`, `named_features`");
  EXPECT_EQ(read_outcome<ModelWeightDtype>(R"("fp16")"),
            "unknown variant `fp16`, expected one of `float32`, `float16`, `bfloat16`");
  EXPECT_EQ(json::read_document<ModelTensorDtype>(R"({"int64":null})"), ModelTensorDtype::Int64);
  EXPECT_EQ(read_outcome<ModelTensorDtype>(R"("Float32")"),
            "unknown variant `Float32`, expected one of `float32`, `float64`, `int32`, `int64`, "
            "`bool`, `string`");
}

TEST(RecordWriting, VariantOmissions) {
  auto variant = testing::onnx_variant();
  // Emptied lists are still written as `[]`, while absent optional members such as `quantization`
  // are left out. `artifactParts` is the exception among the lists: it is written only when it has
  // entries, as in the chunked variant below.
  variant.parameter_names.clear();
  variant.parameter_types.clear();
  EXPECT_EQ(json::to_compact(variant),
            R"({"id":"cpu","format":"onnx","runtime":"onnx-cpu","backend":"onnx","artifact":)"
            R"({"path":"model.onnx","digest":")" +
                variant.artifact.digest +
                R"(","size":100},"supportingFiles":[],"targetTriples":[],"accelerators":["cpu"],)"
                R"("minimumMemoryBytes":1024,"parameterNames":[],"parameterTypes":[]})");
  auto with_parts = testing::chunked_variant();
  EXPECT_NE(json::to_compact(with_parts).find("\"artifactParts\":[{"), std::string::npos);
  EXPECT_EQ(read_outcome<ModelVariant>(R"({"artifactParts":null})"),
            "invalid type: unit value, expected a sequence");
  // Fifteen of the eighteen elements are enough, because the last three have defaults. With five
  // elements, the next eight fall back too, and the fourteenth, `minimumMemoryBytes`, is the first
  // that cannot, hence the length 13 below.
  auto read = json::read_document<ModelVariant>(
      R"(["v","onnx","r","onnx",["m.onnx","d",1],null,[],null,null,null,[],[],["cpu"],5,null])");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->quantization);
  EXPECT_EQ(read_outcome<ModelVariant>(R"(["v","onnx","r","onnx",["m.onnx","d",1]])"),
            "invalid length 13, expected struct ModelVariant with 18 elements");
}

TEST(PipelineJson, WritesDefaultsAndOmitsAbsentValues) {
  // Members arrive out of order and three optional ones are null. The output restores declaration
  // order, drops the nulls and adds the defaults `false`, `[]` and `{}`.
  auto read = json::read_document<ModelPipeline>(
      R"({"maxTokens":4096,"outputAdapter":"text_generation","inputAdapter":"prompt",)"
      R"("tensors":null,"vocabularyPath":null,"threshold":null})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(json::to_compact(*read),
            R"({"inputAdapter":"prompt","outputAdapter":"text_generation","maxTokens":4096,)"
            R"("lowercase":false,"mean":[],"std":[],"featureNames":[],"categoricalValues":{}})");
  EXPECT_EQ(read_outcome<ModelPipeline>(R"({"outputAdapter":"tensors"})"),
            "missing field `inputAdapter`");
  EXPECT_EQ(read_outcome<ModelPipeline>(R"([null,"prompt"])"),
            "invalid length 2, expected struct ModelPipeline with 16 elements");
}

TEST(PipelineJson, RefusedForms) {
  // Holds the two required adapters and ends in a comma. A tail adds one member and the closing
  // brace, so the refusal must come from that member.
  const std::string head = R"({"inputAdapter":"image","outputAdapter":"regression",)";
  // Members with a default may be left out but not set to null. A third image dimension fails as
  // trailing characters, `5.0` is not taken as an integer, and 1e39 lies beyond the largest 32-bit
  // float, about 3.4e38.
  const std::pair<std::string, std::string> cases[] = {
      {R"("lowercase":null})", "invalid type: unit value, expected a boolean"},
      {R"("mean":null})", "invalid type: unit value, expected a sequence"},
      {R"("categoricalValues":null})", "invalid type: unit value, expected a map"},
      {R"("imageSize":[1]})", "invalid length 1, expected an array of length 2"},
      {R"("imageSize":[1,2,3]})", "trailing characters"},
      {R"("maxTokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"("topK":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"("Lowercase":true})",
       "unknown field `Lowercase`, expected one of `tensors`, "
       "`inputAdapter`, `outputAdapter`, `vocabularyPath`, `labelsPath`, "
       "`metadataPath`, `maxTokens`, `lowercase`, `imageSize`, "
       "`resizeShorter`, `mean`, `std`, `featureNames`, "
       "`categoricalValues`, `threshold`, `topK`"},
      {R"("threshold":1e39})", "number out of range"},
  };
  for (const auto& [tail, expected] : cases) {
    EXPECT_EQ(read_outcome<ModelPipeline>(head + tail), expected) << tail;
  }
}

TEST(PipelineJson, FloatFormsAndMapOrder) {
  // Floats are rewritten in one form: `1` becomes `1.0` and `1e13` becomes `1e+13`. A repeated map
  // key is allowed, unlike a repeated record member, and the later `["y"]` wins. Map keys come out
  // sorted, but `featureNames` keeps its order, since that order is data.
  auto read = json::read_document<ModelPipeline>(
      R"({"inputAdapter":"named_features","outputAdapter":"binary_classification",)"
      R"("mean":[0.5,1,100,1e-7,1.5e-7,1e13,0.1],"threshold":1,"featureNames":["b","a"],)"
      R"("categoricalValues":{"zeta":["z"],"alpha":["a"],"zeta":["y"]}})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(json::to_compact(*read),
            R"({"inputAdapter":"named_features","outputAdapter":"binary_classification",)"
            R"("lowercase":false,"mean":[0.5,1.0,100.0,1e-7,1.5e-7,1e+13,0.1],"std":[],)"
            R"("featureNames":["b","a"],"categoricalValues":{"alpha":["a"],"zeta":["y"]},)"
            R"("threshold":1.0})");
  // The threshold is a 32-bit float. Widened to double, 0.1f is about 0.1000000015, and the value
  // tree holds that number although compact text prints such a float as `0.1`.
  read->threshold = 0.1f;
  auto value = json::to_value(*read);
  EXPECT_EQ(value.find("threshold")->as_f64(), static_cast<double>(0.1f));
  EXPECT_NE(value.find("threshold")->as_f64(), 0.1);
  EXPECT_EQ(value.as_object().front().first, "categoricalValues");
}

TEST(LlmJson, AssetLocationsAndAccess) {
  using Location = LlmAssetLocation;
  EXPECT_EQ(json::read_document<Location>(R"({"path":"cfg/tokenizer.json","source":"file"})"),
            Location(LlmAssetFile{"cfg/tokenizer.json"}));
  // An embedded location accepts a surplus `path` and forgets it, so it is gone on rewriting. A
  // file location refuses members it does not know, as the `size` case below shows.
  auto embedded = json::read_document<Location>(R"({"source":"embedded","path":"x"})");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(json::to_compact(*embedded), R"({"source":"embedded"})");
  EXPECT_EQ(json::to_compact(Location(LlmAssetFile{"c/config.json"})),
            R"({"source":"file","path":"c/config.json"})");
  EXPECT_EQ(read_outcome<Location>(R"({"source":"file"})"), "missing field `path`");
  EXPECT_EQ(read_outcome<Location>(R"({"source":"File"})"),
            "unknown variant `File`, expected `embedded` or `file`");
  EXPECT_EQ(read_outcome<Location>(R"({"source":"file","path":"p","size":1})"),
            "unknown field `size`, expected `path`");
  EXPECT_EQ(read_outcome<Location>(R"("embedded")"),
            "invalid type: string \"embedded\", expected internally tagged enum LlmAssetLocation");
  EXPECT_EQ(json::read_document<Location>(R"(["file","a/config.json"])"),
            Location(LlmAssetFile{"a/config.json"}));

  auto requirements = testing::llm_requirements();
  auto text = json::to_compact(requirements);
  EXPECT_EQ(text.find("access"), std::string::npos);
  // Swaps the closing brace for a null `access`, which must read as equal to requirements without
  // that member.
  auto with_null = text.substr(0, text.size() - 1) + ",\"access\":null}";
  auto reread = json::read_document<LlmRequirements>(with_null);
  ASSERT_TRUE(reread) << reread.error().text();
  EXPECT_EQ(*reread, requirements);
  EXPECT_EQ(
      read_outcome<LlmMemoryEstimate>(
          R"({"weightsBytes":1,"workingBytes":1,"cacheBytesPerToken":0,"safetyMarginBytes":1,"x":1})"),
      "unknown field `x`, expected one of `weightsBytes`, `workingBytes`, "
      "`cacheBytesPerToken`, `safetyMarginBytes`");
}

TEST(TensorJson, FlatInputsAndSpecs) {
  // The fields of `spec` sit beside `parameter` in one flat object and may come in any order.
  // Compact text puts `parameter` first, then the spec.
  auto input = json::read_document<ModelTensorInput>(
      R"({"shape":[1,-1],"name":"ids","parameter":"text","dtype":{"int64":null}})");
  ASSERT_TRUE(input) << input.error().text();
  EXPECT_EQ(input->spec.dtype, ModelTensorDtype::Int64);
  EXPECT_EQ(json::to_compact(*input),
            R"({"parameter":"text","name":"ids","dtype":"int64","shape":[1,-1]})");
  EXPECT_EQ(json::write_compact(json::to_value(*input)),
            R"({"dtype":"int64","name":"ids","parameter":"text","shape":[1,-1]})");
  // The flat form changes the refusals. A missing `parameter` is reported ahead of the unknown
  // `extra`, and the unknown-field message lists no candidates. An array is refused, though
  // `ModelTensorSpec` on its own accepts one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"parameter":"p","name":"n","dtype":"int64","shape":[],"extra":1})",
       "unknown field `extra`, there are no fields"},
      {R"({"name":"n","dtype":"int64","shape":[],"extra":1})", "missing field `parameter`"},
      {R"({"parameter":"p","parameter":"q"})", "duplicate field `parameter`"},
      {R"({"parameter":"p","name":"n","name":"m","dtype":"int64","shape":[]})",
       "duplicate field `name`"},
      {R"({"parameter":"p","name":"n","shape":[]})", "missing field `dtype`"},
      {R"({"parameter":"p","name":"n","dtype":"Float32","shape":[]})",
       "unknown variant `Float32`, expected one of `float32`, `float64`, `int32`, `int64`, "
       "`bool`, `string`"},
      {R"({"parameter":"p","name":"n","dtype":"bool","shape":[1.5]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"(["p","n","bool",[]])", "invalid type: sequence, expected struct ModelTensorInput"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_outcome<ModelTensorInput>(text), expected) << text;
  }
  // The error sits at the closing brace, the sixth character of the second line, because only
  // there is it certain that `name` will not come.
  auto failure = json::read_document<ModelTensorInput>("{\"parameter\":\"p\",\n\"x\":1}");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().text(), "missing field `name` at line 2 column 6");
  EXPECT_EQ(read_outcome<ModelTensorSpec>(R"(["n","bool",[2]])"), "ok");
  EXPECT_EQ(read_outcome<ModelTensorPipeline>(R"({"inputs":[],"outputs":[],"x":1})"),
            "unknown field `x`, expected `inputs` or `outputs`");
}

TEST(SafetensorsJson, ShardsDefaultAndAlwaysWritten) {
  // `shards` is missing from the input, becomes an empty list and is written as `[]`, so this text
  // does not come back byte for byte.
  auto read = json::read_document<ModelSafetensorsAssets>(
      R"({"directory":"st","architecture":"llama","dtype":"bfloat16","maxContextTokens":4096})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(json::to_compact(*read),
            R"({"directory":"st","architecture":"llama","dtype":"bfloat16",)"
            R"("maxContextTokens":4096,"shards":[]})");
  EXPECT_EQ(read_outcome<ModelSafetensorsAssets>(R"(["st","llama"])"),
            "invalid length 2, expected struct ModelSafetensorsAssets with 5 elements");
}

}  // namespace
}  // namespace vexo::model
