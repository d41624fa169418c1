#pragma once

// A directory that the user configures (the home, an XDG folder, the data directory), taken as
// the user set it: links on the way to it and at it are followed, once, as the system resolves
// them. Link refusal belongs inside such a directory, in the walks from it, not above it.

#include <string>
#include <string_view>

#include "vexo/foundation/files.hpp"

namespace vexo::files {

// `path` is the absolute path of the directory that was opened, without links, "." or "..", so
// that walks below it which refuse links meet none on the way to it (and refuse one put there
// later). A missing directory is NotFound, an entry that is not one NotDirectory.
struct ConfiguredDirectory {
  Fd fd;
  std::string path;
};
Result<ConfiguredDirectory> open_configured_directory(std::string_view path);

}  // namespace vexo::files
