#pragma once

// A saved publisher enrollment sent to its registry ("submit") or its state asked for
// ("status") as one crash-safe exchange recorded in its attempt record, run as a Package Center
// job; and the enrollment's credential handed to the registry credential grants once the
// registry has confirmed an approved enrollment.

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/jobs.hpp"
#include "package_center/publication/enrollment.hpp"
#include "package_center/publication/remote.hpp"
#include "package_center/publication/submission.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/registry_client/transport.hpp"

namespace vexo::desktop::package_center {
class PackageCenterState;
}

namespace vexo::desktop::package_center::publication::enrollment {

inline constexpr std::string_view kJobPrefix = "enrollment";
inline constexpr std::string_view kQueuedText = "Queued reviewed publisher enrollment operation.";
inline constexpr std::string_view kSubmittingText =
    "Submitting the saved publisher enrollment proof\u2026";
inline constexpr std::string_view kCheckingText = "Checking publisher enrollment status\u2026";
inline constexpr std::string_view kSavingText = "Saving publisher enrollment status\u2026";
inline constexpr std::string_view kObservedText =
    "Enrollment status saved. Review the observation below.";
inline constexpr std::string_view kStoppedText =
    "Local work stopped. Check the saved request's status; an accepted enrollment cannot be "
    "retracted by Stop.";
inline constexpr std::string_view kNeedsAttentionText =
    "Enrollment needs attention. Review its saved state before retrying.";
inline constexpr std::string_view kReviewRegistryText =
    "Review the saved enrollment's original Registry before continuing.";
inline constexpr std::string_view kOtherRegistryText =
    "The saved enrollment belongs to another Registry. Review its original destination before "
    "continuing.";
inline constexpr std::string_view kLockText =
    "This enrollment has an active operation or its lock is unavailable. Read its saved status "
    "before retrying.";
inline constexpr std::string_view kReceiptStoredText =
    "The Registry already returned an enrollment receipt. Refresh its status instead of "
    "submitting again.";
inline constexpr std::string_view kCheckFirstText =
    "Check the original enrollment status before resubmitting the same request.";
inline constexpr std::string_view kAttemptsExhaustedText = "Enrollment attempt count is exhausted.";
inline constexpr std::string_view kStoppedErrorText =
    "Local work stopped. Check this saved request's status before retrying; stopping cannot "
    "retract an enrollment.";
inline constexpr std::string_view kFinalWriteText =
    "The enrollment operation ended but its result could not be saved. Recover this same saved "
    "request; do not generate another credential.";
inline constexpr std::string_view kWorkerEndedText =
    "Enrollment worker ended unexpectedly. Reopen this saved request and check its status before "
    "preparing another credential.";
inline constexpr std::string_view kCredentialRegistryText =
    "The saved publisher credential belongs to a different Registry.";
inline constexpr std::string_view kStatusFirstText =
    "Check enrollment status before using its credential.";
inline constexpr std::string_view kNotApprovedText =
    "Use this credential after a confirmed approved enrollment. Refresh its status first.";
inline constexpr std::string_view kAdmitFailedText =
    "Could not admit the publisher enrollment operation.";
inline constexpr std::string_view kSelectFailedText =
    "Could not select the enrolled publisher credential.";
inline constexpr std::uint8_t kSubmittingPercent = 5;
inline constexpr std::uint8_t kSavingPercent = 95;

// The "publisherEnrollment" member of a job snapshot.
struct JobContext {
  Prepared prepared;
  submission::Operation operation = submission::Operation::Submit;
};

// Whether a new submit may follow `previous` (none: the first exchange); the refusal otherwise.
TextResult<void> submit_allowed(const std::optional<attempt::Record>& previous);

}  // namespace vexo::desktop::package_center::publication::enrollment

namespace vexo::desktop::package_center::publication::enrollment::attempt {

// One exchange, blocking (for the blocking pool): the in-flight record made durable, the request
// sent through the observing transport, and the outcome recorded. Registry failures are kept in
// the record; an error here means nothing was attempted, or the outcome was not saved.
TextResult<Prepared> execute(const std::filesystem::path& app_data_dir, const JobEntry* job,
                             std::string_view id, std::string_view registry_origin,
                             submission::Operation operation,
                             registry_client::RegistryHttpTransport& http);

}  // namespace vexo::desktop::package_center::publication::enrollment::attempt

namespace vexo::desktop::package_center::publication::enrollment::remote {

// Checks, registers and spawns the job on `runtime`; answers the snapshot as registered.
TextResult<PackageCenterJobSnapshot> start(std::shared_ptr<PackageCenterState> state,
                                           asio::any_io_executor runtime,
                                           asio::any_io_executor pool, const Clock& clock,
                                           std::string id, std::string registry_origin,
                                           submission::Operation operation,
                                           registry_client::RegistryHttpTransport agent);

// The enrollment's credential granted for its registry, only after a confirmed approval.
TextResult<publication::remote::Credential> use_credential(PackageCenterState& state,
                                                           std::string_view id,
                                                           std::string_view registry_origin);

std::optional<PackageCenterJobSnapshot> latest_code_publisher_enrollment_job(
    const PackageCenterState& state);

}  // namespace vexo::desktop::package_center::publication::enrollment::remote

namespace vexo::json {

template <>
struct Record<desktop::package_center::publication::enrollment::JobContext> {
  using C = desktop::package_center::publication::enrollment::JobContext;
  static constexpr std::string_view expectation = "struct JobContext";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("prepared", &C::prepared), required("operation", &C::operation));
};

}  // namespace vexo::json
