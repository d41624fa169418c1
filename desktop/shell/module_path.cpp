// The path module: the XDG base directories of the application, and path helpers that work on
// the text alone (no file is looked at; `resolve` reads only the working directory).

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "shell/modules.hpp"

namespace vexo::shell {
namespace path_args {

// Arguments of `resolve_directory`. `directory` must be one of the names compared in
// directory_path, and `path` may be missing, which is why that command checks it itself instead of
// going through checked_args.
struct ResolveDirectory {
  std::string directory;
  std::optional<std::string> path;
};
// Arguments of `join` and `resolve`. The parts are applied in the order of the vector.
struct Paths {
  std::vector<std::string> paths;
};
struct OnePath {
  std::string path;
};
// `ext` is a plain suffix, so the caller includes the dot: ".txt" turns "a.txt" into "a", while
// "txt" would leave "a.".
struct Basename {
  std::string path;
  std::optional<std::string> ext;
};

}  // namespace path_args
}  // namespace vexo::shell

namespace vexo::json {

template <>
struct Record<shell::path_args::ResolveDirectory> {
  using T = shell::path_args::ResolveDirectory;
  static constexpr std::string_view expectation = "struct ResolveDirectory";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("directory", &T::directory), optional("path", &T::path));
};
template <>
struct Record<shell::path_args::Paths> {
  using T = shell::path_args::Paths;
  static constexpr std::string_view expectation = "struct Paths";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("paths", &T::paths));
};
template <>
struct Record<shell::path_args::OnePath> {
  using T = shell::path_args::OnePath;
  static constexpr std::string_view expectation = "struct OnePath";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("path", &T::path));
};
template <>
struct Record<shell::path_args::Basename> {
  using T = shell::path_args::Basename;
  static constexpr std::string_view expectation = "struct Basename";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("path", &T::path), optional("ext", &T::ext));
};

}  // namespace vexo::json

