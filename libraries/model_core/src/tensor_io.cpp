/*
 * Checks the declared names and shapes of a callable's tensors. ModelTensorPipeline::validate runs
 * ModelTensorSpec::validate on each input and output, then checks what a single spec cannot show:
 * unique names and a one-to-one match between inputs and callable parameters. Both return the
 * first failure and change nothing.
 */
#include "vexo/model_core/tensor_io.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

constexpr std::size_t kTensorNameMaxBytes = 256;
constexpr std::size_t kMaxAxes = 8;
constexpr std::uint64_t kMaxTensorElements = 16'777'216;
constexpr std::size_t kMaxTensors = 64;
constexpr std::int64_t kInferredDimension = -1;

}  // namespace

Status ModelTensorSpec::validate() const {
  if (auto status = validate_text("graph tensor name", name, kTensorNameMaxBytes); !status) {
    return status;
  }
  if (shape.size() > kMaxAxes || std::count(shape.begin(), shape.end(), kInferredDimension) > 1) {
    return invalid("tensor shape allows at most 8 axes and one inferred dimension");
  }
  std::uint64_t elements = 1;
  for (auto dimension : shape) {
    if (dimension == kInferredDimension) continue;
    if (dimension < 1) return invalid("tensor dimensions must be positive or -1");
    // Tested after each axis, so the running product stays small: -1 x 4096 x 4096 counts as
    // exactly 16,777,216 and passes, while 4096 x 4097 fails. An empty shape counts as one
    // element.
    if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(dimension), &elements) ||
        elements > kMaxTensorElements) {
      return invalid("tensor shape exceeds element budget");
    }
  }
  return {};
}

Status ModelTensorPipeline::validate(std::span<const std::string> parameters) const {
  if (inputs.empty() || inputs.size() > kMaxTensors || outputs.empty() ||
      outputs.size() > kMaxTensors) {
    return invalid("tensor pipeline requires 1..=64 inputs and outputs");
  }
  std::set<std::string_view> names;
  std::set<std::string_view> bound;
  for (const auto& input : inputs) {
    if (auto status = input.spec.validate(); !status) return status;
    bool known =
        std::find(parameters.begin(), parameters.end(), input.parameter) != parameters.end();
    if (!names.insert(input.spec.name).second || !bound.insert(input.parameter).second || !known) {
      return invalid("tensor inputs repeat a name/parameter or reference an unknown parameter");
    }
  }
  // Each bound parameter is known and distinct, so equal counts mean that none is left out. A
  // parameter list with repeats can never match.
  if (bound.size() != parameters.size()) {
    return invalid("tensor inputs must bind every callable parameter");
  }
  // A separate set, so an output may carry the same name as an input.
  std::set<std::string_view> output_names;
  for (const auto& output : outputs) {
    if (auto status = output.validate(); !status) return status;
    if (!output_names.insert(output.name).second) return invalid("tensor outputs repeat a name");
  }
  return {};
}

}  // namespace vexo::model
