/*
 * Publishes a package, model, template or Domain Pack by way of a plan that holds the request
 * body, its digest and the objects it names. submit_plan posts the plan, checks the upload
 * instructions that come back, sends the objects one after another and then finalizes the
 * submission; status asks about a submission already known. JSON exchanges share one helper that
 * checks status, content type and syntax, while callers validate the record and tie it to their
 * own request. Errors are returned as values, and the first one ends the sequence.
 */
#include "vexo/registry_client/client.hpp"

#include <map>

#include "vexo/foundation/url.hpp"

namespace vexo::registry_client {
namespace {

using ns_packages::CreateSubmissionResponse;
using ns_packages::SubmissionState;
using ns_packages::SubmissionStatusResponse;

// Only a starting capacity to save early reallocations; bodies may grow past it, up to
// kRequestBodyMaxBytes.
constexpr std::size_t kInitialBodyBytes = 128;

// Measures the finished text, so the limit covers the JSON wrapper as well as the descriptor. A
// body of exactly the limit passes.
ClientResult<std::string> bounded_body(std::string body) {
  if (body.size() > kRequestBodyMaxBytes) {
    return std::unexpected(invalid_input("registry request body exceeds the configured limit"));
  }
  return body;
}

// {"descriptor":<the descriptor's own compact JSON>}
template <class Descriptor>
ClientResult<std::string> create_body(const Descriptor& descriptor) {
  std::string body;
  body.reserve(kInitialBodyBytes);
  body += R"({"descriptor":)";
  body += json::to_compact(descriptor);
  body += '}';
  return bounded_body(std::move(body));
}

// The error texts that differ between descriptor kinds. These are views, so they must point at
// text that outlives the call, as the string literals used below do.
struct Phrases {
  std::string_view invalid;
  std::string_view digest;
};

// Builds the plan for descriptor types that share validate, request_digest, release_digest and
// objects. Validation comes first, so no digest or body is made from a descriptor that fails it.
template <class Descriptor>
ClientResult<SubmissionPlan> plan_of(const Descriptor& descriptor, Phrases phrases) {
  if (!descriptor.validate()) return std::unexpected(invalid_input(std::string(phrases.invalid)));
  auto digest = descriptor.request_digest();
  if (!digest) return std::unexpected(invalid_input(std::string(phrases.digest)));
  // One digest fills both the request digest and the idempotency key. Planning the same descriptor
  // again therefore gives the same key, and a repeated create can be recognized as the same
  // request.
  SubmissionPlan plan{*digest, *digest, descriptor.release_digest, {}, {}};
  for (const auto& object : descriptor.objects) {
    plan.planned_objects.emplace_back(object.digest, object.size);
  }
  auto body = create_body(descriptor);
  if (!body) return std::unexpected(body.error());
  plan.body = std::move(*body);
  return plan;
}

// True for every state except the two waiting ones, which includes Failed: it tells that
// finalizing moved the submission on, not that it succeeded.
bool past_awaiting_finalize(SubmissionState state) {
  return state != SubmissionState::AwaitingUpload && state != SubmissionState::AwaitingFinalize;
}

// One JSON exchange with the registry, from building the request to reading the record. Failures
// in sending keep the retry advice that from_transport gives them, while malformed JSON becomes an
// invalid response. A returned record has only been parsed; callers still have to run its validate
// and compare its identity.
template <class Record>
ClientResult<Record> registry_json(const RegistryEndpoint&, const detail::Send& send,
                                   HttpMethod method, RegistryOperation operation, std::string url,
                                   const PublisherToken& token, std::optional<std::string_view> key,
                                   std::string body,
                                   std::initializer_list<std::uint16_t> accepted) {
  Headers headers;
  headers.reserve(4);
  auto request = registry_json_request(method, operation, std::move(url), token, key,
                                       std::move(body), std::move(headers));
  if (!request) return std::unexpected(request.error());
  auto sent = send(*request);
  if (!sent) return std::unexpected(ClientError::from_transport(sent.error()));
  auto response = checked_exact_response(std::move(*sent), operation, accepted);
  if (!response) return std::unexpected(response.error());
  if (auto ok = require_json_content_type(*response); !ok) return std::unexpected(ok.error());
  auto record = json::read_document<Record>(response->body);
  if (!record) return std::unexpected(invalid_response("registry returned malformed JSON"));
  return std::move(*record);
}

// The map iterates in byte order of the names, so the same instruction gives the same header order
// each time.
Headers sorted_headers(const std::map<std::string, std::string>& required) {
  return Headers(required.begin(), required.end());
}

// Uploads in the order the registry listed and stops at the first failure; objects already sent
// are not withdrawn. The result is the number of instructions carried out, which is 0 for an empty
// list.
ClientResult<std::uint64_t> upload_objects(const RegistryEndpoint& endpoint,
                                           const detail::Send& send,
                                           const CreateSubmissionResponse& created,
                                           Payloads& payloads) {
  for (const auto& instruction : created.uploads) {
    // Read inside the loop, so this function holds the bytes of one object at a time rather than
    // the whole package.
    auto bytes = payloads.read(instruction.digest, instruction.size);
    if (!bytes) return std::unexpected(bytes.error());
    Headers headers;
    // The instructions passed this check earlier with the size they declare; here it is repeated
    // with the number of bytes actually read. It must come before the bytes are moved into the
    // request.
    if (!object_upload_headers(instruction.url, bytes->size(),
                               sorted_headers(instruction.required_headers), headers,
                               endpoint.plain_http())) {
      return std::unexpected(invalid_response("upload instruction violates HTTP transport policy"));
    }
    // The publisher token is not handed to this request. Its headers come from the instruction's
    // required headers and the upload policy check.
    const TransportRequest request{HttpMethod::Put,           instruction.url,
                                   std::move(headers),        std::move(*bytes),
                                   kRegistryResponseMaxBytes, RegistryOperation::ObjectUpload};
    auto sent = send(request);
    if (!sent) return std::unexpected(ClientError::from_transport(sent.error()));
    auto response =
        checked_exact_response(std::move(*sent), RegistryOperation::ObjectUpload, {200, 201, 204});
    if (!response) return std::unexpected(response.error());
    // An accepted status is not enough: the upload counts as done only if the answer has no body.
    if (!response->body.empty()) {
      return std::unexpected(
          invalid_response("direct object upload returned an unexpected response body"));
    }
  }
  return created.uploads.size();
}

}  // namespace

// Follows the same steps as plan_of but encodes through the public request type. Both routes end
// in create_body, so the wire layout is the same for all descriptor kinds.
ClientResult<SubmissionPlan> SubmissionPlan::library(const ns_packages::PublicationDescriptor& d) {
  if (!d.validate()) {
    return std::unexpected(invalid_input("publication descriptor failed wire validation"));
  }
  const ns_packages::CreateSubmissionRequest request{d};
  auto digest = d.request_digest();
  if (!digest) {
    return std::unexpected(invalid_input("publication descriptor digest could not be computed"));
  }
  auto body = encode_request(request);
  if (!body) return std::unexpected(body.error());
  SubmissionPlan plan{*digest, *digest, d.release_digest, {}, std::move(*body)};
  for (const auto& object : d.objects)
    plan.planned_objects.emplace_back(object.digest, object.size);
  return plan;
}

ClientResult<SubmissionPlan> SubmissionPlan::model(const model::ModelPublicationDescriptor& d) {
  return plan_of(d, {"model publication descriptor failed validation",
                     "model publication digest could not be computed"});
}

ClientResult<SubmissionPlan> SubmissionPlan::template_(
    const ns_templates::TemplatePublicationDescriptor& d) {
  return plan_of(d, {"template publication descriptor failed validation",
                     "template publication digest could not be computed"});
}

ClientResult<SubmissionPlan> SubmissionPlan::domain_pack(
    const domain_pack::DomainPackPublicationDescriptor& d) {
  return plan_of(d, {"Domain Pack publication descriptor failed validation",
                     "Domain Pack publication digest could not be computed"});
}

// Only the descriptor is written, inside the wrapper that create_body adds.
ClientResult<std::string> encode_request(const ns_packages::CreateSubmissionRequest& request) {
  return create_body(request.descriptor);
}

ClientResult<std::string> encode_request(const ns_packages::FinalizeSubmissionRequest& request) {
  std::string body;
  body.reserve(kInitialBodyBytes);
  body += json::to_compact(request);
  return bounded_body(std::move(body));
}

// Header names and the media type are compared without regard to case. A missing header is
// refused, and so is a repeated one, even if both copies say the same.
ClientResult<void> require_json_content_type(const TransportResponse& response) {
  std::string_view value;
  std::size_t count = 0;
  for (const auto& [name, v] : response.headers) {
    if (ascii_iequal(name, "content-type")) {
      ++count;
      value = v;
    }
  }
  const auto refused = [] {
    return std::unexpected(
        invalid_response("registry success response must have one application/json content type"));
  };
  if (count != 1) return refused();
  // Parameters are cut off before the comparison: "Application/JSON ; charset=utf-8" becomes
  // "Application/JSON " and, once trimmed, matches. Without a semicolon find gives npos and the
  // whole value stays.
  auto media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (!ascii_iequal(media, "application/json")) return refused();
  return {};
}

// Checks the whole list before the first upload, so one bad instruction means that nothing is
// sent. The registry may ask for fewer objects than planned, or none, but not for one outside the
// plan.
ClientResult<void> validate_planned_upload_instructions(const CreateSubmissionResponse& response,
                                                        const PlannedObjects& planned,
                                                        PlainHttp plain_http) {
  if (response.uploads.empty()) return {};
  // The keys are views into the planned digests, so planned must outlive this map.
  const std::map<std::string_view, std::uint64_t> sizes(planned.begin(), planned.end());
  for (const auto& instruction : response.uploads) {
    const auto found = sizes.find(instruction.digest);
    if (found == sizes.end()) {
      return std::unexpected(
          invalid_response("create response requests an object outside the descriptor"));
    }
    if (found->second != instruction.size) {
      return std::unexpected(
          invalid_response("upload instruction size does not match the descriptor object"));
    }
    if (!validate_upload_url(instruction.url, plain_http)) {
      return std::unexpected(invalid_response("upload instruction URL violates transport policy"));
    }
    // A trial run whose headers are thrown away. It finds a forbidden or malformed required header
    // now instead of halfway through the uploads.
    Headers headers;
    if (!object_upload_headers(instruction.url, instruction.size,
                               sorted_headers(instruction.required_headers), headers, plain_http)) {
      return std::unexpected(
          invalid_response("upload instruction headers violate transport policy"));
    }
  }
  return {};
}

// Both values must match, so an answer about another submission, or about the same id with
// different content, is not taken for this one.
ClientResult<void> bind_status_identity(const SubmissionStatusResponse& status,
                                        std::string_view submission_id,
                                        std::string_view request_digest) {
  if (status.submission_id != submission_id || status.request_digest != request_digest) {
    return std::unexpected(
        invalid_response("registry status identity does not match the active submission"));
  }
  return {};
}

namespace detail {

// Runs create, upload and finalize in that order, each step relying on the checks before it. The
// outcome pairs the registry's last status with the number of objects uploaded by this call.
ClientResult<SubmissionOutcome> submit_plan(const RegistryEndpoint& endpoint, const Send& send,
                                            SubmissionPlan plan, Payloads& payloads,
                                            const PublisherToken& token) {
  auto url = endpoint.path_url(kSubmissionsPath);
  if (!url) return std::unexpected(url.error());
  // Only the create request carries the idempotency key; finalize and status pass none.
  auto created = registry_json<CreateSubmissionResponse>(
      endpoint, send, HttpMethod::Post, RegistryOperation::CreateSubmission, std::move(*url), token,
      plan.idempotency_key, plan.body, {200, 201});
  if (!created) return std::unexpected(created.error());
  if (!created->validate()) {
    return std::unexpected(invalid_response("create response failed wire validation"));
  }
  // Must hold before any upload, otherwise objects could be sent to a submission that was opened
  // for a different descriptor.
  if (created->request_digest != plan.request_digest) {
    return std::unexpected(
        invalid_response("create response request digest does not match the submitted descriptor"));
  }
  if (auto ok = validate_planned_upload_instructions(*created, plan.planned_objects,
                                                     endpoint.plain_http());
      !ok) {
    return std::unexpected(ok.error());
  }
  // The three listed states go on to upload and finalize, so a Failed submission is tried again.
  // In any other state the submission is already further along: its current status is fetched and
  // returned with 0 uploads. AwaitingFinalize with no instructions passes through the upload loop
  // without sending anything.
  switch (created->state) {
    case SubmissionState::AwaitingUpload:
    case SubmissionState::AwaitingFinalize:
    case SubmissionState::Failed:
      break;
    default: {
      auto known = status(endpoint, send,
                          {std::string(ns_packages::kSubmissionProtocol), created->submission_id,
                           plan.request_digest},
                          token);
      if (!known) return std::unexpected(known.error());
      return SubmissionOutcome{std::move(*known), 0};
    }
  }
  auto uploaded = upload_objects(endpoint, send, *created, payloads);
  if (!uploaded) return std::unexpected(uploaded.error());

  const ns_packages::FinalizeSubmissionRequest finalize{
      std::string(ns_packages::kSubmissionProtocol), created->submission_id, plan.request_digest,
      plan.release_digest};
  if (!finalize.validate()) {
    return std::unexpected(invalid_input("finalize request failed wire validation"));
  }
  auto body = encode_request(finalize);
  if (!body) return std::unexpected(body.error());
  auto complete_url =
      endpoint.path_url(std::string(kSubmissionsPath) + "/" + created->submission_id + "/complete");
  if (!complete_url) return std::unexpected(complete_url.error());
  auto completed = registry_json<SubmissionStatusResponse>(
      endpoint, send, HttpMethod::Post, RegistryOperation::CompleteSubmission,
      std::move(*complete_url), token, std::nullopt, std::move(*body), {200, 202});
  if (!completed) return std::unexpected(completed.error());
  if (!completed->validate()) {
    return std::unexpected(invalid_response("finalize response failed wire validation"));
  }
  if (auto ok = bind_status_identity(*completed, created->submission_id, plan.request_digest);
      !ok) {
    return std::unexpected(ok.error());
  }
  // A valid answer that still says AwaitingUpload or AwaitingFinalize is refused, even with status
  // 200 or 202. Failed passes and reaches the caller as an outcome, not as an error.
  if (!past_awaiting_finalize(completed->state)) {
    return std::unexpected(
        invalid_response("finalize response did not advance the submission state"));
  }
  return SubmissionOutcome{std::move(*completed), *uploaded};
}

ClientResult<SubmissionStatusResponse> status(const RegistryEndpoint& endpoint, const Send& send,
                                              SubmissionStatusRequest request,
                                              const PublisherToken& token) {
  // The identity is validated before the id becomes part of a URL path, and before anything is
  // sent.
  if (!ns_packages::validate_response_identity(request.protocol, request.submission_id,
                                               request.request_digest)) {
    return std::unexpected(invalid_input("status request failed wire validation"));
  }
  auto path = endpoint.path_url(std::string(kSubmissionsPath) + "/" + request.submission_id);
  if (!path) return std::unexpected(path.error());
  auto url = parse_url(*path);
  if (!url) return std::unexpected(invalid_input("status URL could not be constructed"));
  url->query = "requestDigest=" + form_urlencode(request.request_digest);
  auto text = url->href();
  // Measured on the final text, after the query has been added, because that is the URL that gets
  // sent.
  if (text.size() > kRegistryUrlMaxBytes) {
    return std::unexpected(invalid_input("status URL exceeds the configured limit"));
  }
  auto answer = registry_json<SubmissionStatusResponse>(
      endpoint, send, HttpMethod::Get, RegistryOperation::SubmissionStatus, std::move(text), token,
      std::nullopt, {}, {200});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->validate()) {
    return std::unexpected(invalid_response("status response failed wire validation"));
  }
  if (auto ok = bind_status_identity(*answer, request.submission_id, request.request_digest); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*answer);
}

}  // namespace detail
}  // namespace vexo::registry_client
