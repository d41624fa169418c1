/*
 * Checks tensor specs, tensor bindings and the whole-manifest pipeline rules by comparing the
 * exact error text, or "ok", for each table row. The pipeline tests share one path:
 * pipeline_manifest builds a minimal manifest, the test fills in the fields its adapter needs, and
 * run first proves that base valid and then applies each mutation to a fresh copy. Several rows
 * break two rules at once, so the expected text also pins which check reports first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"

namespace vexo::model {
namespace {

using testing::outcome;

// The dtype is fixed at Float32, so rows differ only in name and shape.
ModelTensorSpec spec(std::string name, std::vector<std::int64_t> shape) {
  return ModelTensorSpec{std::move(name), ModelTensorDtype::Float32, std::move(shape)};
}

TEST(TensorSpec, ShapesNamesAndBudget) {
  const std::string kAxes = "tensor shape allows at most 8 axes and one inferred dimension";
  const std::string kDims = "tensor dimensions must be positive or -1";
  const std::string kBudget = "tensor shape exceeds element budget";
  const std::string kName = "graph tensor name is empty, oversized, or contains controls";
  // The element budget is 16777216: 4096 * 4096 meets it exactly, 4096 * 4097 = 16781312 exceeds
  // it. An inferred -1 adds nothing to the product, so {16777216, -1} passes. The axis rules come
  // first, as {0, -1, -1} shows. Dimensions are then taken left to right with the budget tested
  // along the way: {16777217, 0} fails on budget, {0, 16777217} on the zero. In {16777216,
  // 1099511627776} the product is 2^64, which would wrap to 0 in 64 bits, so an unguarded
  // multiplication would miss it.
  const std::pair<ModelTensorSpec, std::string> cases[] = {
      {spec("x", {}), "ok"},
      {spec("x", {-1}), "ok"},
      {spec("x", {-1, -1}), kAxes},
      {spec("x", std::vector<std::int64_t>(9, 1)), kAxes},
      {spec("x", {0}), kDims},
      {spec("x", {-2}), kDims},
      {spec("x", {0, -1, -1}), kAxes},
      {spec("x", {4096, 4096}), "ok"},
      {spec("x", {4096, 4097}), kBudget},
      {spec("x", {16777217}), kBudget},
      {spec("x", {16777216, -1}), "ok"},
      {spec("x", {16777216, 1099511627776}), kBudget},
      {spec("x", {16777217, 0}), kBudget},
      {spec("x", {0, 16777217}), kDims},
      {spec("   ", {1}), kName},
      {spec(std::string(257, 'n'), {1}), kName},
      {spec(std::string(256, 'n'), {1}), "ok"},
      {spec("a\tb", {1}), kName},
  };
  for (const auto& [record, expected] : cases) {
    EXPECT_EQ(outcome(record.validate()), expected) << record.name;
  }
}

TEST(TensorPipeline, BindingsAndNames) {
  const std::string kRepeat =
      "tensor inputs repeat a name/parameter or reference an unknown parameter";
  const std::string kCount = "tensor pipeline requires 1..=64 inputs and outputs";
  const std::vector<std::string> parameters = {"ids", "mask"};
  // Two inputs bind the two parameters one to one, which leaves room to repeat, rename or drop one
  // binding without emptying the list.
  auto base = ModelTensorPipeline{
      {{"ids", spec("input_ids", {1, -1})}, {"mask", spec("attention_mask", {1, -1})}},
      {spec("logits", {1, 2})}};
  // The count check comes before the others: clearing the inputs also leaves parameters unbound,
  // and the 65 outputs all share the name "o", yet both rows report the count. Input and output
  // names are separate sets, so an output may be called input_ids, while two outputs called logits
  // clash.
  const std::vector<testing::Mutation<ModelTensorPipeline>> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"no inputs", [](auto& p) { p.inputs.clear(); }, kCount},
      {"no outputs", [](auto& p) { p.outputs.clear(); }, kCount},
      {"65 outputs", [](auto& p) { p.outputs.assign(65, spec("o", {})); }, kCount},
      {"repeated name", [](auto& p) { p.inputs[1].spec.name = "input_ids"; }, kRepeat},
      {"repeated parameter", [](auto& p) { p.inputs[1].parameter = "ids"; }, kRepeat},
      {"unknown parameter", [](auto& p) { p.inputs[1].parameter = "other"; }, kRepeat},
      {"bad spec beats repeat",
       [](auto& p) {
         // The repeated name and the zero dimension are both errors; the spec's own error must
         // win, so specs are validated before names are compared.
         p.inputs[1].spec.name = "input_ids";
         p.inputs[1].spec.shape = {0};
       },
       "tensor dimensions must be positive or -1"},
      {"unbound parameter", [](auto& p) { p.inputs.pop_back(); },
       "tensor inputs must bind every callable parameter"},
      {"output named like input", [](auto& p) { p.outputs[0].name = "input_ids"; }, "ok"},
      {"repeated output", [](auto& p) { p.outputs.push_back(spec("logits", {})); },
       "tensor outputs repeat a name"},
  };
  for (const auto& mutation : cases) {
    // Mutations edit in place, so each row gets its own copy and cannot affect the next.
    auto pipeline = base;
    mutation.change(pipeline);
    EXPECT_EQ(outcome(pipeline.validate(parameters)), mutation.expected) << mutation.name;
  }
  // With no callable parameters, the binding to "ids" refers to something unknown, so the error is
  // the reference one and not the unbound-parameter one.
  EXPECT_EQ(outcome(base.validate({})), kRepeat);
}

// A manifest holding only what the pipeline check reads.
ModelManifest pipeline_manifest(ModelTask task, ModelInputAdapter input,
                                ModelOutputAdapter output) {
  ModelManifest manifest;
  manifest.task = task;
  // The name "x" matters to the Tensors test, whose base binds a tensor to parameter "x"; renaming
  // it here would make that base invalid.
  manifest.inputs = {ModelIoSpec{"x", ModelValueKind::Text, "input", {}}};
  manifest.outputs = {ModelIoSpec{"y", ModelValueKind::Object, "output", {}}};
  manifest.pipeline.input_adapter = input;
  manifest.pipeline.output_adapter = output;
  manifest.variants = {testing::onnx_variant()};
  return manifest;
}

using ManifestMutation = testing::Mutation<ModelManifest>;

// A row's result can be blamed on its mutation only if the base passes, so a bad base stops here
// through ASSERT_EQ. That macro returns from this function alone, which is why it must return
// void. Mutation failures use EXPECT_EQ, so the remaining rows still run.
void run(const ModelManifest& base, const std::vector<ManifestMutation>& cases) {
  ASSERT_EQ(outcome(validate_pipeline(base)), "ok");
  for (const auto& mutation : cases) {
    auto manifest = base;
    mutation.change(manifest);
    EXPECT_EQ(outcome(validate_pipeline(manifest)), mutation.expected) << mutation.name;
  }
}

TEST(PipelineRule, Prompt) {
  const std::string kInvalid = "prompt pipeline configuration is invalid";
  auto base = pipeline_manifest(ModelTask::TextGeneration, ModelInputAdapter::Prompt,
                                ModelOutputAdapter::TextGeneration);
  // 128 is the lowest accepted value, so the "ok" demanded of the base tests the lower limit and
  // the "127" row the value just below it.
  base.pipeline.max_tokens = 128;
  // Fields belonging to other adapters are refused by being set at all: 0.5 is an ordinary mean,
  // but a prompt pipeline may not carry one. Likewise an empty ModelTensorPipeline is reported as
  // belonging to another adapter, not for its missing inputs and outputs.
  run(base,
      {
          {"127", [](auto& m) { m.pipeline.max_tokens = 127; }, kInvalid},
          {"262145", [](auto& m) { m.pipeline.max_tokens = 262145; }, kInvalid},
          {"262144 lowercase",
           [](auto& m) {
             // The upper limit itself passes, with lowercase set as well, so that flag is not
             // among the fields a prompt pipeline refuses.
             m.pipeline.max_tokens = 262144;
             m.pipeline.lowercase = true;
           },
           "ok"},
          {"labels", [](auto& m) { m.pipeline.labels_path = "labels.txt"; }, kInvalid},
          {"mean", [](auto& m) { m.pipeline.mean = {0.5f}; }, kInvalid},
          {"categorical", [](auto& m) { m.pipeline.categorical_values["a"] = {"x"}; }, kInvalid},
          {"binary task",
           [](auto& m) {
             // Task and adapter change together, otherwise the disagreement error would appear.
             // What remains wrong is the threshold, which the base never sets.
             m.task = ModelTask::BinaryClassification;
             m.pipeline.output_adapter = ModelOutputAdapter::BinaryClassification;
           },
           "binary classification requires a finite threshold in [0,1]"},
          {"tensors set", [](auto& m) { m.pipeline.tensors = ModelTensorPipeline{}; },
           "tensor bindings require the tensors input adapter"},
          {"task mismatch",
           [](auto& m) { m.pipeline.output_adapter = ModelOutputAdapter::Regression; },
           "model task and output adapter disagree"},
      });
}

TEST(PipelineRule, Wordpiece) {
  const std::string kInvalid = "WordPiece pipeline configuration is invalid";
  auto base = pipeline_manifest(ModelTask::SentenceEmbedding, ModelInputAdapter::Wordpiece,
                                ModelOutputAdapter::MeanPoolNormalize);
  base.pipeline.vocabulary_path = "vocab.txt";
  // 512 is the upper limit and passes as part of the base; 513 and 1 are both refused.
  base.pipeline.max_tokens = 512;
  run(base, {
                {"513", [](auto& m) { m.pipeline.max_tokens = 513; }, kInvalid},
                {"1", [](auto& m) { m.pipeline.max_tokens = 1; }, kInvalid},
                {"parent segment", [](auto& m) { m.pipeline.vocabulary_path = "../vocab.txt"; },
                 "model file path is not a normalized relative path"},
                {"no vocabulary",
                 [](auto& m) {
                   // max_tokens is cleared as well, and the error still names the vocabulary, so a
                   // missing vocabulary is reported ahead of the general configuration error.
                   m.pipeline.vocabulary_path.reset();
                   m.pipeline.max_tokens.reset();
                 },
                 "WordPiece pipeline requires vocabularyPath"},
                {"tensor task",
                 [](auto& m) {
                   // Tensor output does not require tensor input: a WordPiece pipeline may feed a
                   // tensor_inference task as long as task and output adapter agree.
                   m.task = ModelTask::TensorInference;
                   m.pipeline.output_adapter = ModelOutputAdapter::Tensors;
                 },
                 "ok"},
                {"image size",
                 [](auto& m) {
                   m.pipeline.image_size = {{1, 1}};
                 },
                 kInvalid},
                {"regression threshold free",
                 [](auto& m) {
                   // The [0,1] range belongs to binary classification, so 7.0 passes for
                   // regression.
                   m.task = ModelTask::Regression;
                   m.pipeline.output_adapter = ModelOutputAdapter::Regression;
                   m.pipeline.threshold = 7.0f;
                 },
                 "ok"},
                {"sentence with regression adapter",
                 [](auto& m) { m.pipeline.output_adapter = ModelOutputAdapter::Regression; },
                 "model task and output adapter disagree"},
            });
}

TEST(PipelineRule, ImageAndTopK) {
  const std::string kInvalid = "image pipeline configuration is invalid";
  const std::string kTopK = "top-k classification requires topK between 1 and 100";
  auto base = pipeline_manifest(ModelTask::ImageClassification, ModelInputAdapter::Image,
                                ModelOutputAdapter::TopKClassification);
  // A reference into base, not a copy, so the assignments below reach the manifest handed to run.
  auto& pipeline = base.pipeline;
  pipeline.image_size = {{224, 224}};
  pipeline.resize_shorter = 256;
  pipeline.mean = {0.485f, 0.456f, 0.406f};
  pipeline.std = {0.229f, 0.224f, 0.225f};
  pipeline.labels_path = "labels.txt";
  pipeline.top_k = 5;
  // mean needs as many values as the base gives, three, so a fourth is refused. A NaN gets its own
  // row because ordered comparisons with NaN are false, so a plain range test could let it
  // through. topK is inclusive at 100, and a missing value gives the same error as 0 or 101.
  run(base,
      {
          {"zero std", [](auto& m) { m.pipeline.std[1] = 0.0f; }, kInvalid},
          {"four means", [](auto& m) { m.pipeline.mean.push_back(0.5f); }, kInvalid},
          {"4097 wide",
           [](auto& m) {
             // One side over the limit is enough; the other keeps its valid 224.
             m.pipeline.image_size = {{224, 4097}};
           },
           kInvalid},
          {"nan mean",
           [](auto& m) { m.pipeline.mean[0] = std::numeric_limits<float>::quiet_NaN(); }, kInvalid},
          {"no labels", [](auto& m) { m.pipeline.labels_path.reset(); }, kInvalid},
          {"no resize", [](auto& m) { m.pipeline.resize_shorter.reset(); }, kInvalid},
          {"top 0", [](auto& m) { m.pipeline.top_k = 0; }, kTopK},
          {"top 101", [](auto& m) { m.pipeline.top_k = 101; }, kTopK},
          {"top 100", [](auto& m) { m.pipeline.top_k = 100; }, "ok"},
          {"no top", [](auto& m) { m.pipeline.top_k.reset(); }, kTopK},
      });
}

TEST(PipelineRule, NamedFeaturesAndThreshold) {
  const std::string kList = "named feature pipeline requires a unique ordered feature list";
  const std::string kMapping = "categorical feature mapping is invalid";
  const std::string kThreshold = "binary classification requires a finite threshold in [0,1]";
  auto base = pipeline_manifest(ModelTask::BinaryClassification, ModelInputAdapter::NamedFeatures,
                                ModelOutputAdapter::BinaryClassification);
  // The names are deliberately not in alphabetical order: the list must be unique, but its order
  // is the caller's and need not be sorted.
  base.pipeline.feature_names = {"b", "a"};
  // Only "a" has a mapping, so a feature without categorical values is allowed; the reverse, a
  // mapping for the unlisted "zz", is not.
  base.pipeline.categorical_values = {{"a", {"x", "y"}}};
  base.pipeline.metadata_path = "features.json";
  // 1.0 is the inclusive upper end, tested by the base itself, and 1.0001 is the row just above
  // it.
  base.pipeline.threshold = 1.0f;
  // The 257 names are all "Bad", both repeated and upper case, yet the list error is expected, so
  // the list is judged before single names. -0.0f passes because it compares equal to zero, while
  // -0.1f is below the range.
  run(base,
      {
          {"repeat",
           [](auto& m) {
             m.pipeline.feature_names = {"a", "a"};
           },
           kList},
          {"257 names", [](auto& m) { m.pipeline.feature_names.assign(257, "Bad"); }, kList},
          {"upper case",
           [](auto& m) {
             m.pipeline.feature_names = {"a", "B"};
           },
           "model feature must be canonical lowercase ASCII"},
          {"unknown key", [](auto& m) { m.pipeline.categorical_values["zz"] = {"x"}; }, kMapping},
          {"empty values", [](auto& m) { m.pipeline.categorical_values["b"] = {}; }, kMapping},
          {"repeated value",
           [](auto& m) {
             m.pipeline.categorical_values["b"] = {"x", "x"};
           },
           "categorical values contains duplicates"},
          {"first key decides",
           [](auto& m) {
             // Both entries are invalid in different ways, and the error for "a" is the one
             // returned, so the entry under the lower key is checked first and ends the walk.
             m.pipeline.categorical_values["a"] = {"x", "x"};
             m.pipeline.categorical_values["b"] = {};
           },
           "categorical values contains duplicates"},
          {"no metadata", [](auto& m) { m.pipeline.metadata_path.reset(); },
           "named feature pipeline requires metadataPath"},
          {"threshold 0", [](auto& m) { m.pipeline.threshold = -0.0f; }, "ok"},
          {"threshold above one", [](auto& m) { m.pipeline.threshold = 1.0001f; }, kThreshold},
          {"threshold negative", [](auto& m) { m.pipeline.threshold = -0.1f; }, kThreshold},
          {"threshold missing", [](auto& m) { m.pipeline.threshold.reset(); }, kThreshold},
          {"threshold infinite",
           [](auto& m) { m.pipeline.threshold = std::numeric_limits<float>::infinity(); },
           kThreshold},
      });
}

TEST(PipelineRule, Tensors) {
  auto base = pipeline_manifest(ModelTask::TensorInference, ModelInputAdapter::Tensors,
                                ModelOutputAdapter::Tensors);
  // The binding's parameter "x" is the manifest's input name, while "input" is the graph tensor's
  // own name; the two need not match.
  base.pipeline.tensors =
      ModelTensorPipeline{{{"x", spec("input", {1, -1})}}, {spec("output", {1})}};
  run(base,
      {
          {"lowercase free", [](auto& m) { m.pipeline.lowercase = true; }, "ok"},
          {"no bindings", [](auto& m) { m.pipeline.tensors.reset(); },
           "tensor pipeline needs explicit bindings"},
          {"unbound input",
           [](auto& m) {
             // A new manifest input has no binding in the pipeline, so adding "z" alone breaks the
             // rule that callable parameters are all bound.
             m.inputs.push_back(ModelIoSpec{"z", ModelValueKind::Text, "z", {}});
           },
           "tensor inputs must bind every callable parameter"},
          {"other task",
           [](auto& m) {
             // Task and adapter still agree with each other here, so the error comes from the
             // tensor input adapter, which insists on tensor_inference.
             m.task = ModelTask::Regression;
             m.pipeline.output_adapter = ModelOutputAdapter::Regression;
           },
           "tensor bindings require tensor_inference task and tensors output"},
          {"capital backend",
           [](auto& m) {
             // The first variant stays valid and the copy is spoiled, which proves that later
             // variants are checked too. "ONNX" fails because backend names are compared with
             // case. Pushing an element of the same vector is well defined even if the vector
             // reallocates.
             m.variants.push_back(m.variants[0]);
             m.variants[1].backend = "ONNX";
           },
           "tensor pipeline requires a graph backend"},
          {"max tokens", [](auto& m) { m.pipeline.max_tokens = 128; },
           "tensor pipeline requires explicit producer preprocessing without unrelated adapter "
           "fields"},
          {"two outputs", [](auto& m) { m.outputs.push_back(m.outputs[0]); },
           "tensor pipeline returns one object containing named output tensors"},
          {"embedding output", [](auto& m) { m.outputs[0].kind = ModelValueKind::Embedding; },
           "tensor pipeline returns one object containing named output tensors"},
      });
}

}  // namespace
}  // namespace vexo::model
