/*
 * Checks the rules a model variant must meet, one changed field or small group of fields at a
 * time, by comparing the text that outcome() gives for a validation result with the exact expected
 * message or "ok". Most tests pass a valid fixture and a table of mutations to run(), which
 * confirms the fixture and then applies each mutation to its own copy. Single files and artifact
 * sources are tested in loops of their own because they are not whole variants. Where a case
 * breaks several rules at once, the expected text also fixes which rule is reported first, so
 * reordering checks in validate() can fail these tests. The last test covers files(), which lists
 * the stored files of a variant in a set order.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vexo::model {
namespace {

using testing::chunked_variant;
using testing::file;
using testing::gguf_variant;
using testing::onnx_variant;
using testing::outcome;
using testing::projector;
using testing::safetensors_variant;
using testing::source;
using VariantMutation = testing::Mutation<ModelVariant>;

// Applies every mutation to a fresh copy of the base and compares the validation text. Because the
// base is known to pass, a failure message in a case comes from what that case changed.
void run(const ModelVariant& base, const std::vector<VariantMutation>& cases) {
  // ASSERT_EQ returns from this function on failure, so an invalid fixture gives one clear error
  // instead of a misleading one for every case. It needs a function returning void.
  ASSERT_EQ(outcome(base.validate()), "ok");
  for (const auto& mutation : cases) {
    // The copy keeps cases independent: an edit made by one mutation is not visible to the next,
    // so rows can be added or moved freely.
    auto variant = base;
    mutation.change(variant);
    EXPECT_EQ(outcome(variant.validate()), mutation.expected) << mutation.name;
  }
}

// Builds count files named s/0, s/1 and so on. The paths differ, so large lists reach the count
// limits without tripping the repeated-path rule, and they sit outside the weights/cfg and st
// directories that have rules about their contents.
std::vector<ModelFile> supporting(std::size_t count) {
  std::vector<ModelFile> files;
  for (std::size_t i = 0; i < count; ++i) files.push_back(file("s/" + std::to_string(i)));
  return files;
}

TEST(ModelFileRule, PathDigestSizeAndForbiddenSuffixes) {
  using testing::digest;
  // The limit passed below is 10, so size 10 passes while 0 and 11 fail. Forbidden suffixes match
  // without regard to case and only at the very end, dot included: "Model.PKL" is refused, but
  // "x.so.1", "also" and "script.pyc" pass. The "run.py" row also has a bad digest and expects the
  // digest message, so the digest is checked before the suffix.
  const std::pair<ModelFile, std::string_view> cases[] = {
      {{"/abs", digest("x"), 1}, "model file path is not a normalized relative path"},
      {{"run.py", "sha256:XYZ", 1}, "digest is not canonical SHA-256"},
      {{"a.onnx", digest("x"), 0}, "model files must be non-empty and no larger than 10 bytes"},
      {{"a.onnx", digest("x"), 10}, "ok"},
      {{"a.onnx", digest("x"), 11}, "model files must be non-empty and no larger than 10 bytes"},
      {{"Model.PKL", digest("x"), 1}, "executable, pickle, and joblib model files are forbidden"},
      {{"a.Joblib", digest("x"), 1}, "executable, pickle, and joblib model files are forbidden"},
      {{"x.DyLib", digest("x"), 1}, "executable, pickle, and joblib model files are forbidden"},
      {{"run.Sh", digest("x"), 1}, "executable, pickle, and joblib model files are forbidden"},
      {{".py", digest("x"), 1}, "executable, pickle, and joblib model files are forbidden"},
      {{"x.so", digest("x"), 1}, "executable, pickle, and joblib model files are forbidden"},
      {{"x.so.1", digest("x"), 1}, "ok"},
      {{"also", digest("x"), 1}, "ok"},
      {{"script.pyc", digest("x"), 1}, "ok"},
      {{"weights.safetensors", digest("x"), 1}, "ok"},
  };
  for (const auto& [record, expected] : cases) {
    EXPECT_EQ(outcome(record.validate_with_maximum(10)), expected) << record.path;
  }
}

TEST(ModelArtifactSourceRule, ProtocolRepositoryRevisionFile) {
  // Owner and name have separate limits: 96 bytes pass and 97 fail for the owner, 128 pass and 129
  // fail for the name. There must be exactly one slash with text on both sides. Capitals, digits,
  // hyphens, underscores and dots are accepted, but not a leading hyphen.
  const std::string kRepo = "Hugging Face repository must be OWNER/REPOSITORY";
  // A revision is exactly 40 lowercase hex digits, so a branch or tag name cannot stand in for a
  // fixed commit. The upper-case row has the right length and fails on case alone; the rows with
  // 39 and 41 digits fail on length.
  const std::string kRevision = "Hugging Face revision must be an exact lowercase commit SHA";
  // Spaces and percent signs get this message, while a ".." segment gets the general path message
  // instead. A "." segment is accepted here.
  const std::string kPortable = "Hugging Face artifact file is not a portable registry path";
  const std::vector<testing::Mutation<ModelArtifactSource>> cases = {
      {"other protocol version, all else bad",
       [](auto& s) {
         // The repository is made invalid as well, so the expected text shows that the protocol is
         // judged first. A record with an unknown protocol is not examined under the rules of this
         // one.
         s.protocol = "vexo-model-artifact-source/2";
         s.repository = "x";
       },
       "unsupported model artifact source protocol"},
      {"protocol case", [](auto& s) { s.protocol = "Vexo-model-artifact-source/1"; },
       "unsupported model artifact source protocol"},
      {"mixed case repo", [](auto& s) { s.repository = "Owner-1/Name_2.v3"; }, "ok"},
      {"96-byte owner", [](auto& s) { s.repository = std::string(96, 'o') + "/n"; }, "ok"},
      {"97-byte owner", [](auto& s) { s.repository = std::string(97, 'o') + "/n"; }, kRepo},
      {"128-byte name", [](auto& s) { s.repository = "o/" + std::string(128, 'n'); }, "ok"},
      {"129-byte name", [](auto& s) { s.repository = "o/" + std::string(129, 'n'); }, kRepo},
      {"no slash", [](auto& s) { s.repository = "owner"; }, kRepo},
      {"empty name", [](auto& s) { s.repository = "owner/"; }, kRepo},
      {"empty owner", [](auto& s) { s.repository = "/name"; }, kRepo},
      {"extra part", [](auto& s) { s.repository = "owner/name/extra"; }, kRepo},
      {"double slash", [](auto& s) { s.repository = "owner//name"; }, kRepo},
      {"leading hyphen", [](auto& s) { s.repository = "-owner/name"; }, kRepo},
      {"upper revision", [](auto& s) { s.revision = "0123456789ABCDEF0123456789abcdef01234567"; },
       kRevision},
      {"39 digits", [](auto& s) { s.revision.pop_back(); }, kRevision},
      {"41 digits", [](auto& s) { s.revision += "0"; }, kRevision},
      {"dot segment", [](auto& s) { s.file = "models/./x.gguf"; }, "ok"},
      {"space", [](auto& s) { s.file = "a b.gguf"; }, kPortable},
      {"percent", [](auto& s) { s.file = "x%20y.gguf"; }, kPortable},
      {"parent", [](auto& s) { s.file = "../x.gguf"; },
       "model file path is not a normalized relative path"},
  };
  for (const auto& mutation : cases) {
    // These mutations take a ModelArtifactSource, so run() cannot be used. Building the record
    // inside the loop gives the same isolation between cases.
    auto record = source("models/x.gguf");
    mutation.change(record);
    EXPECT_EQ(outcome(record.validate()), mutation.expected) << mutation.name;
  }
}

TEST(ModelVariantRule, IdentityFormatBackendAndSuffix) {
  run(onnx_variant(),
      {
          {"id alphabet", [](auto& v) { v.id = "a0.b_c-d"; }, "ok"},
          {"id capital", [](auto& v) { v.id = "Cpu"; },
           "variant id must be canonical lowercase ASCII"},
          {"id hyphen first", [](auto& v) { v.id = "-cpu"; },
           "variant id must be canonical lowercase ASCII"},
          {"id 129 bytes", [](auto& v) { v.id = std::string(129, 'a'); },
           "variant id must be canonical lowercase ASCII"},
          {"runtime with space", [](auto& v) { v.runtime = "onnx cpu"; }, "ok"},
          {"runtime 65 bytes", [](auto& v) { v.runtime = std::string(65, 'r'); },
           "runtime is not a bounded portable token"},
          {"backend capitals", [](auto& v) { v.backend = "ONNX"; },
           "backend must be llm, onnx, or xgboost"},
          {"tflite on llm",
           [](auto& v) {
             // The artifact keeps its .onnx name and its non-TFLite runtime, so several things are
             // wrong here. The format and backend pair is reported ahead of both.
             v.format = ModelFormat::Tflite;
             v.backend = "llm";
           },
           "model format and Vexo AI backend disagree"},
          {"tflite runtime",
           [](auto& v) {
             // Renaming the artifact to match the format leaves the runtime as the one fault.
             // Without the rename, the extension would disagree too.
             v.format = ModelFormat::Tflite;
             v.artifact.path = "m.tflite";
           },
           "TFLite requires the tflite-cpu runtime"},
          {"tflite ok",
           [](auto& v) {
             // Format, runtime and extension have to change together. The backend stays as the
             // ONNX fixture has it, so TFLite models run under that backend rather than under one
             // of their own.
             v.format = ModelFormat::Tflite;
             v.runtime = "tflite-cpu";
             v.artifact.path = "m.tflite";
           },
           "ok"},
          {"safetensors without contract", [](auto& v) { v.format = ModelFormat::Safetensors; },
           "safetensors requires an explicit complete text-model asset contract"},
          {"upper-case suffix", [](auto& v) { v.artifact.path = "MODEL.ONNX"; }, "ok"},
          {"further suffix", [](auto& v) { v.artifact.path = "model.onnx.bak"; },
           "model artifact extension disagrees with its declared format"},
          {"xgboost json",
           [](auto& v) {
             // The mixed-case "m.XGB.json" passes: the two-part suffix is compared without regard
             // to case, as "MODEL.ONNX" is above.
             v.format = ModelFormat::XgboostJson;
             v.backend = "xgboost";
             v.artifact.path = "m.XGB.json";
           },
           "ok"},
          {"xgboost ubj suffix",
           [](auto& v) {
             // Format and backend agree here, so the name is what fails: the JSON and UBJ forms of
             // XGBoost models do not share a suffix.
             v.format = ModelFormat::XgboostUbj;
             v.backend = "xgboost";
             v.artifact.path = "m.json";
           },
           "model artifact extension disagrees with its declared format"},
      });
}

TEST(ModelVariantRule, ArtifactSizesSourcesAndFileCounts) {
  run(onnx_variant(),
      {
          {"embedded 64 MiB + 1", [](auto& v) { v.artifact.size = kEmbeddedFileMaxBytes + 1; },
           "model files must be non-empty and no larger than 67108864 bytes"},
          {"registry 64 GiB",
           [](auto& v) {
             // An artifact with a registry source may be far larger than one without. The limit
             // rises from 64 MiB (67108864 bytes) to 64 GiB (68719476736 bytes), and a file of
             // exactly that size still passes.
             v.artifact.size = kRegistryFileMaxBytes;
             v.artifact_source = source("x/model.onnx");
           },
           "ok"},
          {"registry 64 GiB + 1",
           [](auto& v) {
             // One byte past the registry limit. The message quotes the larger number, so the
             // limit in the text follows the one that was applied.
             v.artifact.size = kRegistryFileMaxBytes + 1;
             v.artifact_source = source("x/model.onnx");
           },
           "model files must be non-empty and no larger than 68719476736 bytes"},
          {"registry with chunks",
           [](auto& v) {
             // A source and chunks are two ways of supplying the same bytes, so they exclude each
             // other. The bad artifact path and the bogus chunk name are there to show that this
             // conflict is reported before either of them.
             v.artifact_source = source("model.onnx");
             v.artifact_parts = {file("bad")};
             v.artifact.path = "/bad.onnx";
           },
           "registry-backed artifacts cannot also declare transport chunks"},
          {"registry suffix upper case", [](auto& v) { v.artifact_source = source("MODEL.ONNX"); },
           "ok"},
          {"registry suffix", [](auto& v) { v.artifact_source = source("model.bin"); },
           "registry artifact extension disagrees with its declared format"},
          {"supporting repeats artifact",
           [](auto& v) { v.supporting_files = {file("model.onnx")}; },
           "variant repeats a file path"},
          {"supporting 64 MiB + 1",
           [](auto& v) { v.supporting_files = {file("vocab.txt", kEmbeddedFileMaxBytes + 1)}; },
           "model files must be non-empty and no larger than 67108864 bytes"},
          {"4096 supporting files", [](auto& v) { v.supporting_files = supporting(4096); }, "ok"},
      });
  auto chunked = chunked_variant();
  // Chunks count towards the limit on supporting files. The fixture has two, so 2 + 4095 = 4097
  // entries fail, although 4096 supporting files pass above for an artifact without chunks.
  chunked.supporting_files = supporting(4095);
  EXPECT_EQ(outcome(chunked.validate()), "variant has too many supporting files");
}

TEST(ModelVariantRule, SignatureLists) {
  run(onnx_variant(),
      {
          {"empty triples", [](auto& v) { v.target_triples = {}; }, "ok"},
          {"descending triples",
           [](auto& v) {
             // "x86_64" sorts after "aarch64", so this pair is in descending order. An empty
             // triple list is valid, unlike an empty accelerator list.
             v.target_triples = {"x86_64", "aarch64"};
           },
           "target triples must be uniquely sorted"},
          {"no accelerators", [](auto& v) { v.accelerators = {}; },
           "accelerators must be a non-empty bounded list"},
          {"accelerator comma", [](auto& v) { v.accelerators = {"a,b"}; },
           "accelerators is not a bounded portable token"},
          {"zero memory", [](auto& v) { v.minimum_memory_bytes = 0; },
           "minimumMemoryBytes must be positive"},
          {"two names one type",
           [](auto& v) {
             // The fixture has a single parameter type, so names and types no longer pair up one
             // to one.
             v.parameter_names = {"a", "b"};
           },
           "parameter name and type lists must have the same bounded length"},
          {"257 parameters",
           [](auto& v) {
             // Both lists get 257 entries, so their lengths agree and the bound is what fails.
             // Growing just one would give the same message for the wrong reason.
             v.parameter_names.assign(257, "p");
             v.parameter_types.assign(257, "t");
           },
           "parameter name and type lists must have the same bounded length"},
          {"bracket type", [](auto& v) { v.parameter_types = {"f32[]"}; },
           "parameter is not a bounded portable token"},
          {"return type 129", [](auto& v) { v.return_type = std::string(129, 'r'); },
           "return type is not a bounded portable token"},
          {"quantization 65", [](auto& v) { v.quantization = std::string(65, 'q'); },
           "quantization is not a bounded portable token"},
      });
}

TEST(ArtifactChunks, OneOrderedCompleteSet) {
  // Given when a chunk name cannot be parsed at all, as with "w/model.onnx.2", which has no
  // marker, or "w/model.onnx.part-00002", which has no total.
  const std::string kNames = "model transport chunks must use .part-00001-of-000NN names";
  // Given when the name parses but does not fit its place: a wrong position, a total that differs
  // from the list length, a number not written with five digits, or a prefix that is not exactly
  // the artifact path. The prefix is compared with case, so "W/model.onnx" does not match
  // "w/model.onnx".
  const std::string kOrdered = "model transport chunks are not one ordered artifact set";
  // Chunking is for artifacts too big to embed but within the registry limit: more than 64 MiB and
  // at most 64 GiB. Exactly 64 MiB is refused because such a file still fits in one piece.
  const std::string kLarge =
      "artifact parts require one large bounded GGUF, SafeTensors, ONNX, or TFLite artifact";
  // Chunk sizes must add up to the artifact size exactly; a sum one byte short or one byte over
  // fails.
  const std::string kCover = "model transport chunk sizes do not cover the logical artifact";
  run(chunked_variant(),
      {
          {"exactly 64 MiB", [](auto& v) { v.artifact.size = kEmbeddedFileMaxBytes; }, kLarge},
          {"over 64 GiB", [](auto& v) { v.artifact.size = kRegistryFileMaxBytes + 1; }, kLarge},
          {"xgboost",
           [](auto& v) {
             // Format, backend and name are changed together so that they agree with one another.
             // What remains is that XGBoost artifacts may not be chunked.
             v.format = ModelFormat::XgboostJson;
             v.backend = "xgboost";
             v.artifact.path = "w/model.xgb.json";
           },
           kLarge},
          {"single chunk",
           [](auto& v) {
             // The rename keeps the total in the name equal to the list length, so the naming
             // rules pass. The sizes cannot: a chunk holds at most 64 MiB, while a chunked
             // artifact must be larger than that, so one chunk never covers it.
             v.artifact_parts.resize(1);
             v.artifact_parts[0].path = "w/model.onnx.part-00001-of-00001";
           },
           kCover},
          {"out of order", [](auto& v) { std::swap(v.artifact_parts[0], v.artifact_parts[1]); },
           kOrdered},
          {"count differs",
           [](auto& v) { v.artifact_parts[1].path = "w/model.onnx.part-00002-of-00003"; },
           kOrdered},
          {"four digits",
           [](auto& v) { v.artifact_parts[1].path = "w/model.onnx.part-0002-of-00002"; }, kOrdered},
          {"six digits",
           [](auto& v) { v.artifact_parts[1].path = "w/model.onnx.part-000002-of-00002"; },
           kOrdered},
          {"no marker", [](auto& v) { v.artifact_parts[1].path = "w/model.onnx.2"; }, kNames},
          {"no count", [](auto& v) { v.artifact_parts[1].path = "w/model.onnx.part-00002"; },
           kNames},
          {"prefix case",
           [](auto& v) { v.artifact_parts[1].path = "W/model.onnx.part-00002-of-00002"; },
           kOrdered},
          {"other directory",
           [](auto& v) { v.artifact_parts[1].path = "chunks/w/model.onnx.part-00002-of-00002"; },
           kOrdered},
          {"zero-byte chunk", [](auto& v) { v.artifact_parts[1].size = 0; },
           "model files must be non-empty and no larger than 67108864 bytes"},
          {"oversized chunk", [](auto& v) { v.artifact_parts[0].size = kEmbeddedFileMaxBytes + 1; },
           "model files must be non-empty and no larger than 67108864 bytes"},
          {"one byte short", [](auto& v) { v.artifact.size += 1; }, kCover},
          {"one byte over",
           [](auto& v) {
             // The artifact grows by one byte, but the second chunk is set to three, which makes
             // the chunks exceed the artifact. The size is changed on both sides so that this is
             // not just the previous case again.
             v.artifact.size += 1;
             v.artifact_parts[1].size = 3;
           },
           kCover},
          {"upper-case digest",
           [](auto& v) { v.artifact.digest = "sha256:" + std::string(64, 'A'); },
           "digest is not canonical SHA-256"},
          {"path holding .part-",
           [](auto& v) {
             // The artifact's own name contains ".part-", so the chunk suffix has to be split off
             // at the last marker. Splitting "w/x.part-1.onnx.part-00001-of-00002" at the first
             // would leave "w/x" as the prefix and reject a valid set.
             v.artifact.path = "w/x.part-1.onnx";
             v.artifact_parts[0].path = "w/x.part-1.onnx.part-00001-of-00002";
             v.artifact_parts[1].path = "w/x.part-1.onnx.part-00002-of-00002";
           },
           "ok"},
          {"part repeats a supporting file",
           [](auto& v) { v.supporting_files = {v.artifact_parts[0]}; },
           "variant repeats a file path"},
      });
}

TEST(ModelVariantRule, GgufAssets) {
  // One message covers several rules. A projector needs a lowercase .gguf suffix, although the
  // artifact suffix itself ignores case; it must sit in the artifact's directory and not in the
  // configuration directory; and its path and digest must not repeat those of another file.
  const std::string kProjectors =
      "GGUF projectors must be distinct signed GGUF files beside the primary artifact";
  // Applies to files below the configuration directory, which must be known names placed directly
  // in it. Files elsewhere, such as a top-level README, are not judged by this rule.
  const std::string kUnsupported = "GGUF configuration directory contains an unsupported file";
  // The context bounds are inclusive: 128 and 262144 pass, 127 and 262145 fail. The same message
  // is used when GGUF assets are attached to a variant of another format.
  const std::string kBounded = "GGUF assets require at most 8 projectors and a bounded context";
  auto base = gguf_variant();
  // LLM requirements carry a context limit that must equal the GGUF one. Left in place, they would
  // make the "context 128" and "context 262144" cases fail for disagreement instead of testing the
  // bounds.
  base.llm_requirements.reset();
  run(base,
      {
          {"top-level beside",
           [](auto& v) {
             // With the artifact at the top level, "beside" means a directory that is itself at
             // the top level. The single config.json also shows that a tokenizer file is not
             // required here.
             v.artifact.path = "model.gguf";
             v.gguf_assets->configuration_directory = "cfg";
             v.supporting_files = {file("cfg/config.json")};
           },
           "ok"},
          {"nested file",
           [](auto& v) { v.supporting_files.push_back(file("weights/cfg/x/config.json")); },
           kUnsupported},
          {"unlisted name",
           [](auto& v) { v.supporting_files.push_back(file("weights/cfg/README")); }, kUnsupported},
          {"outside file ignored", [](auto& v) { v.supporting_files.push_back(file("README")); },
           "ok"},
          {"no config", [](auto& v) { v.supporting_files = {file("weights/cfg/tokenizer.json")}; },
           "GGUF assets require a signed config.json"},
          {"no supporting files", [](auto& v) { v.supporting_files = {}; },
           "GGUF assets require a signed config.json"},
          {"deeper directory",
           [](auto& v) { v.gguf_assets->configuration_directory = "weights/a/cfg"; },
           "GGUF configuration directory must be beside the primary artifact"},
          {"bad directory", [](auto& v) { v.gguf_assets->configuration_directory = "../cfg"; },
           "model file path is not a normalized relative path"},
          {"onnx variant",
           [](auto& v) {
             // Format, backend and suffix are changed as a set so that the variant is a consistent
             // ONNX one. The GGUF assets left on it are then the fault.
             v.format = ModelFormat::Onnx;
             v.backend = "onnx";
             v.artifact.path = "weights/model.onnx";
           },
           kBounded},
          {"context 127", [](auto& v) { v.gguf_assets->max_context_tokens = 127; }, kBounded},
          {"context 262145", [](auto& v) { v.gguf_assets->max_context_tokens = 262145; }, kBounded},
          {"context 128", [](auto& v) { v.gguf_assets->max_context_tokens = 128; }, "ok"},
          {"context 262144", [](auto& v) { v.gguf_assets->max_context_tokens = 262144; }, "ok"},
          {"8 projectors",
           [](auto& v) {
             for (int i = 0; i < 8; ++i) {
               v.gguf_assets->projectors.push_back(
                   projector("weights/p" + std::to_string(i) + ".gguf"));
             }
           },
           "ok"},
          {"9 projectors",
           [](auto& v) {
             for (int i = 0; i < 9; ++i) {
               v.gguf_assets->projectors.push_back(
                   projector("weights/p" + std::to_string(i) + ".gguf"));
             }
           },
           kBounded},
          {"projector upper-case suffix",
           [](auto& v) { v.gguf_assets->projectors = {projector("weights/p.GGUF")}; }, kProjectors},
          {"projector artifact digest",
           [](auto& v) {
             // The path is new but the content is the artifact's, so comparing paths alone would
             // miss this duplicate.
             auto p = projector("weights/p.gguf");
             p.file.digest = v.artifact.digest;
             v.gguf_assets->projectors = {p};
           },
           kProjectors},
          {"projectors same digest",
           [](auto& v) {
             // Two different paths with one digest: projectors must differ from one another in
             // content, not just from the artifact.
             auto a = projector("weights/a.gguf");
             auto b = projector("weights/b.gguf");
             b.file.digest = a.file.digest;
             v.gguf_assets->projectors = {a, b};
           },
           kProjectors},
          {"projector in configuration",
           [](auto& v) { v.gguf_assets->projectors = {projector("weights/cfg/p.gguf")}; },
           kProjectors},
          {"projector elsewhere",
           [](auto& v) { v.gguf_assets->projectors = {projector("other/p.gguf")}; }, kProjectors},
          {"projector repeats supporting path",
           [](auto& v) {
             // The path is already listed as a supporting file, so the same file would be recorded
             // twice in different roles.
             v.supporting_files.push_back(file("weights/p.gguf"));
             v.gguf_assets->projectors = {projector("weights/p.gguf")};
           },
           kProjectors},
          {"4097 recorded paths",
           [](auto& v) {
             // The fixture holds two supporting files, so the paths are 2 + 4093 supporting, one
             // projector and the artifact: 4097. The supporting list alone is 4095 long and within
             // its own limit, which leaves the overall total to fail.
             auto extra = supporting(4093);
             v.supporting_files.insert(v.supporting_files.end(), extra.begin(), extra.end());
             v.gguf_assets->projectors = {projector("weights/p.gguf")};
           },
           "variant has too many files"},
          {"4096 recorded paths",
           [](auto& v) {
             // One file fewer than the case above gives 2 + 4092 + 1 + 1 = 4096 paths, which is
             // the largest total accepted.
             auto extra = supporting(4092);
             v.supporting_files.insert(v.supporting_files.end(), extra.begin(), extra.end());
             v.gguf_assets->projectors = {projector("weights/p.gguf")};
           },
           "ok"},
          {"projector bad source",
           [](auto& v) {
             // Each projector has its own source, held to the same rules as the artifact's source,
             // so the revision message appears unchanged.
             auto p = projector("weights/p.gguf");
             p.source.revision = "x";
             v.gguf_assets->projectors = {p};
           },
           "Hugging Face revision must be an exact lowercase commit SHA"},
      });
}

TEST(LlmRequirementsRule, AloneAndBoundToTheVariant) {
  // Weights, working space and margin must each be above zero, while zero cache bytes per token is
  // allowed. The estimate must also fit in 64 bits: the product case uses UINT64_MAX / 4000 per
  // token, which overflows as soon as the context exceeds 4000 tokens.
  const std::string kMemory =
      "LLM context and memory estimates must be bounded and include working space and headroom";
  // An asset path has to name a recorded file directly in the configuration directory. The text
  // must match as written: "weights/cfg//tokenizer.json" is refused rather than reduced to a
  // single slash.
  const std::string kPlacement = "LLM asset is absent from the signed configuration directory";
  // Turns a change to the requirements into a change to a whole variant, so that run() can take
  // it. The inner function captures change by value because it is called after llm has returned.
  // It dereferences the optional without a test, so the base variant must have requirements.
  auto llm = [](auto change) { return [change](ModelVariant& v) { change(*v.llm_requirements); }; };
  run(gguf_variant(),
      {
          {"context 127", llm([](auto& r) { r.context_tokens = 127; }), kMemory},
          {"context 262145", llm([](auto& r) { r.context_tokens = 262145; }), kMemory},
          {"zero cache", llm([](auto& r) { r.memory.cache_bytes_per_token = 0; }), "ok"},
          {"zero working", llm([](auto& r) { r.memory.working_bytes = 0; }), kMemory},
          {"zero weights", llm([](auto& r) { r.memory.weights_bytes = 0; }), kMemory},
          {"zero margin", llm([](auto& r) { r.memory.safety_margin_bytes = 0; }), kMemory},
          {"sum overflows", llm([](auto& r) {
             // Two halves of UINT64_MAX add up to 2^64 - 2, and the margin of 2 wraps the sum to
             // 0. Every field is above zero, so the overflow itself has to be caught; an unchecked
             // sum would look like a tiny estimate.
             r.memory.weights_bytes = UINT64_MAX / 2;
             r.memory.working_bytes = UINT64_MAX / 2;
             r.memory.safety_margin_bytes = 2;
           }),
           kMemory},
          {"product overflows",
           llm([](auto& r) { r.memory.cache_bytes_per_token = UINT64_MAX / 4000; }), kMemory},
          {"empty quantizations", llm([](auto& r) { r.quantizations = {}; }),
           "LLM quantizations must be a non-empty bounded list"},
          {"65 quantizations", llm([](auto& r) { r.quantizations.assign(65, "Q"); }),
           "LLM quantizations must be a non-empty bounded list"},
          {"unsorted quantizations", llm([](auto& r) {
             // "Q4_K_M" sorts before "Q8_0", so this list is in the wrong order though it has no
             // duplicates.
             r.quantizations = {"Q8_0", "Q4_K_M"};
           }),
           "LLM quantizations must be uniquely sorted"},
          {"engine with space", llm([](auto& r) { r.engine = "llama cpp"; }), "ok"},
          {"engine percent", llm([](auto& r) { r.engine = "llama%"; }),
           "engine id is not a bounded portable token"},
          {"engine 65", llm([](auto& r) { r.engine = std::string(65, 'e'); }),
           "engine id is not a bounded portable token"},
          {"architecture", llm([](auto& r) { r.architecture = ""; }),
           "LLM architecture is not a bounded portable token"},
          {"engine version", llm([](auto& r) { r.minimum_engine_version = "1.02.3"; }),
           "noncanonical engine version"},
          {"asset path",
           llm([](auto& r) { r.assets.configuration = LlmAssetFile{"cfg/../config.json"}; }),
           "model file path is not a normalized relative path"},
          {"access url", llm([](auto& r) {
             // The first address uses HTTPS and the second plain HTTP, so the message must name
             // the terms.
             r.access = LlmAccess{true, "https://a.example", "http://a.example/terms"};
           }),
           "publisher terms must be a bounded absolute HTTPS URL"},
          {"onnx backend",
           [](auto& v) {
             // Dropping the GGUF assets keeps their own rules out of the result, so the backend
             // mismatch is what gets reported.
             v.backend = "onnx";
             v.gguf_assets.reset();
           },
           "model format and Vexo AI backend disagree"},
          {"weights exact", llm([](auto& r) { r.memory.weights_bytes = 1000; }), "ok"},
          {"weights one short with projector",
           [](auto& v) {
             // The weights estimate must cover the projectors as well as the artifact: 1000 + 50 =
             // 1050, so 1049 is one byte short. The tokenizer is also misplaced, which shows that
             // the memory estimate is checked before asset placement.
             v.gguf_assets->projectors = {projector("weights/p.gguf", 50)};
             v.llm_requirements->memory.weights_bytes = 1049;
             v.llm_requirements->assets.tokenizer = LlmAssetFile{"tokenizer.json"};
           },
           "LLM memory estimate omits weight or companion bytes"},
          {"embedded without gguf",
           [](auto& v) {
             // Assets embedded in the model file need no configuration directory, so GGUF assets
             // are optional here. With them gone there is no second context limit to agree with,
             // and 128 can be set freely. Assets given as files do need the directory, as the next
             // case shows.
             v.gguf_assets.reset();
             v.llm_requirements->assets = {LlmAssetEmbedded{}, LlmAssetEmbedded{},
                                           LlmAssetEmbedded{}};
             v.llm_requirements->context_tokens = 128;
           },
           "ok"},
          {"file without gguf", [](auto& v) { v.gguf_assets.reset(); },
           "external LLM assets need a verified local configuration directory"},
          {"top-level tokenizer",
           llm([](auto& r) { r.assets.tokenizer = LlmAssetFile{"tokenizer.json"}; }), kPlacement},
          {"other directory",
           llm([](auto& r) { r.assets.tokenizer = LlmAssetFile{"other/tokenizer.json"}; }),
           kPlacement},
          {"wrong name",
           llm([](auto& r) { r.assets.tokenizer = LlmAssetFile{"weights/cfg/vocab.json"}; }),
           kPlacement},
          {"doubled separator",
           llm([](auto& r) { r.assets.tokenizer = LlmAssetFile{"weights/cfg//tokenizer.json"}; }),
           kPlacement},
          {"chat template txt", llm([](auto& r) {
             r.assets.chat_template = LlmAssetFile{"weights/cfg/chat_template.txt"};
           }),
           kPlacement},
          {"contexts disagree", llm([](auto& r) { r.context_tokens = 8192; }),
           "LLM and GGUF context limits disagree"},
      });
}

TEST(LlmRequirementsRule, SafetensorsVariantIsNotGguf) {
  auto variant = safetensors_variant();
  // The fixture is valid by itself, so the added requirements are the fault. What counts is the
  // model format: a GGUF variant without GGUF assets may still carry requirements, as tested
  // above.
  variant.llm_requirements = testing::llm_requirements();
  EXPECT_EQ(outcome(variant.validate()), "LLM requirements need a GGUF LLM variant");
}

TEST(SafetensorsRule, Contract) {
  // One message covers the runtime, the architecture, a context outside 128 to 262144, more than
  // 256 shards, and these assets on a variant of another format.
  const std::string kUnsupported =
      "unsupported SafeTensors text architecture, dtype, context, or asset combination";
  const std::string kShards =
      "SafeTensors shards must be unique pinned weights in the declared directory";
  const std::string kNeeds =
      "SafeTensors needs config, tokenizer, chat-template configuration, and a shard index for "
      "sharded weights";
  // Applies to supporting files below the declared directory, at any depth: "st/sub/config.json"
  // is refused despite its known name. A LICENSE outside it is ignored, and a shard index is
  // accepted even without shards.
  const std::string kFile = "SafeTensors directory contains an unsupported supporting file";
  // Works like llm in the requirements test: it adapts a change to the assets into a change to the
  // variant, and relies on the fixture having them.
  auto st = [](auto change) {
    return [change](ModelVariant& v) { change(*v.safetensors_assets); };
  };
  // Turns the fixture into a valid sharded variant; cases call it first and then break one thing.
  // All four edits are needed. The artifact may drop the name model.safetensors only when shards
  // are listed, shards need an index file, and the memory minimum must cover 1000 + 100 = 1100
  // bytes.
  auto sharded = [](ModelVariant& v) {
    v.artifact.path = "st/model-00001.safetensors";
    v.safetensors_assets->shards = {projector("st/model-00002.safetensors")};
    v.supporting_files.push_back(file("st/model.safetensors.index.json"));
    v.minimum_memory_bytes = 1100;
  };
  run(safetensors_variant(),
      {
          {"coreml runtime", [](auto& v) { v.runtime = "llm-coreml"; }, kUnsupported},
          {"architecture", st([](auto& a) { a.architecture = "mistral"; }), kUnsupported},
          {"context 127", st([](auto& a) { a.max_context_tokens = 127; }), kUnsupported},
          {"context 262145", st([](auto& a) { a.max_context_tokens = 262145; }), kUnsupported},
          {"context 128", st([](auto& a) { a.max_context_tokens = 128; }), "ok"},
          {"257 shards", st([](auto& a) { a.shards.resize(257); }), kUnsupported},
          {"bad directory", st([](auto& a) { a.directory = "/st"; }),
           "model file path is not a normalized relative path"},
          {"gguf carrier",
           [](auto& v) {
             // The name changes along with the format so that the extension still agrees, leaving
             // SafeTensors assets on a GGUF variant as the fault.
             v.format = ModelFormat::Gguf;
             v.artifact.path = "st/model.gguf";
           },
           kUnsupported},
          {"deeper artifact", [](auto& v) { v.artifact.path = "st/fp16/model.safetensors"; },
           "SafeTensors primary weights must be inside the declared directory"},
          {"unsharded other name", [](auto& v) { v.artifact.path = "st/model-00001.safetensors"; },
           "unsharded SafeTensors primary weights must be named model.safetensors"},
          {"sharded", sharded, "ok"},
          {"sharded without index",
           [sharded](auto& v) {
             sharded(v);
             // Removes the index, because sharded appended it last. Appending anything after it in
             // sharded would make this case drop the wrong file.
             v.supporting_files.pop_back();
           },
           kNeeds},
          {"shard repeats artifact",
           [sharded](auto& v) {
             sharded(v);
             // The shard takes the primary artifact's path, so the uniqueness rule has to include
             // the primary and not just compare shards with each other.
             v.safetensors_assets->shards[0].file.path = v.artifact.path;
           },
           kShards},
          {"shard suffix case",
           [sharded](auto& v) {
             sharded(v);
             // Shard suffixes are compared with case, so ".SafeTensors" fails here even though
             // artifact suffixes are matched without it.
             v.safetensors_assets->shards[0].file.path = "st/model-00002.SafeTensors";
           },
           kShards},
          {"shard bad source",
           [sharded](auto& v) {
             sharded(v);
             v.safetensors_assets->shards[0].source.protocol = "x";
           },
           "unsupported model artifact source protocol"},
          {"total above memory",
           [sharded](auto& v) {
             sharded(v);
             // The weights total 1100 bytes, one more than the declared minimum. Equality is
             // allowed, as the unchanged sharded case shows.
             v.minimum_memory_bytes = 1099;
           },
           "SafeTensors weights exceed graph or declared memory budget"},
          {"total past 64 GiB",
           [sharded](auto& v) {
             sharded(v);
             // The shard is 68719475737 bytes, under the 64 GiB limit for one file, but with the
             // 1000-byte artifact the total is 68719476737, one byte over. Raising the memory
             // minimum to UINT64_MAX rules that check out, so the total limit must be what fails.
             v.safetensors_assets->shards[0].file.size = kRegistryFileMaxBytes - 999;
             v.minimum_memory_bytes = UINT64_MAX;
           },
           "SafeTensors weights exceed graph or declared memory budget"},
          {"total equals memory", [](auto& v) { v.minimum_memory_bytes = 1000; }, "ok"},
          {"no chat template", [](auto& v) { v.supporting_files.pop_back(); }, kNeeds},
          {"readme in directory",
           [](auto& v) { v.supporting_files.push_back(file("st/README.md")); }, kFile},
          {"config in subdirectory",
           [](auto& v) { v.supporting_files.push_back(file("st/sub/config.json")); }, kFile},
          {"file elsewhere ignored", [](auto& v) { v.supporting_files.push_back(file("LICENSE")); },
           "ok"},
          {"no supporting files", [](auto& v) { v.supporting_files = {}; }, kNeeds},
          {"index allowed unsharded",
           [](auto& v) { v.supporting_files.push_back(file("st/model.safetensors.index.json")); },
           "ok"},
      });
}

TEST(ModelVariantFiles, PartsOrArtifactThenSupportingProjectorsShards) {
  auto chunked = chunked_variant();
  chunked.supporting_files = {file("vocab.txt")};
  // The list holds pointers into the variant, so it is usable only while the variant lives and its
  // file lists are left unchanged.
  auto files = chunked.files();
  // Stops the test before the indexing below could run past the end. Three entries also show that
  // the logical artifact is left out when chunks replace it.
  ASSERT_EQ(files.size(), 3u);
  // Compares addresses, not contents, so a version returning pointers to copies would fail even
  // with equal values.
  EXPECT_EQ(files[0], &chunked.artifact_parts[0]);
  EXPECT_EQ(files[1], &chunked.artifact_parts[1]);
  EXPECT_EQ(files[2]->path, "vocab.txt");

  auto gguf = gguf_variant();
  // A registry source does not take the artifact out of the list; it is still expected as the
  // first entry below.
  gguf.artifact_source = source("model.gguf");
  gguf.gguf_assets->projectors = {projector("weights/p.gguf")};
  files = gguf.files();
  // The artifact, the fixture's two supporting files and the projector make four, with the
  // projector after the supporting files.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], &gguf.artifact);
  EXPECT_EQ(files[3]->path, "weights/p.gguf");
}

}  // namespace
}  // namespace vexo::model
