#pragma once

// The Package Center core's commands: the two pickers that grant a workspace or a lifecycle
// input file, and a job's status and cancellation.

#include <string>

#include "commands.hpp"
#include "package_center/jobs.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace_view.hpp"

namespace vexo::desktop {

struct LifecycleInputArgs {
  std::string kind;
};

struct JobIdArgs {
  std::string id;
};

struct WorkspaceViewArgs {
  std::string workspace;
};

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::LifecycleInputArgs> {
  static constexpr std::string_view expectation = "struct LifecycleInputArgs";
  static constexpr auto fields = json::fields(required("kind", &desktop::LifecycleInputArgs::kind));
};

template <>
struct Record<desktop::JobIdArgs> {
  static constexpr std::string_view expectation = "struct JobIdArgs";
  static constexpr auto fields = json::fields(required("id", &desktop::JobIdArgs::id));
};

template <>
struct Record<desktop::WorkspaceViewArgs> {
  static constexpr std::string_view expectation = "struct WorkspaceViewArgs";
  static constexpr auto fields =
      json::fields(required("workspace", &desktop::WorkspaceViewArgs::workspace));
};

}  // namespace vexo::json

namespace vexo::desktop {

asio::awaitable<commands::Outcome<json::Value>> choose_package_center_workspace(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation);
asio::awaitable<commands::Outcome<json::Value>> choose_package_center_lifecycle_input(
    package_center::PackageCenterState& state, const LifecycleInputArgs& args,
    commands::Invocation& invocation);
commands::Outcome<package_center::PackageCenterJobSnapshot> package_center_job_status(
    package_center::PackageCenterState& state, const JobIdArgs& args, commands::Invocation&);
commands::Outcome<package_center::PackageCenterJobSnapshot> cancel_package_center_job(
    package_center::PackageCenterState& state, const JobIdArgs& args, commands::Invocation&);

commands::Outcome<package_center::PackageCenterWorkspace> read_package_center_workspace(
    package_center::PackageCenterState& state, const WorkspaceViewArgs& args,
    commands::Invocation&);

inline constexpr auto kPackageCenterCommands =
    commands::family_table<context::CommandFamily::PackageCenterCore>(
        commands::body<cancel_package_center_job>("cancel_package_center_job", "state"),
        commands::body<choose_package_center_lifecycle_input>(
            "choose_package_center_lifecycle_input", "state"),
        commands::body<choose_package_center_workspace>("choose_package_center_workspace", "state"),
        commands::body<package_center_job_status>("package_center_job_status", "state"));

// The workspace view reads the workspace's files, so it answers from the blocking pool: a view
// of thousands of manifests must not hold up the thread that delivers IPC calls.
inline constexpr auto kWorkspaceRuntimeCommands =
    commands::family_table<context::CommandFamily::WorkspaceRuntime>(
        commands::body<read_package_center_workspace>("read_package_center_workspace", "state")
            .on_blocking_pool());

}  // namespace vexo::desktop
