/*
 * Defines how a command call gets from JSON to a C++ function: a Record specialization maps the
 * JSON fields onto an argument struct, and the table at the end ties the command name to the
 * function that takes this struct. The order matters, since the table uses the functions as
 * template arguments and therefore needs their declarations first. A new command with arguments
 * needs a struct, a Record, a declaration and a table row. The rows stand in alphabetical order of
 * the command names.
 */
#pragma once

// The commands of code publication: the two pickers of a publication's inputs, reading a
// granted artifact, starting and finding the preparation job, and the saved publications'
// history and reading.

#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "package_center/jobs.hpp"
#include "package_center/publication/enrollment.hpp"
#include "package_center/publication/enrollment/prepare.hpp"
#include "package_center/publication/enrollment/remote.hpp"
#include "package_center/publication/publication.hpp"
#include "package_center/publication/remote_job.hpp"
#include "package_center/publication/store.hpp"
#include "package_center/state.hpp"

namespace vexo::desktop {

// Each argument struct is paired with a Record specialization below; a member added here is not
// read from JSON until it is listed there.
struct PublicationRootArgs {
  std::string root;
};

// Wraps the request in a struct of its own, so callers send an object with a `request` key and not
// the bare request.
struct StartPublicationArgs {
  package_center::publication::PreparePublication request;
};

// Used by both history commands, for saved publications and for enrollments, so a change here
// affects the two listings.
struct PublicationHistoryArgs {
  // Stays empty when the caller leaves it out, and is passed on that way to the listing function.
  std::optional<std::string> after;
};

struct PublicationDigestArgs {
  std::string request_digest;
};

struct RegistryOriginArgs {
  std::string registry_origin;
};

// Has the same shape as StartPublicationArgs but carries the registry request, a different type
// with its own fields.
struct StartRegistryOperationArgs {
  package_center::publication::remote::Request request;
};

// Both values are needed, because the lookup of a submission takes the digest and the origin
// together.
struct RegistrySubmissionArgs {
  std::string request_digest;
  std::string registry_origin;
};

struct PrepareEnrollmentArgs {
  package_center::publication::enrollment::PrepareRequest request;
};

// The id names a saved enrollment, which the read command opens from the app data directory.
struct EnrollmentIdArgs {
  std::string id;
};

struct StartEnrollmentArgs {
  std::string id;
  std::string registry_origin;
  // The default applies to structs built in C++. A JSON call must name the operation, since the
  // Record below marks it as required.
  package_center::publication::submission::Operation operation =
      package_center::publication::submission::Operation::Submit;
};

struct EnrollmentCredentialArgs {
  std::string id;
  std::string registry_origin;
};

}  // namespace vexo::desktop