namespace vexo::shell {
namespace {

namespace fs = std::filesystem;
using namespace path_args;

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_variable(const char* name) {
  // Unset, empty and relative values look alike to the callers: an empty one fails the test
  // because its first byte is the terminating NUL.
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::expected<fs::path, std::string> home() {
  if (auto value = absolute_variable("HOME")) return *value;
  return std::unexpected(std::string("the home directory is unknown: HOME is not set"));
}

// $VARIABLE, else the home directory joined with `fallback`.
std::expected<fs::path, std::string> xdg(const char* variable, std::string_view fallback) {
  // HOME is read only when the variable did not decide, so a process without HOME still gets an
  // answer when the XDG variable is set. With XDG_CACHE_HOME unset and HOME=/home/u, the fallback
  // `.cache` gives /home/u/.cache.
  if (auto value = absolute_variable(variable)) return *value;
  auto base = home();
  if (!base) return base;
  return *base / fallback;
}

// Maps a directory name to a path that is not yet normalised; both callers finish it with
// normal(). The names starting with `app` add the identifier to the base that the plain names
// return: with only HOME=/home/u set and identifier `demo`, `config` is /home/u/.config and
// `appConfig` is /home/u/.config/demo.
std::expected<fs::path, std::string> directory_path(std::string_view directory,
                                                    std::string_view identifier) {
  // A failed base passes through unchanged, so only `appLog`, which appends one more part, has to
  // test the result again.
  auto of_app =
      [&](std::expected<fs::path, std::string> base) -> std::expected<fs::path, std::string> {
    if (!base) return base;
    // The identifier must be a relative name, because operator/ drops the left side when the right
    // side is absolute.
    return *base / identifier;
  };
  if (directory == "appConfig") return of_app(xdg("XDG_CONFIG_HOME", ".config"));
  if (directory == "appData" || directory == "appLocalData") {
    return of_app(xdg("XDG_DATA_HOME", ".local/share"));
  }
  if (directory == "appCache") return of_app(xdg("XDG_CACHE_HOME", ".cache"));
  if (directory == "appLog") {
    auto data = of_app(xdg("XDG_DATA_HOME", ".local/share"));
    if (!data) return data;
    return *data / "logs";
  }
  if (directory == "config") return xdg("XDG_CONFIG_HOME", ".config");
  if (directory == "data" || directory == "localData") return xdg("XDG_DATA_HOME", ".local/share");
  if (directory == "cache") return xdg("XDG_CACHE_HOME", ".cache");
  if (directory == "home") return home();
  // `temp` cannot fail: without a usable TMPDIR it is /tmp.
  if (directory == "temp") return absolute_variable("TMPDIR").value_or(fs::path("/tmp"));
  if (directory == "runtime") {
    if (auto value = absolute_variable("XDG_RUNTIME_DIR")) return *value;
    return std::unexpected(
        std::string("the runtime directory is unknown: XDG_RUNTIME_DIR is not set"));
  }
  return std::unexpected(fmt::format("unknown base directory `{}`", directory));
}

// The limit counts bytes, not characters, and a path of exactly kMaxPathBytes passes. So does an
// empty path, which normal() later turns into ".".
std::expected<void, std::string> check_path(std::string_view command, std::string_view path) {
  if (path.size() > kMaxPathBytes) {
    return std::unexpected(
        invalid_module_args(command, fmt::format("a path is at most {} bytes", kMaxPathBytes)));
  }
  // A JSON string can carry an escaped NUL, but system calls end a path at the first one and would
  // lose the rest.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid_module_args(command, "a path holds no NUL character"));
  }
  return {};
}

// The count is tested first, which bounds the work of the loop. An empty list passes: `join` then
// answers "." and `resolve` the working directory.
std::expected<void, std::string> check_paths(std::string_view command,
                                             const std::vector<std::string>& paths) {
  if (paths.size() > kMaxPathsPerCall) {
    return std::unexpected(
        invalid_module_args(command, fmt::format("at most {} paths", kMaxPathsPerCall)));
  }
  for (const auto& path : paths) {
    if (auto checked = check_path(command, path); !checked) return checked;
  }
  return {};
}

// Lexically normal, without the trailing separator that normalising a directory leaves.
std::string normal(const fs::path& path) {
  if (path.empty()) return ".";
  auto text = path.lexically_normal().string();
  // Normalising "a/b/../" gives "a/", which becomes "a" here. The size test keeps the root "/"
  // whole, and one pop is enough because runs of separators are already collapsed.
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text.empty() ? "." : text;
}

// The struct picks the check at compile time: Paths has a list, and any other type used here needs
// a string member `path`.
template <class Args>
std::expected<Args, std::string> checked_args(ModuleCall& call) {
  auto args = module_args<Args>(call);
  if (!args) return args;
  if constexpr (std::is_same_v<Args, Paths>) {
    if (auto checked = check_paths(call.command, args->paths); !checked) {
      return std::unexpected(checked.error());
    }
  } else {
    if (auto checked = check_path(call.command, args->path); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return args;
}

std::optional<ModuleReply> resolve_directory(ModuleCall& call) {
  auto args = module_args<ResolveDirectory>(call);
  if (!args) return std::unexpected(args.error());
  auto base = directory_path(args->directory, call.app.context().identity.identifier);
  if (!base) return std::unexpected(base.error());
  // Without a part to add, the answer is the base itself. The base is resolved first, so an
  // unknown directory name is reported even when `path` is bad too.
  if (!args->path || args->path->empty()) return json::Value(normal(*base));
  if (auto checked = check_path(call.command, *args->path); !checked) {
    return std::unexpected(checked.error());
  }
  fs::path relative(*args->path);
  // The result stays inside the base directory.
  if (relative.is_absolute()) {
    // In `*base / relative` an absolute right side would replace the base altogether.
    return std::unexpected(std::string("the path must be relative to the base directory"));
  }
  // Normalising first cancels each `..` that has a name before it: "a/../b" becomes "b" and
  // passes, while "a/../../b" becomes "../b" and is refused.
  for (const auto& part : relative.lexically_normal()) {
    if (part == "..") {
      return std::unexpected(std::string("the path must not leave the base directory"));
    }
  }
  return json::Value(normal(*base / relative));
}

// In working directory /w, the parts "a" and "../b" give /w/b; the parts "a", "/b" and "c" give
// /b/c.
std::optional<ModuleReply> resolve(ModuleCall& call) {
  auto args = checked_args<Paths>(call);
  if (!args) return std::unexpected(args.error());
  std::error_code error;
  fs::path out = fs::current_path(error);
  if (error)
    return std::unexpected(fmt::format("the working directory is unknown: {}", error.message()));
  for (const auto& path : args->paths) out /= path;  // an absolute path starts afresh
  return json::Value(normal(out));
}

// No working directory is added, so relative parts stay relative. Leading slashes are cut only
// once `out` holds something: "/a" and "/b" give "/a/b", where `resolve` would answer "/b".
std::optional<ModuleReply> join(ModuleCall& call) {
  auto args = checked_args<Paths>(call);
  if (!args) return std::unexpected(args.error());
  fs::path out;
  for (const auto& path : args->paths) {
    // Joining appends: an absolute part does not replace what came before.
    std::string_view part = path;
    while (!out.empty() && part.starts_with('/')) part.remove_prefix(1);
    if (!part.empty()) out /= fs::path(part);
  }
  return json::Value(normal(out));
}

std::optional<ModuleReply> basename(ModuleCall& call) {
  auto args = checked_args<Basename>(call);
  if (!args) return std::unexpected(args.error());
  // Normalising first makes "a/b/" give "b"; the file name of the raw text would be empty.
  auto name = fs::path(normal(args->path)).filename().string();
  if (name == "." || name == "/" || name.empty()) {
    return std::unexpected(std::string("the path has no file name"));
  }
  // The strict size comparison keeps a name that is nothing but the suffix, so ".txt" with ext
  // ".txt" stays as it is and the answer is not empty.
  if (args->ext && name.size() > args->ext->size() && name.ends_with(*args->ext)) {
    name.resize(name.size() - args->ext->size());
  }
  return json::Value(name);
}

// The rows must stay in ascending order of name, because module_handler finds a command by binary
// search. They work on text, the environment and the working directory, so none has to wait for
// the main thread.
constexpr std::array<ModuleCommand, 8> kPathCommands{{
    {"basename", Runs::Inline, basename},
    {"dirname", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = checked_args<OnePath>(call);
       if (!args) return std::unexpected(args.error());
       // "a/b" gives "a", a lone "a" has no parent and is an error, and "/" is its own parent.
       auto parent = fs::path(normal(args->path)).parent_path();
       if (parent.empty()) return std::unexpected(std::string("the path has no parent directory"));
       return json::Value(normal(parent));
     }},
    {"extname", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = checked_args<OnePath>(call);
       if (!args) return std::unexpected(args.error());
       // The extension still has its dot here: "a.tar.gz" gives ".gz" and the answer "gz". A
       // trailing dot gives just "." and a name like ".profile" gives nothing, so both are errors.
       auto extension = fs::path(normal(args->path)).extension().string();
       if (extension.size() <= 1) return std::unexpected(std::string("the path has no extension"));
       return json::Value(extension.substr(1));
     }},
    {"is_absolute", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = checked_args<OnePath>(call);
       if (!args) return std::unexpected(args.error());
       return json::Value(fs::path(args->path).is_absolute());
     }},
    {"join", Runs::Inline, join},
    {"normalize", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = checked_args<OnePath>(call);
       if (!args) return std::unexpected(args.error());
       return json::Value(normal(args->path));
     }},
    {"resolve", Runs::Inline, resolve},
    {"resolve_directory", Runs::Inline, resolve_directory},
}};

}  // namespace

std::expected<std::string, std::string> base_directory(std::string_view directory,
                                                       std::string_view identifier) {
  auto path = directory_path(directory, identifier);
  if (!path) return std::unexpected(path.error());
  return normal(*path);
}

std::span<const ModuleCommand> path_commands() {
  return kPathCommands;
}

}  // namespace vexo::shell
