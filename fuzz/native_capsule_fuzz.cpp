// Feeds arbitrary bytes to `validate_native_capsule` as a capsule archive. Whatever the archive
// holds, the answer is accepted metadata that passes its own rules or an ArtifactInvalid error
// without details, and the call leaves nothing behind in the temporary directory, which this
// target points at an empty directory of its own.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_check.hpp"
#include "vexo/extension_native/capsule.hpp"

namespace extension = vexo::extension;
using vexo::fuzz::check;

namespace {

// Made on the first input and removed when the run ends (libFuzzer ends a run with exit).
struct PrivateTemporaryDirectory {
  PrivateTemporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vexo-capsule-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    ::setenv("TMPDIR", pattern.c_str(), 1);
    path = pattern;
  }
  ~PrivateTemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& private_temporary_directory() {
  static const PrivateTemporaryDirectory dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& tmp = private_temporary_directory();
  const auto bytes = vexo::fuzz::text_of(data, size);
  auto metadata = extension::validate_native_capsule(bytes);
  check(std::filesystem::is_empty(tmp));
  if (metadata) {
    check(metadata->validate().has_value());
  } else {
    check(metadata.error().code == extension::ExtensionErrorCode::ArtifactInvalid);
    check(metadata.error().details.empty());
  }
  // The path rule alone: an accepted path stays below its root.
  if (auto path = extension::safe_archive_path(bytes)) {
    check(!bytes.empty() && bytes.front() != '/');
    for (const auto& part : *path) check(part != "..");
  }
  return 0;
}