namespace vexo::json {

// The specializations have to be in vexo::json, the namespace of the primary template, and must be
// declared before anything instantiates Record for these types. That is why vexo::desktop is
// closed here and opened again below.
template <>
struct Record<desktop::PublicationRootArgs> {
  // Repeats the struct name by hand, as do the other specializations, so renaming a struct means
  // changing this text as well.
  static constexpr std::string_view expectation = "struct PublicationRootArgs";
  // Pairs a JSON key with a pointer to the member that receives it. The pairing is by key and not
  // by position in the struct.
  static constexpr auto fields =
      json::fields(required("root", &desktop::PublicationRootArgs::root));
};

template <>
struct Record<desktop::StartPublicationArgs> {
  static constexpr std::string_view expectation = "struct StartPublicationArgs";
  static constexpr auto fields =
      json::fields(required("request", &desktop::StartPublicationArgs::request));
};

template <>
struct Record<desktop::PublicationHistoryArgs> {
  static constexpr std::string_view expectation = "struct PublicationHistoryArgs";
  // The one field in these specializations marked optional, matching the std::optional member: a
  // call without `after` is valid.
  static constexpr auto fields =
      json::fields(optional("after", &desktop::PublicationHistoryArgs::after));
};

template <>
struct Record<desktop::PublicationDigestArgs> {
  static constexpr std::string_view expectation = "struct PublicationDigestArgs";
  // JSON keys are in camel case and members in snake case, so `requestDigest` fills
  // request_digest. Changing the string changes what callers must send; renaming the member does
  // not.
  static constexpr auto fields =
      json::fields(required("requestDigest", &desktop::PublicationDigestArgs::request_digest));
};

template <>
struct Record<desktop::RegistryOriginArgs> {
  static constexpr std::string_view expectation = "struct RegistryOriginArgs";
  static constexpr auto fields =
      json::fields(required("registryOrigin", &desktop::RegistryOriginArgs::registry_origin));
};

template <>
struct Record<desktop::StartRegistryOperationArgs> {
  static constexpr std::string_view expectation = "struct StartRegistryOperationArgs";
  // The inner object is described by the Record of its own type, so this level knows nothing of
  // its fields.
  static constexpr auto fields =
      json::fields(required("request", &desktop::StartRegistryOperationArgs::request));
};

template <>
struct Record<desktop::RegistrySubmissionArgs> {
  static constexpr std::string_view expectation = "struct RegistrySubmissionArgs";
  // Leaving out either key is an error in the arguments, so the command function can count on both
  // being set.
  static constexpr auto fields =
      json::fields(required("requestDigest", &desktop::RegistrySubmissionArgs::request_digest),
                   required("registryOrigin", &desktop::RegistrySubmissionArgs::registry_origin));
};

template <>
struct Record<desktop::PrepareEnrollmentArgs> {
  static constexpr std::string_view expectation = "struct PrepareEnrollmentArgs";
  // The key is `request` here too, but its contents follow PrepareRequest and not the publication
  // or registry request.
  static constexpr auto fields =
      json::fields(required("request", &desktop::PrepareEnrollmentArgs::request));
};

template <>
struct Record<desktop::EnrollmentIdArgs> {
  static constexpr std::string_view expectation = "struct EnrollmentIdArgs";
  static constexpr auto fields = json::fields(required("id", &desktop::EnrollmentIdArgs::id));
};

template <>
struct Record<desktop::StartEnrollmentArgs> {
  using A = desktop::StartEnrollmentArgs;
  static constexpr std::string_view expectation = "struct StartEnrollmentArgs";
  // All three keys are required. A call with just `id` and `registryOrigin` is not completed with
  // the Submit default of the struct.
  static constexpr auto fields =
      json::fields(required("id", &A::id), required("registryOrigin", &A::registry_origin),
                   required("operation", &A::operation));
};

template <>
struct Record<desktop::EnrollmentCredentialArgs> {
  using A = desktop::EnrollmentCredentialArgs;
  static constexpr std::string_view expectation = "struct EnrollmentCredentialArgs";
  // Takes the same two keys as starting an enrollment job, without the operation.
  static constexpr auto fields =
      json::fields(required("id", &A::id), required("registryOrigin", &A::registry_origin));
};

}  // namespace vexo::json

