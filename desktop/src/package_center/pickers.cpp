/*
 * Shows a native dialog for a folder or a file, reduces its answer to one path and has
 * PackageCenterState approve it. Both coroutines take the same route: fill a FileDialog, await it,
 * extract the path, then check and grant on the blocking pool, because the checks touch the file
 * system. An Answer has three outcomes: a path, nullopt when nothing was picked, or an error text.
 * workspace_refusal() applies the folder rules ahead of the grant and grants nothing itself.
 */
#include "package_center/pickers.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "package_center/field_rules.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "support/native_dialog.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

using Answer = std::expected<std::optional<std::string>, std::string>;

shell::FileDialog dialog_for(const shell::App& app, const std::string& window_label,
                             std::shared_ptr<const shell::CallerPresence> caller) {
  shell::FileDialog dialog;
  // The calling window is the parent when it still exists.
  if (app.window(window_label)) dialog.parent_window = window_label;
  dialog.caller = std::move(caller);
  return dialog;
}

// The one path of an accepted answer.
std::expected<std::string, std::string> picked_path(const std::vector<std::string>& paths) {
  // Several paths are refused rather than the first one taken, and an empty list is caught before
  // front() is read.
  if (paths.size() != 1 || paths.front().empty()) {
    return std::unexpected(std::string("the dialog did not answer one path"));
  }
  return paths.front();
}

// Approval comes last, so a folder that fails one of the checks is never passed to
// approve_workspace().
Answer grant_workspace(const std::string& picked, PackageCenterState& state) {
  if (!is_valid_utf8(picked)) {
    return std::unexpected(std::string("Package Center workspace path is not valid UTF-8"));
  }
  auto canonical = canonical_workspace(picked);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // A link may name a folder whose own path no call can name: one that is not UTF-8 would be
  // answered as another path, and one the field rule refuses would be refused by every call.
  // The folder granted is the one answered, byte for byte.
  const auto& folder = canonical->native();
  if (!is_valid_utf8(folder)) {
    return std::unexpected(std::string("Package Center workspace path is not valid UTF-8"));
  }
  if (auto valid = validate_field(folder, "workspace", kWorkspaceTextMaxBytes, false); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto granted = state.approve_workspace(*canonical); !granted) {
    return std::unexpected(std::move(granted.error()));
  }
  return std::optional<std::string>(folder);
}

Answer grant_input(const std::string& picked, std::string_view label, PackageCenterState& state) {
  struct stat status {};
  // lstat does not follow a link in the last component, so a picked link is seen as a link and
  // fails the S_ISREG test, as a directory or a device does.
  if (::lstat(picked.c_str(), &status) != 0) {
    return std::unexpected(
        fmt::format("inspect Package Center {}: {}", label, os_error_text(errno)));
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(
        fmt::format("Package Center {} must be an unsymlinked regular file", label));
  }
  char resolved[PATH_MAX];
  // Links among the parent directories are accepted and resolved here: if /data/in links to
  // /srv/in, picking /data/in/a.json approves /srv/in/a.json.
  if (::realpath(picked.c_str(), resolved) == nullptr) {
    return std::unexpected(fmt::format("open Package Center {}: {}", label, os_error_text(errno)));
  }
  if (auto granted = state.approve_input(resolved); !granted) {
    return std::unexpected(std::move(granted.error()));
  }
  return std::optional<std::string>(lossy_utf8(resolved));
}

}  // namespace

std::optional<std::string> workspace_refusal(const std::string& path) {
  // The same rule as the grant's (canonical_workspace), saying which part of it the path fails.
  if (auto fault = field_fault(path, kWorkspaceTextMaxBytes, false)) {
    return fmt::format("the Package Center takes no workspace whose path {}", *fault);
  }
  auto canonical = canonical_workspace(path);
  // A path that cannot be made canonical is refused with the text of canonical_workspace(), the
  // same one the grant would answer.
  if (!canonical) return std::move(canonical.error());
  // And the folder it names, links resolved: that is the folder granted, and named by the calls.
  if (auto fault = field_fault(canonical->native(), kWorkspaceTextMaxBytes, false)) {
    if (canonical->native() == path) {
      return fmt::format("the Package Center takes no workspace whose path {}", *fault);
    }
    // The path as written passed the first check, so the text has to say that the fault lies in
    // the folder behind it.
    return fmt::format(
        "it names a folder whose path {}, and the Package Center takes no such workspace", *fault);
  }
  return std::nullopt;
}

// The match is exact and case-sensitive. The views point to string literals, so a label stays
// valid across suspensions and inside the job on the blocking pool.
std::optional<std::string_view> lifecycle_input_label(std::string_view kind) {
  if (kind == "policy") return "package policy";
  if (kind == "candidateAdvisories") return "candidate advisory snapshot";
  if (kind == "workspaceAdvisories") return "workspace advisory snapshot";
  return std::nullopt;
}

// An asio awaitable does not start until it is awaited or spawned, so the arguments used later are
// taken by value. state is a reference and must outlive both the task and the job on the pool.
asio::awaitable<Answer> choose_workspace(shell::App app, std::string window_label,
                                         std::shared_ptr<const shell::CallerPresence> caller,
                                         PackageCenterState& state) {
  auto dialog = dialog_for(app, window_label, std::move(caller));
  dialog.mode = shell::FileDialog::Mode::OpenFolder;
  dialog.title = std::string(kWorkspacePickerTitle);
  dialog.refusal = workspace_refusal;
  auto showing = show_native_file_dialog(app, std::move(dialog));
  auto picked = co_await std::move(showing);
  // A cancelled dialog is a success that holds nullopt, which keeps it distinct from the error
  // texts below.
  if (!picked) co_return std::optional<std::string>();
  auto path = picked_path(*picked);
  if (!path) {
    co_return std::unexpected(fmt::format("resolve Package Center workspace: {}", path.error()));
  }
  auto granting = shell::run_blocking(
      app.blocking(), [&state, path = std::move(*path)] { return grant_workspace(path, state); });
  co_return co_await std::move(granting);
}

asio::awaitable<Answer> choose_lifecycle_input(shell::App app, std::string window_label,
                                               std::shared_ptr<const shell::CallerPresence> caller,
                                               std::string kind, PackageCenterState& state) {
  auto label = lifecycle_input_label(kind);
  // An unknown kind is answered before a dialog is shown.
  if (!label) co_return std::unexpected(std::string(kUnsupportedInputKindText));
  auto dialog = dialog_for(app, window_label, std::move(caller));
  // No refusal function is set for files: one that does not qualify is reported by grant_input()
  // after the dialog has answered.
  dialog.mode = shell::FileDialog::Mode::OpenFile;
  auto showing = show_native_file_dialog(app, std::move(dialog));
  auto picked = co_await std::move(showing);
  if (!picked) co_return std::optional<std::string>();
  auto path = picked_path(*picked);
  if (!path) {
    co_return std::unexpected(fmt::format("resolve Package Center {}: {}", *label, path.error()));
  }
  // The job owns its copy of the path, since this coroutine only waits for the result and has no
  // further use for it.
  auto granting =
      shell::run_blocking(app.blocking(), [&state, label = *label, path = std::move(*path)] {
        return grant_input(path, label, state);
      });
  co_return co_await std::move(granting);
}

}  // namespace vexo::desktop::package_center
