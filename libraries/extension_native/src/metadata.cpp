/*
 * Reads the vexo-native.json document of a capsule directory and refuses it unless its rules hold.
 * The Record specializations tell the JSON reader the field names and which may be missing;
 * parse_metadata bounds the file, decodes it through them and then calls
 * NativeCapsuleMetadata::validate. That check runs from schema version through platform, runtime
 * row and entrypoints to file aliases, and the first broken rule decides the message. Path texts
 * go through safe_archive_path, which looks at the text alone and does not ask the file system
 * whether anything exists.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "vexo/extension_native/capsule.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::json {

template <>
struct Record<extension::PythonEntrypoint> {
  using T = extension::PythonEntrypoint;
  static constexpr std::string_view expectation = "struct PythonEntrypoint";
  // The order of the fields is part of the format, since a record may also be written as an array:
  // ["m","g"] gives module m, callable g and effectful false.
  static constexpr auto fields =
      json::fields(required("module", &T::module), required("callable", &T::callable),
                   defaulted("effectful", &T::effectful));
};

template <>
struct Record<extension::NativeCapsuleMetadata> {
  using T = extension::NativeCapsuleMetadata;
  // This text reaches the user in parse errors, as in "invalid length 9, expected struct
  // NativeCapsuleMetadata with 10 elements".
  static constexpr std::string_view expectation = "struct NativeCapsuleMetadata";
  // Reordering these entries changes the meaning of documents in array form and the field list in
  // the unknown-field message.
  static constexpr auto fields = json::fields(
      required("schemaVersion", &T::schema_version), required("runtime", &T::runtime),
      defaulted("pythonAbi", &T::python_abi), defaulted("targetAbi", &T::target_abi),
      required("platform", &T::platform), optional("runner", &T::runner),
      optional("library", &T::library), optional("resolutionDigest", &T::resolution_digest),
      defaulted("fileAliases", &T::file_aliases), required("entrypoints", &T::entrypoints));
};

}  // namespace vexo::json

namespace vexo::extension {
namespace {

constexpr std::string_view kMetadataName = "vexo-native.json";

// Plain range tests do not depend on the locale, and bytes of 0x80 and above fail them, so names
// with non-ASCII UTF-8 characters are refused.
bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// A first byte accepted by `first`, then ASCII letters, digits, "_" and what `extra` admits.
template <class First>
bool is_name(std::string_view text, First first, std::string_view extra) {
  // The empty test must come first, because front() on an empty view is undefined. It also catches
  // the empty segments that split yields for "pkg..mod".
  if (text.empty() || !first(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' &&
        extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}
bool letter_or_underscore(char c) {
  return is_ascii_letter(c) || c == '_';
}
bool capital(char c) {
  return c >= 'A' && c <= 'Z';
}

// Splits at every occurrence of `separator`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  // The pieces are views into the caller's text, which must outlive them. Empty text yields one
  // empty piece and "a/" yields "a" and "". The separator must not be empty, or the loop would
  // never advance.
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(separator);
    // At the last piece `at` is npos, and substr then takes the whole rest.
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + separator.size());
  }
}

// The components that the path rule keeps: empty ones and "." after the first are skipped.
std::vector<std::string_view> kept_components(std::string_view text) {
  std::vector<std::string_view> out;
  bool first = true;
  for (auto part : split(text, "/")) {
    // "a/./b" and "a//b/" both reduce to a, b, so two spellings of one path compare equal. A
    // leading "." is kept, but safe_archive_path refuses such a path anyway.
    bool skip = part.empty() || (part == "." && !first);
    first = false;
    if (!skip) out.push_back(part);
  }
  return out;
}

ExtensionStatus validate_ruby_entrypoint(const PythonEntrypoint& entry) {
  bool module_ok = !entry.module.empty();
  // "Foo::Bar" is checked as Foo and Bar. "::Foo" and "Foo::" each produce an empty segment, which
  // is_name refuses.
  for (auto segment : split(entry.module, "::")) {
    module_ok = module_ok && is_name(segment, capital, "");
  }
  if (!module_ok) {
    return std::unexpected(
        native_artifact_error(fmt::format("Ruby module `{}` is invalid", entry.module)));
  }
  // Trailing marks are dropped before the name check: "x?!" becomes "x" and passes, "?" becomes
  // empty and fails, and "a?b" keeps its inner mark and fails. The message still quotes the full
  // callable.
  std::string_view bare = entry.callable;
  while (!bare.empty() && (bare.back() == '?' || bare.back() == '!')) bare.remove_suffix(1);
  if (!is_name(bare, letter_or_underscore, "")) {
    return std::unexpected(
        native_artifact_error(fmt::format("Ruby callable `{}` is invalid", entry.callable)));
  }
  return {};
}

ExtensionStatus validate_python_entrypoint(const PythonEntrypoint& entry) {
  // Without this test an empty module would reach the loop as one empty segment and be reported as
  // an invalid segment instead.
  if (entry.module.empty()) {
    return std::unexpected(native_artifact_error("Python module cannot be empty"));
  }
  for (auto segment : split(entry.module, ".")) {
    if (!is_name(segment, letter_or_underscore, "")) {
      return std::unexpected(
          native_artifact_error(fmt::format("Python module segment `{}` is invalid", segment)));
    }
  }
  // The callable is a single name; a dotted one such as "a.b" is refused because no extra
  // characters are admitted.
  if (!is_name(entry.callable, letter_or_underscore, "")) {
    return std::unexpected(
        native_artifact_error(fmt::format("Python callable `{}` is invalid", entry.callable)));
  }
  return {};
}

// The runtime row: which ABI text must be set and where the runner or library must be.
ExtensionStatus validate_runtime(const NativeCapsuleMetadata& m) {
  auto unsupported = [] {
    return std::unexpected(native_artifact_error("native capsule runtime metadata is unsupported"));
  };
  const std::string& rt = m.runtime;
  // Runtime names match exactly, so "Python" is unsupported. The runner and library tests ask
  // whether the field is set, so even an empty runner text is refused here.
  if (rt == "python") {
    if (m.python_abi.empty() || m.runner || m.library) return unsupported();
    return {};
  }
  if (rt == "cabi") {
    if (m.target_abi.empty() || m.runner || !m.library) return unsupported();
    // Only the verdict matters here; the returned path is dropped and the metadata keeps its own
    // text.
    if (auto p = safe_archive_path(*m.library); !p) return std::unexpected(p.error());
    return {};
  }
  bool root_runner = rt == "rust" || rt == "dotnet" || rt == "cpp";
  bool any_runner = rt == "ruby" || rt == "jvm";
  if (!root_runner && !any_runner) return unsupported();
  // Must come before the path check: it guarantees that *m.runner holds a value, and it makes an
  // empty ABI win over a bad path such as "/abs".
  if (m.target_abi.empty() || !m.runner || m.library) return unsupported();
  if (auto p = safe_archive_path(*m.runner); !p) return std::unexpected(p.error());
  // Counting kept components instead of looking for a slash lets "run/" pass as one component,
  // while "bin/run" has two and is refused.
  if (root_runner && kept_components(*m.runner).size() != 1) {
    return std::unexpected(
        native_artifact_error("native runner must be a root-level capsule file"));
  }
  return {};
}

ExtensionStatus validate_aliases(const NativeCapsuleMetadata& m) {
  for (const auto& [alias, target] : m.file_aliases) {
    if (auto p = safe_archive_path(alias); !p) return std::unexpected(p.error());
    if (auto p = safe_archive_path(target); !p) return std::unexpected(p.error());
    // Comparing the texts alone would miss {"x":"x/"}, where both sides reduce to the single
    // component x.
    bool same = alias == target || kept_components(alias) == kept_components(target);
    // In {"a":"b","b":"c"} the target b is itself a key, so the entry for a is refused and no
    // second lookup is needed to resolve it.
    if (same || alias == kMetadataName || target == kMetadataName ||
        m.file_aliases.contains(target)) {
      return std::unexpected(native_artifact_error(
          "native capsule file aliases must point directly to a distinct regular file"));
    }
  }
  return {};
}

}  // namespace

ExtensionError native_artifact_error(std::string message) {
  return ExtensionError{ExtensionErrorCode::ArtifactInvalid, std::move(message), {}};
}

ExtensionResult<std::filesystem::path> safe_archive_path(std::string_view text) {
  // Control characters (NUL, DEL and the C1 controls included) are refused, by the same rule
  // as every other path of a package: a name that the file system would cut short or a
  // terminal would act on cannot name a capsule file.
  if (text.empty() || has_control_character(text) || text.find('\\') != std::string_view::npos) {
    return std::unexpected(native_artifact_error("native capsule path is invalid"));
  }
  auto escapes = [] {
    return std::unexpected(native_artifact_error("native capsule path escapes its root"));
  };
  if (text.front() == '/') return escapes();
  bool first = true;
  for (auto part : split(text, "/")) {
    // ".." is refused at any position, even in "a/../b", which would stay inside the root. "..."
    // is an ordinary name, and "." is refused only as the first component.
    if (part == ".." || (part == "." && first)) return escapes();
    first = false;
  }
  // The spelling is returned as given, so "a//b/" keeps its double and trailing slash.
  return std::filesystem::path(std::string(text));
}

ExtensionStatus NativeCapsuleMetadata::validate() const {
  // Checked first, so a document of another version is reported as such whatever else is wrong
  // with it.
  if (schema_version != 1) {
    return std::unexpected(native_artifact_error("native capsule metadata is unsupported"));
  }
  if (platform.empty() || entrypoints.empty()) {
    return std::unexpected(
        native_artifact_error("native capsule metadata requires target identity and entrypoints"));
  }
  if (auto s = validate_runtime(*this); !s) return s;
  for (const auto& [name, entry] : entrypoints) {
    // The hyphen is admitted in entrypoint names only, and not in first place: "run-fast" passes,
    // "-run" does not.
    if (!is_name(name, letter_or_underscore, "-")) {
      return std::unexpected(
          native_artifact_error(fmt::format("native entrypoint `{}` is invalid", name)));
    }
    // Runtimes other than ruby, rust and jvm among them, follow the Python naming rules.
    auto s =
        runtime == "ruby" ? validate_ruby_entrypoint(entry) : validate_python_entrypoint(entry);
    if (!s) return s;
    if (runtime == "cabi" && entry.effectful) {
      return std::unexpected(
          native_artifact_error("vexo:native/cabi@1 admits pure entrypoints only"));
    }
  }
  return validate_aliases(*this);
}

ExtensionResult<NativeCapsuleMetadata> parse_metadata(const std::filesystem::path& directory) {
  auto path = directory / kMetadataName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        native_artifact_error(fmt::format("read {}: {}", kMetadataName, os_error_text(errno))));
  }
  // Testing the type before open matters, since opening a FIFO for reading can block until a
  // writer appears. A file of exactly kNativeMetadataMaxBytes passes.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kNativeMetadataMaxBytes) {
    return std::unexpected(native_artifact_error("native capsule metadata size is invalid"));
  }
  // Bounded again while reading, so a file that grows after the status query cannot pass.
  files::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return std::unexpected(
        native_artifact_error(fmt::format("read native metadata: {}", os_error_text(errno))));
  }
  auto bytes = files::read_to_bound(file, kNativeMetadataMaxBytes);
  if (!bytes) {
    // An error number of zero means that no system error text applies, so the reader's own message
    // is used.
    const int code = bytes.error().error_number;
    return std::unexpected(native_artifact_error(fmt::format(
        "read native metadata: {}", code != 0 ? os_error_text(code) : bytes.error().message)));
  }
  auto metadata = json::read_document<NativeCapsuleMetadata>(as_text(*bytes),
                                                             {.null_name = json::NullName::Null});
  if (!metadata) {
    return std::unexpected(
        native_artifact_error(fmt::format("parse native metadata: {}", metadata.error().text())));
  }
  // Decoding proves only the shape of the document; callers get a value only after the rules
  // between fields hold as well.
  if (auto s = metadata->validate(); !s) return std::unexpected(s.error());
  return std::move(*metadata);
}

}  // namespace vexo::extension