namespace vexo::desktop {

// Coroutine parameters taken by reference are not copied into the frame, so state, invocation and
// caller must live until the awaitable has finished. The same holds for the other awaitable
// commands below.
asio::awaitable<commands::Outcome<std::optional<package_center::publication::PublicationSource>>>
choose_code_publication_source(package_center::PackageCenterState& state,
                               const commands::NoArguments&, commands::Invocation& invocation,
                               const commands::DialogCaller& caller);
// Takes a DialogCaller in addition to the invocation, as do the source and credential pickers; the
// other commands do without one.
asio::awaitable<commands::Outcome<std::optional<std::string>>> choose_code_publication_key(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation, const commands::DialogCaller& caller);
// Returns a plain Outcome, so it occupies the thread that calls it until the artifact is read. Its
// table row must keep on_blocking_pool.
commands::Outcome<package_center::publication::PublicationSource> read_code_publication_source(
    package_center::PackageCenterState& state, const PublicationRootArgs& args,
    commands::Invocation&);
// Also blocks its caller and depends on on_blocking_pool in the table. The definition leaves the
// state parameter unused and gets the state from the invocation.
commands::Outcome<package_center::PackageCenterJobSnapshot> start_code_publication(
    package_center::PackageCenterState& state, const StartPublicationArgs& args,
    commands::Invocation& invocation);
// Runs without on_blocking_pool, so slow work such as disk access must not be added to it.
commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>
latest_code_publication_job(package_center::PackageCenterState& state, const commands::NoArguments&,
                            commands::Invocation&);
// Needs no on_blocking_pool in the table, because the function moves its own disk work to the pool
// and awaits it.
asio::awaitable<commands::Outcome<package_center::publication::store::PublicationHistoryPage>>
list_code_publications(package_center::PackageCenterState& state,
                       const PublicationHistoryArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<package_center::publication::PublicationPreparation>>
read_code_publication(package_center::PackageCenterState& state, const PublicationDigestArgs& args,
                      commands::Invocation& invocation);

asio::awaitable<commands::Outcome<std::optional<package_center::publication::remote::Credential>>>
choose_code_registry_credential(package_center::PackageCenterState& state,
                                const RegistryOriginArgs& args, commands::Invocation& invocation,
                                const commands::DialogCaller& caller);
// An awaitable, unlike start_code_publication, because it sends the start of the job to the pool
// itself.
asio::awaitable<commands::Outcome<package_center::PackageCenterJobSnapshot>>
start_code_registry_operation(package_center::PackageCenterState& state,
                              const StartRegistryOperationArgs& args,
                              commands::Invocation& invocation);
// Like the other latest commands, returns directly on the calling thread and must stay quick.
commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>> latest_code_registry_job(
    package_center::PackageCenterState& state, const commands::NoArguments&, commands::Invocation&);
asio::awaitable<commands::Outcome<std::optional<package_center::publication::submission::Record>>>
read_code_registry_submission(package_center::PackageCenterState& state,
                              const RegistrySubmissionArgs& args, commands::Invocation& invocation);

// Answers with the same Prepared type as read_code_publisher_enrollment, so callers can treat a
// new and a saved enrollment alike.
asio::awaitable<commands::Outcome<package_center::publication::enrollment::Prepared>>
prepare_code_publisher_enrollment(package_center::PackageCenterState& state,
                                  const PrepareEnrollmentArgs& args,
                                  commands::Invocation& invocation);
asio::awaitable<commands::Outcome<package_center::publication::enrollment::HistoryPage>>
list_code_publisher_enrollments(package_center::PackageCenterState& state,
                                const PublicationHistoryArgs& args,
                                commands::Invocation& invocation);
asio::awaitable<commands::Outcome<package_center::publication::enrollment::Prepared>>
read_code_publisher_enrollment(package_center::PackageCenterState& state,
                               const EnrollmentIdArgs& args, commands::Invocation& invocation);

// The state parameter keeps the signature in line with the other commands; the definition ignores
// it and asks the invocation.
asio::awaitable<commands::Outcome<package_center::PackageCenterJobSnapshot>>
start_code_publisher_enrollment(package_center::PackageCenterState& state,
                                const StartEnrollmentArgs& args, commands::Invocation& invocation);
// Returns a Credential without an optional, unlike the credential picker, so the outcome is either
// a credential or an error.
asio::awaitable<commands::Outcome<package_center::publication::remote::Credential>>
use_code_publisher_enrollment_credential(package_center::PackageCenterState& state,
                                         const EnrollmentCredentialArgs& args,
                                         commands::Invocation& invocation);
commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>
latest_code_publisher_enrollment_job(package_center::PackageCenterState& state,
                                     const commands::NoArguments&, commands::Invocation&);

// Reading an artifact and starting a job inspect files (a manifest of up to 4 MiB): they answer
// from the blocking pool, never from the thread that delivers IPC calls.
inline constexpr auto kCodePublicationCommands =
    commands::family_table<context::CommandFamily::CodePublication>(
        commands::body<choose_code_publication_key>("choose_code_publication_key", "state"),
        commands::body<choose_code_publication_source>("choose_code_publication_source", "state"),
        commands::body<choose_code_registry_credential>("choose_code_registry_credential", "state"),
        commands::body<latest_code_publication_job>("latest_code_publication_job", "state"),
        commands::body<latest_code_publisher_enrollment_job>("latest_code_publisher_enrollment_job",
                                                             "state"),
        commands::body<latest_code_registry_job>("latest_code_registry_job", "state"),
        commands::body<list_code_publications>("list_code_publications", "state"),
        commands::body<list_code_publisher_enrollments>("list_code_publisher_enrollments", "state"),
        commands::body<prepare_code_publisher_enrollment>("prepare_code_publisher_enrollment",
                                                          "state"),
        commands::body<read_code_publication>("read_code_publication", "state"),
        commands::body<read_code_publication_source>("read_code_publication_source", "state")
            .on_blocking_pool(),
        commands::body<read_code_publisher_enrollment>("read_code_publisher_enrollment", "state"),
        commands::body<read_code_registry_submission>("read_code_registry_submission", "state"),
        commands::body<start_code_publication>("start_code_publication", "state")
            .on_blocking_pool(),
        commands::body<start_code_publisher_enrollment>("start_code_publisher_enrollment", "state"),
        commands::body<start_code_registry_operation>("start_code_registry_operation", "state"),
        commands::body<use_code_publisher_enrollment_credential>(
            "use_code_publisher_enrollment_credential", "state"));

}  // namespace vexo::desktop
