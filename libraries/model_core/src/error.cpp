/*
 * Builds the text of a model error by putting the prefix of its kind before the detail.
 */
#include "vexo/model_core/error.hpp"

namespace vexo::model {

std::string_view ModelError::prefix(Kind kind) {
  // The kind's number is the index, so this order must match the enumerators of Kind.
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "invalid model release: ",     "model blocked by NS policy: ",
      "model not found: ",           "model is incompatible with this node: ",
      "model verification failed: ", "model I/O failed: ",
      "model encoding failed: ",
  };
  return kPrefixes[static_cast<std::size_t>(kind)];
}

std::string ModelError::text() const {
  std::string out(prefix(kind_));
  out += detail_;
  return out;
}

}  // namespace vexo::model
