/*
 * Declares the argument types, the JSON records that decode them and the command bodies, then
 * binds each body to its command name in one of two tables. A call's arguments are decoded through
 * the Record of the body's argument type, and the body receives them together with the state
 * registered under "state". The order of the sections matters: a Record specialisation has to be
 * declared before the first use that would instantiate it, and the tables come last. A new command
 * therefore needs an argument type with a Record (or NoArguments), a declaration and a table row.
 */
#pragma once

// The commands of Code, the editor: opening a source project through the folder picker,
// re-reading a project, and reading and saving its files.

#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "package_center/authoring/composition.hpp"
#include "package_center/authoring/development.hpp"
#include "package_center/authoring/scaffold.hpp"
#include "package_center/authoring/snapshot.hpp"
#include "package_center/authoring/source_project.hpp"
#include "package_center/authoring/template.hpp"
#include "package_center/state.hpp"

namespace vexo::desktop {

// Carries the root as the front end sent it; the text alone grants nothing, and the authoring
// functions receive it together with the state.
struct SourceRootArgs {
  std::string root;
};

// The root and the path stay separate down to read_source_file, so the body never joins them
// itself.
struct SourceFileArgs {
  std::string root;
  std::string path;
};

// Wraps the request in a member of its own, so the arguments arrive as {"request": {...}} and not
// as the request's bare fields.
struct SaveSourceFileArgs {
  package_center::authoring::SaveSourceFile request;
};

struct InspectSourceArgs {
  std::string root;
  // The default serves only values built in C++: the Record below lists "operation" as required,
  // so a call that leaves it out does not fall back to Validate.
  package_center::authoring::SourceInspection operation =
      package_center::authoring::SourceInspection::Validate;
};

struct StartSourceDevelopmentArgs {
  package_center::authoring::StartSourceDevelopment request;
};

struct TemplateProjectArgs {
  package_center::authoring::template_project::TemplateRequest request;
};

// Names a workspace, not a source root, hence a type and a key of its own.
struct WorkspaceBaseArgs {
  std::string workspace;
};

// The request carries the root, the expected manifest digest and an optional base; whether the
// base is set decides which preparation runs.
struct PrepareSourceWorkspaceArgs {
  package_center::authoring::PrepareSourceWorkspace request;
};

// The request's name also supplies the default file name of the save panel, after validation has
// passed.
struct CreateSourceProjectArgs {
  package_center::authoring::ScaffoldRequest request;
};

}  // namespace vexo::desktop

namespace vexo::json {

// The specialisation must stand in vexo::json, where the template belongs, which is why the
// desktop namespace is closed above and opened again below.
template <>
struct Record<desktop::SourceRootArgs> {
  static constexpr std::string_view expectation = "struct SourceRootArgs";
  static constexpr auto fields = json::fields(required("root", &desktop::SourceRootArgs::root));
};

template <>
struct Record<desktop::SourceFileArgs> {
  static constexpr std::string_view expectation = "struct SourceFileArgs";
  // The keys are part of the contract with the front end: renaming a C++ member is harmless, but
  // changing a string here breaks existing calls.
  static constexpr auto fields = json::fields(required("root", &desktop::SourceFileArgs::root),
                                              required("path", &desktop::SourceFileArgs::path));
};

template <>
struct Record<desktop::SaveSourceFileArgs> {
  static constexpr std::string_view expectation = "struct SaveSourceFileArgs";
  static constexpr auto fields =
      json::fields(required("request", &desktop::SaveSourceFileArgs::request));
};

template <>
struct Record<desktop::InspectSourceArgs> {
  static constexpr std::string_view expectation = "struct InspectSourceArgs";
  // Decoding "operation" relies on SourceInspection having its own JSON reading, which comes from
  // the authoring headers.
  static constexpr auto fields =
      json::fields(required("root", &desktop::InspectSourceArgs::root),
                   required("operation", &desktop::InspectSourceArgs::operation));
};

template <>
struct Record<desktop::StartSourceDevelopmentArgs> {
  static constexpr std::string_view expectation = "struct StartSourceDevelopmentArgs";
  static constexpr auto fields =
      json::fields(required("request", &desktop::StartSourceDevelopmentArgs::request));
};

template <>
struct Record<desktop::TemplateProjectArgs> {
  static constexpr std::string_view expectation = "struct TemplateProjectArgs";
  static constexpr auto fields =
      json::fields(required("request", &desktop::TemplateProjectArgs::request));
};

template <>
struct Record<desktop::WorkspaceBaseArgs> {
  static constexpr std::string_view expectation = "struct WorkspaceBaseArgs";
  // The key is "workspace", so a call that sends "root" as the project commands do is not accepted
  // here.
  static constexpr auto fields =
      json::fields(required("workspace", &desktop::WorkspaceBaseArgs::workspace));
};

template <>
struct Record<desktop::PrepareSourceWorkspaceArgs> {
  static constexpr std::string_view expectation = "struct PrepareSourceWorkspaceArgs";
  static constexpr auto fields =
      json::fields(required("request", &desktop::PrepareSourceWorkspaceArgs::request));
};

template <>
struct Record<desktop::CreateSourceProjectArgs> {
  static constexpr std::string_view expectation = "struct CreateSourceProjectArgs";
  // Decodes only the shape; the rules for the values are checked by authoring::validate at the
  // start of the command.
  static constexpr auto fields =
      json::fields(required("request", &desktop::CreateSourceProjectArgs::request));
};

}  // namespace vexo::json

