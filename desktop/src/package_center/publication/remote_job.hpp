#pragma once

// The Registry operation job: a saved publication submitted to, or its status checked at, one
// Registry origin with a granted publisher credential, as one controlled attempt on the
// blocking pool. The credential picker and the read of a saved attempt record sit here too.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/jobs.hpp"
#include "package_center/publication/remote.hpp"
#include "package_center/publication/submission.hpp"
#include "package_center/state.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/clock.hpp"

namespace vexo::desktop::package_center::publication::remote {

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kStallTimeout{30};
// Once a request has left, its whole answer must arrive within this: the read time-out's figure,
// counted over the answer instead of per read, so that a peer keeping a trickle flowing cannot
// hold the exchange. An upload is not counted: it may take as long as it keeps moving.
inline constexpr std::chrono::milliseconds kAnswerTimeout{30'000};

inline constexpr std::string_view kJobPrefix = "registry";
inline constexpr std::string_view kQueuedText = "Queued reviewed Registry operation.";
inline constexpr std::string_view kSubmittingText =
    "Verifying saved objects and submitting this exact publication\u2026";
inline constexpr std::string_view kCheckingText = "Checking Registry status\u2026";
inline constexpr std::uint8_t kSubmittingPercent = 5;
inline constexpr std::string_view kWorkerEndedText =
    "Registry worker ended unexpectedly. Read its saved submission state before recovering.";
inline constexpr std::string_view kObservedText =
    "Registry status saved. Review the confirmed state below.";
inline constexpr std::string_view kStoppedText =
    "Local work stopped. Check the saved state before resuming; this does not retract a Registry "
    "publication.";
inline constexpr std::string_view kNeedsAttentionText =
    "Registry operation needs attention. Review its saved state before retrying.";
inline constexpr std::string_view kInspectFailedText = "Could not inspect saved Registry state.";
inline constexpr std::string_view kAdmitFailedText = "Could not admit the Registry operation.";

struct Request {
  std::string request_digest;
  std::string registry_origin;
  std::string credential_handle;
  submission::Operation operation = submission::Operation::Submit;

  bool operator==(const Request&) const = default;
};

struct SubmissionContext {
  PublicationPreparation preparation;
  std::string registry_origin;
  submission::Operation operation = submission::Operation::Submit;
  std::optional<submission::Record> record;

  bool operator==(const SubmissionContext&) const = default;
};

// A new agent for one start: connect within 10 s, stop a transfer stalled for 30 s, the whole
// answer within `answer_timeout` of the request leaving, no redirects. Tests shorten the answer
// time-out.
registry_client::RegistryHttpTransport registry_agent(
    std::chrono::milliseconds answer_timeout = kAnswerTimeout);

// Checks, registers and spawns the job on `runtime`; answers the snapshot as registered.
TextResult<PackageCenterJobSnapshot> start(std::shared_ptr<PackageCenterState> state,
                                           asio::any_io_executor runtime,
                                           asio::any_io_executor pool, const Clock& clock,
                                           const Request& request,
                                           registry_client::RegistryHttpTransport agent);

std::optional<PackageCenterJobSnapshot> latest_code_registry_job(const PackageCenterState& state);

// The saved attempt record, read on the blocking pool; nullopt without one.
asio::awaitable<TextResult<std::optional<submission::Record>>> read_code_registry_submission(
    asio::any_io_executor pool, const PackageCenterState& state, std::string request_digest,
    std::string registry_origin);

// The credential picker: the granted `Credential`, or nullopt when the user cancels.
asio::awaitable<TextResult<std::optional<Credential>>> choose_code_registry_credential(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state, std::string registry_origin);

}  // namespace vexo::desktop::package_center::publication::remote

namespace vexo::json {

template <>
struct Record<desktop::package_center::publication::remote::Request> {
  using R = desktop::package_center::publication::remote::Request;
  static constexpr std::string_view expectation = "struct Request";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(required("requestDigest", &R::request_digest),
                                              required("registryOrigin", &R::registry_origin),
                                              required("credentialHandle", &R::credential_handle),
                                              required("operation", &R::operation));
};

template <>
struct Record<desktop::package_center::publication::remote::SubmissionContext> {
  using C = desktop::package_center::publication::remote::SubmissionContext;
  static constexpr std::string_view expectation = "struct SubmissionContext";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("preparation", &C::preparation), required("registryOrigin", &C::registry_origin),
      required("operation", &C::operation),
      optional("record", &C::record).write_null_when_absent());
};

}  // namespace vexo::json
