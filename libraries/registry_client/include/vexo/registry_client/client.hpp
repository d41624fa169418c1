/*
 * A class template over the transport type forwards to non-template functions in detail, which
 * reach the transport through a Send callable. Four kinds of descriptor are reduced to one
 * SubmissionPlan, so a single submit path serves them all. The from_source path builds the plan,
 * runs the source through a preflight against the planned objects, then submits with the verified
 * source as payloads; a failure returns before the next step. The client owns its endpoint and
 * transport, while sources, payloads and tokens are borrowed for the call.
 */
#pragma once

// Submitting one prepared publication to a registry (create, upload of the requested objects,
// complete) and following a submission's status. Every answer is checked before any part of it
// is used; every failure is a ClientError with its retry advice.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vexo/domain_pack_core/release.hpp"
#include "vexo/model_core/publication.hpp"
#include "vexo/ns_packages/protocol.hpp"
#include "vexo/ns_packages/publication.hpp"
#include "vexo/ns_templates/publication.hpp"
#include "vexo/registry_client/enrollment.hpp"
#include "vexo/registry_client/object_source.hpp"
#include "vexo/registry_client/transport.hpp"

namespace vexo::registry_client {

inline constexpr std::size_t kRequestBodyMaxBytes = 524'288;
inline constexpr std::string_view kSubmissionsPath = "/registry/v1/submissions";

// A validated submission; it keeps what the flow needs, not the descriptor.
struct SubmissionPlan {
  std::string request_digest;
  std::string idempotency_key;
  std::string release_digest;
  // Pairs of digest and size, the form preflight_source takes.
  PlannedObjects planned_objects;
  std::string body;

  // Make plans through these factories: they can refuse a descriptor, while the struct itself is a
  // plain aggregate that checks nothing.
  static ClientResult<SubmissionPlan> library(const ns_packages::PublicationDescriptor& d);
  static ClientResult<SubmissionPlan> model(const model::ModelPublicationDescriptor& d);
  // The trailing underscore is needed because "template" is a keyword.
  static ClientResult<SubmissionPlan> template_(
      const ns_templates::TemplatePublicationDescriptor& d);
  static ClientResult<SubmissionPlan> domain_pack(
      const domain_pack::DomainPackPublicationDescriptor& d);
};

// The id and the request digest are the same two values that bind_status_identity takes beside an
// answer.
struct SubmissionStatusRequest {
  std::string protocol;
  std::string submission_id;
  std::string request_digest;
};

struct SubmissionOutcome {
  ns_packages::SubmissionStatusResponse status;
  std::uint64_t uploaded_objects = 0;
};

ClientResult<std::string> encode_request(const ns_packages::CreateSubmissionRequest& request);
ClientResult<std::string> encode_request(const ns_packages::FinalizeSubmissionRequest& request);

ClientResult<void> require_json_content_type(const TransportResponse& response);
// RegistryEndpoint::plain_http() gives the plain_http value that suits a registry: loopback HTTP
// is allowed only when the registry is itself on loopback.
ClientResult<void> validate_planned_upload_instructions(
    const ns_packages::CreateSubmissionResponse& response, const PlannedObjects& planned,
    PlainHttp plain_http);
ClientResult<void> bind_status_identity(const ns_packages::SubmissionStatusResponse& status,
                                        std::string_view submission_id,
                                        std::string_view request_digest);

namespace detail {
// Taking Send instead of a transport type lets the flow be compiled once, outside the header, for
// every transport. The plan is taken by value and consumed.
ClientResult<SubmissionOutcome> submit_plan(const RegistryEndpoint& endpoint, const Send& send,
                                            SubmissionPlan plan, Payloads& payloads,
                                            const PublisherToken& token);
ClientResult<ns_packages::SubmissionStatusResponse> status(const RegistryEndpoint& endpoint,
                                                           const Send& send,
                                                           SubmissionStatusRequest request,
                                                           const PublisherToken& token);
}  // namespace detail

// The concept asks for send() to return exactly SendResult; a type merely convertible to it is
// rejected at compile time.
template <Transport T>
class RegistryClient {
 public:
  RegistryClient(RegistryEndpoint endpoint, T transport)
      : endpoint_(std::move(endpoint)), transport_(std::move(transport)) {}

