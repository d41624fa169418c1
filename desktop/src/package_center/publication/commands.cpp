/*
 * Bridges decoded command arguments to the functions that choose inputs, prepare and save
 * publications, talk to registries and manage publisher enrollments. Most commands are coroutines
 * that build an awaitable and then wait for it, with disk reads and registry job starts sent to
 * the blocking pool. The start commands fetch the state from the invocation instead of using their
 * reference parameter, and return a job snapshot. The matching latest commands later report on
 * such a job from the same state. Failures travel back inside the Outcome.
 */
#include "package_center/publication/commands.hpp"

#include "package_center/publication/job.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/clock.hpp"

namespace vexo::desktop {

namespace publication = package_center::publication;
namespace store = package_center::publication::store;

// An empty optional is a successful answer without a source, distinct from an error in the
// Outcome.
asio::awaitable<commands::Outcome<std::optional<publication::PublicationSource>>>
choose_code_publication_source(package_center::PackageCenterState& state,
                               const commands::NoArguments&, commands::Invocation& invocation,
                               const commands::DialogCaller& caller) {
  auto choosing = publication::choose_publication_source(
      invocation.app(), invocation.window_label(), caller.presence(), state);
  // An asio awaitable is move-only and can be awaited once, so the local is moved into co_await.
  co_return co_await std::move(choosing);
}

asio::awaitable<commands::Outcome<std::optional<std::string>>> choose_code_publication_key(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation, const commands::DialogCaller& caller) {
  auto choosing = publication::choose_publication_key(invocation.app(), invocation.window_label(),
                                                      caller.presence(), state);
  co_return co_await std::move(choosing);
}

// Does its reading on the calling thread; the command table is what places that call on the
// blocking pool.
commands::Outcome<publication::PublicationSource> read_code_publication_source(
    package_center::PackageCenterState& state, const PublicationRootArgs& args,
    commands::Invocation&) {
  return publication::read_publication_source(state, args.root);
}

commands::Outcome<package_center::PackageCenterJobSnapshot> start_code_publication(
    package_center::PackageCenterState&, const StartPublicationArgs& args,
    commands::Invocation& invocation) {
  // The start function is given this state by move, which the reference parameter could not
  // provide. That is why the parameter has no name here.
  auto state = invocation.state<package_center::PackageCenterState>("state");
  if (!state) return std::unexpected(std::move(state.error()));
  // Being static, the clock lives until the program ends, so a reference kept by a job stays valid
  // after this function has returned.
  static SystemClock clock;
  return publication::start_code_publication(std::move(*state), invocation.app().runtime(),
                                             invocation.app().blocking(), clock, args.request);
}

// Answers on the calling thread, with neither an awaitable nor the pool involved.
commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>
latest_code_publication_job(package_center::PackageCenterState& state, const commands::NoArguments&,
                            commands::Invocation&) {
  return publication::latest_code_publication_job(state);
}

asio::awaitable<commands::Outcome<store::PublicationHistoryPage>> list_code_publications(
    package_center::PackageCenterState& state, const PublicationHistoryArgs& args,
    commands::Invocation& invocation) {
  // The lambda captures by reference, which works because this frame stays suspended in co_await
  // until the result arrives. state and args are themselves references, so the caller must keep
  // both objects alive until then.
  auto listing = shell::run_blocking(invocation.app().blocking(), [&] {
    return store::list_saved(state.app_data_dir(), args.after);
  });
  co_return co_await std::move(listing);
}

asio::awaitable<commands::Outcome<publication::PublicationPreparation>> read_code_publication(
    package_center::PackageCenterState& state, const PublicationDigestArgs& args,
    commands::Invocation& invocation) {
  // shell::run_blocking takes just the pool and the work, whereas commands::on_pool, used further
  // down, also takes a failure text.
  auto reading = shell::run_blocking(invocation.app().blocking(), [&] {
    return store::read_saved_controlled(state.app_data_dir(), args.request_digest, nullptr);
  });
  co_return co_await std::move(reading);
}

namespace remote = package_center::publication::remote;

// Like the two pickers above, passes on the window label and the caller's presence, here with the
// registry origin as well.
asio::awaitable<commands::Outcome<std::optional<remote::Credential>>>
choose_code_registry_credential(package_center::PackageCenterState& state,
                                const RegistryOriginArgs& args, commands::Invocation& invocation,
                                const commands::DialogCaller& caller) {
  auto choosing = remote::choose_code_registry_credential(
      invocation.app(), invocation.window_label(), caller.presence(), state, args.registry_origin);
  co_return co_await std::move(choosing);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterJobSnapshot>>
start_code_registry_operation(package_center::PackageCenterState&,
                              const StartRegistryOperationArgs& args,
                              commands::Invocation& invocation) {
  // Stays in the coroutine frame and is passed on as an lvalue, because the lambda below borrows
  // it while running on the pool.
  auto state = invocation.state<package_center::PackageCenterState>("state");
  if (!state) co_return std::unexpected(std::move(state.error()));
  static SystemClock clock;
  // Plain auto makes app an object of its own in this frame, so the lambda need not go through
  // invocation from a pool thread.
  auto app = invocation.app();
  // The await ends when remote::start returns its snapshot; the text is specific to a failed
  // admission.
  auto starting = commands::on_pool(invocation, remote::kAdmitFailedText, [&] {
    return remote::start(*state, app.runtime(), app.blocking(), clock, args.request,
                         remote::registry_agent());
  });
  co_return co_await std::move(starting);
}

commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>> latest_code_registry_job(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation&) {
  return remote::latest_code_registry_job(state);
}

// The record is looked up by digest and origin together, and an empty optional is a valid answer.
// The callee receives the pool itself, so no on_pool wrapper is needed.
asio::awaitable<commands::Outcome<std::optional<package_center::publication::submission::Record>>>
read_code_registry_submission(package_center::PackageCenterState& state,
                              const RegistrySubmissionArgs& args,
                              commands::Invocation& invocation) {
  auto reading = remote::read_code_registry_submission(invocation.app().blocking(), state,
                                                       args.request_digest, args.registry_origin);
  co_return co_await std::move(reading);
}

namespace enrollment = package_center::publication::enrollment;

// Hands over the blocking pool as an argument instead of wrapping the call in on_pool.
asio::awaitable<commands::Outcome<enrollment::Prepared>> prepare_code_publisher_enrollment(
    package_center::PackageCenterState& state, const PrepareEnrollmentArgs& args,
    commands::Invocation& invocation) {
  auto preparing = enrollment::prepare_code_publisher_enrollment(state, invocation.app().blocking(),
                                                                 args.request);
  co_return co_await std::move(preparing);
}

// Shares its argument struct with list_code_publications but reads the enrollment history.
asio::awaitable<commands::Outcome<enrollment::HistoryPage>> list_code_publisher_enrollments(
    package_center::PackageCenterState& state, const PublicationHistoryArgs& args,
    commands::Invocation& invocation) {
  auto listing = commands::on_pool(invocation, enrollment::kListText, [&] {
    return enrollment::history(state.app_data_dir(), args.after);
  });
  co_return co_await std::move(listing);
}

asio::awaitable<commands::Outcome<enrollment::Prepared>> read_code_publisher_enrollment(
    package_center::PackageCenterState& state, const EnrollmentIdArgs& args,
    commands::Invocation& invocation) {
  // The return type is spelled out because the two returns have different types, an unexpected
  // error and a summary, from which a lambda cannot deduce one.
  auto reading = commands::on_pool(
      invocation, enrollment::kReadText, [&]() -> commands::Outcome<enrollment::Prepared> {
        auto saved = enrollment::SavedEnrollment::open(state.app_data_dir(), args.id);
        if (!saved) return std::unexpected(std::move(saved.error()));
        // The opened enrollment is a local of the lambda, so it is also destroyed on the pool
        // thread; the summary alone goes back.
        return saved->summary();
      });
  co_return co_await std::move(reading);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterJobSnapshot>>
start_code_publisher_enrollment(package_center::PackageCenterState&,
                                const StartEnrollmentArgs& args, commands::Invocation& invocation) {
  auto state = invocation.state<package_center::PackageCenterState>("state");
  if (!state) co_return std::unexpected(std::move(state.error()));
  static SystemClock clock;
  auto app = invocation.app();
  auto starting = commands::on_pool(invocation, enrollment::kAdmitFailedText, [&] {
    // enrollment::remote and the alias remote are different namespaces: start comes from the
    // first, registry_agent from publication::remote.
    return enrollment::remote::start(*state, app.runtime(), app.blocking(), clock, args.id,
                                     args.registry_origin, args.operation,
                                     remote::registry_agent());
  });
  co_return co_await std::move(starting);
}

// Unlike the start commands, works on the state reference it was given and needs neither runtime
// nor clock.
asio::awaitable<commands::Outcome<remote::Credential>> use_code_publisher_enrollment_credential(
    package_center::PackageCenterState& state, const EnrollmentCredentialArgs& args,
    commands::Invocation& invocation) {
  auto using_credential = commands::on_pool(invocation, enrollment::kSelectFailedText, [&] {
    return enrollment::remote::use_credential(state, args.id, args.registry_origin);
  });
  co_return co_await std::move(using_credential);
}

// Publication, registry and enrollment jobs each have their own latest command, so this one does
// not report the other two kinds.
commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>
latest_code_publisher_enrollment_job(package_center::PackageCenterState& state,
                                     const commands::NoArguments&, commands::Invocation&) {
  return enrollment::remote::latest_code_publisher_enrollment_job(state);
}

}  // namespace vexo::desktop