namespace vexo::desktop {

// The coroutines declared here take their parameters by reference, and a coroutine frame keeps the
// reference, not a copy. The caller must keep the state, arguments, invocation and dialog caller
// alive until the awaitable has completed.
asio::awaitable<commands::Outcome<std::optional<package_center::authoring::SourceProject>>>
choose_code_source_project(package_center::PackageCenterState& state, const commands::NoArguments&,
                           commands::Invocation& invocation, const commands::DialogCaller& caller);
asio::awaitable<commands::Outcome<json::Value>> inspect_code_source_project(
    package_center::PackageCenterState& state, const InspectSourceArgs& args,
    commands::Invocation& invocation);
// Answers with the snapshot of a job, not with the job's final result.
commands::Outcome<package_center::PackageCenterJobSnapshot> start_code_source_development(
    package_center::PackageCenterState& state, const StartSourceDevelopmentArgs& args,
    commands::Invocation& invocation);
asio::awaitable<commands::Outcome<package_center::authoring::template_project::TemplateReport>>
inspect_code_template_project(package_center::PackageCenterState& state,
                              const TemplateProjectArgs& args, commands::Invocation& invocation);
commands::Outcome<package_center::authoring::composition::BaseReview> inspect_code_workspace_base(
    package_center::PackageCenterState& state, const WorkspaceBaseArgs& args,
    commands::Invocation&);
// May wait a long time, since it queues for the development turn; as a coroutine it holds no
// thread while it waits there.
asio::awaitable<commands::Outcome<package_center::authoring::SourceWorkspace>>
prepare_code_source_workspace(package_center::PackageCenterState& state,
                              const PrepareSourceWorkspaceArgs& args,
                              commands::Invocation& invocation);
commands::Outcome<package_center::authoring::SourceProject> read_code_source_project(
    package_center::PackageCenterState& state, const SourceRootArgs& args, commands::Invocation&);
commands::Outcome<package_center::authoring::SourceFile> read_code_source_file(
    package_center::PackageCenterState& state, const SourceFileArgs& args, commands::Invocation&);
// A plain function that blocks its thread, so its table row needs on_blocking_pool(), like the
// other plain functions in the first table.
commands::Outcome<package_center::authoring::SourceFile> save_code_source_file(
    package_center::PackageCenterState& state, const SaveSourceFileArgs& args,
    commands::Invocation&);

// Every synchronous command reads or writes files (a save also waits for the grants' mutex,
// which a template sync holds while it hashes): they answer from the blocking pool, never from
// the thread that delivers IPC calls.
inline constexpr auto kCodeAuthoringCommands =
    commands::family_table<context::CommandFamily::CodeAuthoring>(
        commands::body<choose_code_source_project>("choose_code_source_project", "state"),
        commands::body<inspect_code_source_project>("inspect_code_source_project", "state"),
        commands::body<inspect_code_template_project>("inspect_code_template_project", "state"),
        commands::body<inspect_code_workspace_base>("inspect_code_workspace_base", "state")
            .on_blocking_pool(),
        commands::body<prepare_code_source_workspace>("prepare_code_source_workspace", "state"),
        commands::body<read_code_source_file>("read_code_source_file", "state").on_blocking_pool(),
        commands::body<read_code_source_project>("read_code_source_project", "state")
            .on_blocking_pool(),
        commands::body<save_code_source_file>("save_code_source_file", "state").on_blocking_pool(),
        commands::body<start_code_source_development>("start_code_source_development", "state")
            .on_blocking_pool());

// New projects: the save panel, then the creation job; and the newest creation, for the front
// end to recover.
asio::awaitable<commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>>
create_code_source_project(package_center::PackageCenterState& state,
                           const CreateSourceProjectArgs& args, commands::Invocation& invocation,
                           const commands::DialogCaller& caller);
// An empty optional is a normal answer, so the front end has to accept a success without a job.
commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>
latest_code_source_creation(package_center::PackageCenterState& state, const commands::NoArguments&,
                            commands::Invocation&);

// Belongs to the same command family as the table above. The row for latest_code_source_creation
// has no on_blocking_pool(), so its body should stay short and free of file work.
inline constexpr auto kCodeScaffoldCommands =
    commands::family_table<context::CommandFamily::CodeAuthoring>(
        commands::body<create_code_source_project>("create_code_source_project", "state"),
        commands::body<latest_code_source_creation>("latest_code_source_creation", "state"));

}  // namespace vexo::desktop