  // For callers with their own Payloads. This method runs no preflight, so the caller's read() is
  // responsible for holding the bytes to their digest and size.
  ClientResult<SubmissionOutcome> submit_plan(SubmissionPlan plan, Payloads& payloads,
                                              const PublisherToken& token) {
    // The temporary from sender() lives until the full call returns, so binding it to a const
    // reference is enough.
    return detail::submit_plan(endpoint_, sender(), std::move(plan), payloads, token);
  }
  ClientResult<ns_packages::SubmissionStatusResponse> status(SubmissionStatusRequest request,
                                                             const PublisherToken& token) {
    return detail::status(endpoint_, sender(), std::move(request), token);
  }

  // This and the next three methods differ only in the factory they call. The source may be asked
  // to open the same object more than once, for the preflight and again for the upload.
  ClientResult<SubmissionOutcome> submit_from_source(const ns_packages::PublicationDescriptor& d,
                                                     PublicationObjectSource& source,
                                                     const PublisherToken& token) {
    return from_source(SubmissionPlan::library(d), source, token);
  }
  ClientResult<SubmissionOutcome> submit_model_from_source(
      const model::ModelPublicationDescriptor& d, PublicationObjectSource& source,
      const PublisherToken& token) {
    return from_source(SubmissionPlan::model(d), source, token);
  }
  ClientResult<SubmissionOutcome> submit_template_from_source(
      const ns_templates::TemplatePublicationDescriptor& d, PublicationObjectSource& source,
      const PublisherToken& token) {
    return from_source(SubmissionPlan::template_(d), source, token);
  }
  ClientResult<SubmissionOutcome> submit_domain_pack_from_source(
      const domain_pack::DomainPackPublicationDescriptor& d, PublicationObjectSource& source,
      const PublisherToken& token) {
    return from_source(SubmissionPlan::domain_pack(d), source, token);
  }

  // `now`: whole seconds since the epoch, from the caller's clock.
  ClientResult<PublisherEnrollmentReceipt> submit_publisher_enrollment(
      const PublisherEnrollment& enrollment, std::int64_t now) {
    return detail::submit_publisher_enrollment(endpoint_, sender(), enrollment, now);
  }
  // Absent when the registry does not know the request.
  ClientResult<std::optional<PublisherEnrollmentReceipt>> publisher_enrollment_status(
      const PublisherEnrollment& enrollment) {
    return detail::publisher_enrollment_status(endpoint_, sender(), enrollment);
  }

  const RegistryEndpoint& endpoint() const { return endpoint_; }
  // Gives mutable access to the client's own transport, for example to call stop_when on a
  // RegistryHttpTransport after construction. The reference must not outlive the client.
  T& transport() { return transport_; }

 private:
  // Captures the client, not a copy of the transport, so state kept in the transport carries over
  // between requests. The callable must not be kept after the client is moved or destroyed.
  detail::Send sender() {
    return [this](const TransportRequest& request) { return transport_.send(request); };
  }
  // Takes the factory's result unopened, so a refused descriptor is handled here once instead of
  // in four methods.
  ClientResult<SubmissionOutcome> from_source(ClientResult<SubmissionPlan> plan,
                                              PublicationObjectSource& source,
                                              const PublisherToken& token) {
    if (!plan) return std::unexpected(plan.error());
    // Must come before the move below, which empties the plan. The result holds a pointer to the
    // source, so the source has to stay alive until submit_plan returns.
    auto verified = preflight_source(plan->planned_objects, source);
    if (!verified) return std::unexpected(verified.error());
    // Passes the verified wrapper rather than the raw source, so objects are checked again as they
    // are read for upload.
    return submit_plan(std::move(*plan), *verified, token);
  }

  RegistryEndpoint endpoint_;
  T transport_;
};

}  // namespace vexo::registry_client
