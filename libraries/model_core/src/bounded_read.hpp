#pragma once

// The one bounded, link-free file read behind the installed-model and submission readers:
// the entry is examined without following a link, opened non-blocking without following a
// link, checked again on the open descriptor, and read to at most the bound plus one byte.
// Only the failure texts differ between the callers.

#include <cstddef>
#include <optional>
#include <string_view>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/model_core/error.hpp"

namespace vexo::model::detail {

struct BoundedReadFailures {
  ModelError unavailable;            // the entry cannot be examined
  std::optional<ModelError> absent;  // the entry does not exist, when that differs
  ModelError not_bounded;            // not a regular file, or a size outside 1..maximum
  ModelError open_failed;
  ModelError read_failed;
  ModelError changed;  // the bytes read are empty, above the bound or (exact) not the size seen
  bool exact_size = false;
};

ModelResult<Bytes> read_entry_bounded(const files::Fd& dir, std::string_view name,
                                      std::size_t maximum, const BoundedReadFailures& failures);

// A path: its directory is walked from the root or the working directory without following
// links (trusted system aliases aside), then the last component is read as above.
ModelResult<Bytes> read_path_bounded(std::string_view path, std::size_t maximum,
                                     const BoundedReadFailures& failures);

// A relative path below `dir`, every component walked without following links.
ModelResult<Bytes> read_relative_bounded(const files::Fd& dir, std::string_view relative_path,
                                         std::size_t maximum, const BoundedReadFailures& failures);

}  // namespace vexo::model::detail
