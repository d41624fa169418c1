#pragma once

// One link-free walk below a package root, shared by every read of a preparation so that each
// folder is opened once and every file is read through the descriptor that was checked.

#include <optional>
#include <string>

#include "vexo/extension_registry/submission.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::extension_registry {

class PackageReader {
 public:
  explicit PackageReader(std::string_view root);
  Result<Bytes> read(std::string_view relative_path, std::uint64_t limit);

 private:
  std::string root_;
  // Empty when the root could not be opened; every read then reports why.
  std::optional<files::TreeReader> reader_;
  files::Error open_error_;
};

}  // namespace vexo::extension_registry
