/*
 * Checks the description of a model file and of the repository location it comes from, without
 * opening or fetching anything. Both validators return the first error they meet, and both put
 * validate_relative_path before their own tests of the path.
 */
#include "vexo/model_core/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

// Entries must be lower case, since the comparison lowers just the path: "setup.PY" matches ".py".
constexpr std::array<std::string_view, 9> kForbiddenSuffixes = {
    ".pkl", ".pickle", ".joblib", ".py", ".sh", ".so", ".exe", ".dll", ".dylib",
};
constexpr std::size_t kRepositoryOwnerMaxBytes = 96;
constexpr std::size_t kRepositoryNameMaxBytes = 128;
constexpr std::size_t kRevisionLength = 40;

// Written out as ranges so that the answer does not depend on the locale, as that of std::isalnum
// does.
bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A part must start with a letter or digit, so ".", ".." and names with a leading dash are
// refused.
bool is_repository_part(std::string_view part, std::size_t maximum) {
  if (part.empty() || part.size() > maximum || !is_ascii_alnum(part.front())) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_repository(std::string_view repository) {
  auto slash = repository.find('/');
  if (slash == std::string_view::npos) return false;
  auto owner = repository.substr(0, slash);
  auto name = repository.substr(slash + 1);
  return is_repository_part(owner, kRepositoryOwnerMaxBytes) &&
         is_repository_part(name, kRepositoryNameMaxBytes);
}

// Exactly forty lower-case hexadecimal digits are required, so a branch name such as "main", a
// shortened hash or upper-case digits fail.
bool is_revision(std::string_view revision) {
  return revision.size() == kRevisionLength &&
         std::all_of(revision.begin(), revision.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_registry_path(std::string_view file) {
  return std::all_of(file.begin(), file.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
}

}  // namespace

// The caller supplies the upper limit, which is itself allowed: sizes run from 1 to maximum_bytes.
Status ModelFile::validate_with_maximum(std::uint64_t maximum_bytes) const {
  if (auto status = validate_relative_path(path); !status) return status;
  if (auto status = validate_digest(digest); !status) return status;
  if (size == 0 || size > maximum_bytes) {
    return invalid(
        fmt::format("model files must be non-empty and no larger than {} bytes", maximum_bytes));
  }
  for (auto suffix : kForbiddenSuffixes) {
    if (paths::ends_with_ignoring_ascii_case(path, suffix)) {
      return invalid("executable, pickle, and joblib model files are forbidden");
    }
  }
  return {};
}

Status ModelArtifactSource::validate() const {
  if (protocol != kArtifactSourceProtocol) {
    return invalid("unsupported model artifact source protocol");
  }
  // A name part holding a further "/" fails the character rule, so one split suffices.
  if (!is_repository(repository))
    return invalid("Hugging Face repository must be OWNER/REPOSITORY");
  if (!is_revision(revision)) {
    return invalid("Hugging Face revision must be an exact lowercase commit SHA");
  }
  if (auto status = validate_relative_path(file); !status) return status;
  // Narrows the relative path to ASCII letters, digits and "-", ".", "/", "_", so a space or "+"
  // fails here.
  if (!is_registry_path(file)) {
    return invalid("Hugging Face artifact file is not a portable registry path");
  }
  return {};
}

}  // namespace vexo::model
