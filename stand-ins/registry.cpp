#include "registry.hpp"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <vector>

#include "vexo/domain_pack_core/release.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/model_core/publication.hpp"
#include "vexo/ns_core/crypto.hpp"
#include "vexo/ns_core/wire.hpp"
#include "vexo/ns_packages/protocol.hpp"
#include "vexo/ns_templates/publication.hpp"
#include "vexo/registry_client/enrollment.hpp"

namespace vexo::stand_in {
template <class D>
struct Body {
  D descriptor;
};
}  // namespace vexo::stand_in

namespace vexo::json {
template <class D>
struct Record<stand_in::Body<D>> {
  using R = stand_in::Body<D>;
  static constexpr std::string_view expectation = "struct CreateSubmissionRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(required("descriptor", &R::descriptor));
};
}  // namespace vexo::json

namespace vexo::stand_in {
namespace {

constexpr std::string_view kProtocol = "vexo-registry-submission/1";
constexpr std::string_view kSubmissions = "/registry/v1/submissions";

struct Planned {
  std::string request_digest;
  std::string release_digest;
  std::map<std::string, std::uint64_t> objects;
};

template <class D>
std::optional<Planned> plan_of(const std::string& body) {
  auto read = json::read_document<Body<D>>(body);
  if (!read) return std::nullopt;
  auto digest = read->descriptor.request_digest();
  if (!digest) return std::nullopt;
  Planned planned{*digest, read->descriptor.release_digest, {}};
  for (const auto& object : read->descriptor.objects) planned.objects[object.digest] = object.size;
  return planned;
}

// The descriptor's own protocol says which of the four kinds it is.
std::optional<Planned> plan_from(const std::string& body) {
  if (body.find(R"("protocol":"vexo-registry-submission/1")") != std::string::npos) {
    return plan_of<ns_packages::PublicationDescriptor>(body);
  }
  if (body.find(R"("protocol":"vexo-model-publication/1")") != std::string::npos) {
    return plan_of<model::ModelPublicationDescriptor>(body);
  }
  if (body.find(R"("protocol":"vexo-template-publication/1")") != std::string::npos) {
    return plan_of<ns_templates::TemplatePublicationDescriptor>(body);
  }
  return plan_of<domain_pack::DomainPackPublicationDescriptor>(body);
}

}  // namespace

struct StandInRegistry::Submission {
  std::string id;
  std::string body;
  Planned planned;
  std::string state = "awaiting_upload";
};

StandInRegistry::StandInRegistry(std::string token)
    : token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
  start();
}

StandInRegistry::StandInRegistry(std::string token, TlsFiles tls)
    : token_(std::move(token)),
      server_(
          std::make_unique<httplib::SSLServer>(tls.certificate_file.c_str(), tls.key_file.c_str())),
      tls_(true) {
  start();
}

void StandInRegistry::start() {
  name_service_seed_.fill(std::byte{7});
  serve();
  serve_setup();
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() has no effect on a loop that has not started yet, so the loop must be running
  // before anyone can destroy the registry.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInRegistry::~StandInRegistry() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  silence_end_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string StandInRegistry::endpoint() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void StandInRegistry::spoil_next(RegistryStep step, Spoil spoil) {
  std::lock_guard lock(mutex_);
  spoils_[step] = std::move(spoil);
}

void StandInRegistry::set_final_state(std::string state) {
  std::lock_guard lock(mutex_);
  final_state_ = std::move(state);
}

void StandInRegistry::hold_object(std::string digest) {
  std::lock_guard lock(mutex_);
  objects_.insert(std::move(digest));
}

void StandInRegistry::forget_submission_keys() {
  std::lock_guard lock(mutex_);
  by_key_.clear();
}

void StandInRegistry::decide_enrollments(std::string state, std::string decided_at) {
  std::lock_guard lock(mutex_);
  for (auto& [digits, text] : receipts_) {
    auto receipt = json::read_document<registry_client::PublisherEnrollmentReceipt>(text);
    receipt->state =
        *json::read_document<registry_client::PublisherEnrollmentState>('"' + state + '"');
    receipt->decided_at = decided_at;
    text = json::to_compact(*receipt);
    if (state == "approved") enrolled_credentials_.insert(credential_digests_[digits]);
  }
}

StandInRegistry::Counts StandInRegistry::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void StandInRegistry::respond(RegistryStep step, httplib::Response& response, int status,
                              std::string json, std::string_view type) {
  auto found = spoils_.find(step);
  if (found == spoils_.end()) {
    response.status = status;
    if (!json.empty()) response.set_content(json, std::string(type));
    return;
  }
  auto spoil = std::move(found->second);
  spoils_.erase(found);
  if (spoil.silence) {
    // The caller's guard holds the mutex; the wait lends it out and gives it back.
    std::unique_lock held(mutex_, std::adopt_lock);
    silence_end_.wait(held, [this] { return stopping_; });
    held.release();
    return;
  }
  response.status = spoil.status.value_or(status);
  if (spoil.drop) {
    response.set_content_provider(
        json.size() + 1, std::string(type),
        [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (spoil.location) response.set_header("Location", *spoil.location);
  if (spoil.rewrite) json = spoil.rewrite(std::move(json));
  if (spoil.body) json = *spoil.body;
  response.set_content(json, spoil.content_type.value_or(std::string(type)));
}

void StandInRegistry::serve() {
  auto answer = [this](RegistryStep step, httplib::Response& response, int status, std::string json,
                       std::string_view type = "application/json") {
    respond(step, response, status, std::move(json), type);
  };
  auto authorised = [this](const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    if (header == "Bearer " + token_) return true;
    constexpr std::string_view kBearer = "Bearer ";
    return header.starts_with(kBearer) &&
           enrolled_credentials_.contains(sha256_digest(header.substr(kBearer.size())));
  };
  auto status_json = [](const Submission& s) {
    ns_packages::SubmissionStatusResponse status{std::string(kProtocol),
                                                 s.id,
                                                 s.planned.request_digest,
                                                 ns_packages::SubmissionState::AwaitingUpload,
                                                 std::nullopt,
                                                 std::nullopt};
    auto state = json::read_document<ns_packages::SubmissionState>('"' + s.state + '"');
    if (state) status.state = *state;
    if (s.state == "published") status.receipt_digest = sha256_digest("receipt:" + s.id);
    if (s.state == "rejected" || s.state == "failed") status.failure_code = "policy:declined";
    return json::to_compact(status);
  };

  server_->Post(std::string(kSubmissions), [=, this](const httplib::Request& request,
                                                     httplib::Response& response) {
    std::lock_guard lock(mutex_);
    ++counts_.creates;
    const auto key = request.get_header_value("Idempotency-Key");
    if (!authorised(request) || key.empty()) return answer(RegistryStep::Create, response, 401, "");
    auto planned = plan_from(request.body);
    if (!planned || planned->request_digest != key) {
      return answer(RegistryStep::Create, response, 422, "");
    }
    auto& submission = by_key_[key];
    if (submission && submission->body != request.body) {
      return answer(RegistryStep::Create, response, 409, "");
    }
    if (!submission) {
      submission = std::make_shared<Submission>();
      submission->id = "sub-" + std::to_string(by_id_.size() + 1);
      submission->body = request.body;
      submission->planned = std::move(*planned);
      by_id_[submission->id] = submission;
    }
    ns_packages::CreateSubmissionResponse created{std::string(kProtocol),
                                                  submission->id,
                                                  submission->planned.request_digest,
                                                  ns_packages::SubmissionState::AwaitingFinalize,
                                                  {}};
    for (const auto& [digest, size] : submission->planned.objects) {
      if (objects_.contains(digest)) continue;
      created.uploads.push_back(
          {digest,
           size,
           "PUT",
           endpoint() + "/uploads/" + submission->id + "/" + digest.substr(7) + "?part=1",
           "2099-01-01T00:00:00Z",
           {{"content-type", "application/octet-stream"}}});
    }
    if (submission->state == "awaiting_upload" || submission->state == "awaiting_finalize") {
      submission->state = created.uploads.empty() ? "awaiting_finalize" : "awaiting_upload";
      created.state = created.uploads.empty() ? ns_packages::SubmissionState::AwaitingFinalize
                                              : ns_packages::SubmissionState::AwaitingUpload;
    } else {
      created.uploads.clear();
      created.state =
          *json::read_document<ns_packages::SubmissionState>('"' + submission->state + '"');
    }
    answer(RegistryStep::Create, response, 201, json::to_compact(created));
  });

  server_->Put(R"(/uploads/([^/]+)/([0-9a-f]{64}))",
               [=, this](const httplib::Request& request, httplib::Response& response) {
                 std::lock_guard lock(mutex_);
                 ++counts_.uploads;
                 if (request.has_header("Authorization") || request.has_header("Cookie")) {
                   ++counts_.credential_leaks;
                   return answer(RegistryStep::Upload, response, 400, "");
                 }
                 const auto digest = "sha256:" + request.matches[2].str();
                 const auto found = by_id_.find(request.matches[1].str());
                 if (found == by_id_.end() || sha256_digest(request.body) != digest ||
                     request.get_header_value("Content-Type") != "application/octet-stream") {
                   return answer(RegistryStep::Upload, response, 400, "");
                 }
                 objects_.insert(digest);
                 answer(RegistryStep::Upload, response, 204, "");
               });

  server_->Post(R"(/registry/v1/submissions/([^/]+)/complete)",
                [=, this](const httplib::Request& request, httplib::Response& response) {
                  std::lock_guard lock(mutex_);
                  ++counts_.completes;
                  const auto found = by_id_.find(request.matches[1].str());
                  if (!authorised(request) || found == by_id_.end()) {
                    return answer(RegistryStep::Complete, response, 404, "");
                  }
                  auto& submission = *found->second;
                  auto finalize =
                      json::read_document<ns_packages::FinalizeSubmissionRequest>(request.body);
                  if (!finalize || finalize->request_digest != submission.planned.request_digest ||
                      finalize->release_digest != submission.planned.release_digest) {
                    return answer(RegistryStep::Complete, response, 422, "");
                  }
                  for (const auto& [digest, size] : submission.planned.objects) {
                    if (!objects_.contains(digest)) {
                      return answer(RegistryStep::Complete, response, 409, "");
                    }
                  }
                  submission.state = final_state_;
                  answer(RegistryStep::Complete, response, 200, status_json(submission));
                });

  server_->Get(R"(/registry/v1/submissions/([^/]+))", [=, this](const httplib::Request& request,
                                                                httplib::Response& response) {
    std::lock_guard lock(mutex_);
    ++counts_.statuses;
    const auto found = by_id_.find(request.matches[1].str());
    if (!authorised(request) || found == by_id_.end() ||
        request.get_param_value("requestDigest") != found->second->planned.request_digest) {
      return answer(RegistryStep::Status, response, 404, "");
    }
    answer(RegistryStep::Status, response, 200, status_json(*found->second));
  });
  server_->Post("/registry/v1/publisher-enrollments", [=, this](const httplib::Request& request,
                                                                httplib::Response& response) {
    std::lock_guard lock(mutex_);
    ++counts_.enrollments;
    auto saved = registry_client::PublisherEnrollment::from_saved_request(request.body);
    if (!saved || request.has_header("Authorization")) {
      return answer(RegistryStep::Enroll, response, 422, "");
    }
    const auto& verified = saved->verified();
    const auto digits = verified.request_digest.substr(7);
    auto& text = receipts_[digits];
    credential_digests_[digits] = verified.credential_digest;
    if (text.empty()) {
      text = json::to_compact(registry_client::PublisherEnrollmentReceipt{
          std::string(registry_client::kEnrollmentReceiptProtocol), verified.request_digest,
          verified.publisher_id, verified.publisher_namespace, verified.publisher_key_id,
          registry_client::PublisherEnrollmentState::PendingReview, verified.requested_at,
          std::nullopt,
          endpoint() + std::string(registry_client::kEnrollmentsPath) + "/" + digits});
    }
    response.set_header("Location",
                        endpoint() + std::string(registry_client::kEnrollmentsPath) + "/" + digits);
    answer(RegistryStep::Enroll, response, 201, text);
  });

  server_->Get(R"(/registry/v1/publisher-enrollments/([0-9a-f]{64}))",
               [=, this](const httplib::Request& request, httplib::Response& response) {
                 std::lock_guard lock(mutex_);
                 const auto found = receipts_.find(request.matches[1].str());
                 if (found == receipts_.end()) {
                   return answer(RegistryStep::EnrollmentStatus, response, 404, "{}");
                 }
                 answer(RegistryStep::EnrollmentStatus, response, 200, found->second);
               });
}

namespace {

constexpr std::string_view kNameServiceKeyId = "ns-root";

std::string sign_descriptor(ns::Descriptor descriptor, const ed25519::PrivateKey& key) {
  descriptor.signing_keys = {{std::string(kNameServiceKeyId), "ed25519",
                              base64_encode(ByteView(key.public_key().bytes())), std::nullopt}};
  descriptor.signature.key_id = std::string(kNameServiceKeyId);
  descriptor.signature.alg = "ed25519";
  std::string message(ns::kDescriptorDomain);
  message += *descriptor.signing_bytes();
  descriptor.signature.value = base64_encode(ByteView(key.sign(as_bytes(message))));
  return json::to_compact(descriptor);
}

}  // namespace

void StandInRegistry::set_name_service_seed(const std::array<std::byte, 32>& seed) {
  std::lock_guard lock(mutex_);
  name_service_seed_ = seed;
}

std::string StandInRegistry::name_service_fingerprint() const {
  std::lock_guard lock(mutex_);
  auto key = ed25519::PrivateKey::from_seed(ByteView(name_service_seed_));
  return ns::key_fingerprint(key->public_key().bytes());
}

void StandInRegistry::set_descriptor_fault(DescriptorFault fault) {
  std::lock_guard lock(mutex_);
  descriptor_fault_ = fault;
}

void StandInRegistry::set_search_pages(std::vector<std::string> pages) {
  std::lock_guard lock(mutex_);
  search_pages_ = std::move(pages);
}

std::vector<std::string> StandInRegistry::search_queries() const {
  std::lock_guard lock(mutex_);
  return search_queries_;
}

// Called with the mutex held.
std::string StandInRegistry::descriptor_json() const {
  if (descriptor_fault_ == DescriptorFault::NotDescriptor) {
    return R"({"service":"vexo-registry","status":"ok"})";
  }
  ns::Descriptor descriptor;
  descriptor.protocol = "vexo-ns/1";
  descriptor.protocol_versions = {1};
  descriptor.ns_id = "stand-in-registry";
  descriptor.display_name = "Stand-in Registry";
  auto seed = name_service_seed_;
  // Another key under the same key id: what a registry whose pin is not this one serves.
  if (descriptor_fault_ == DescriptorFault::OtherKey) seed[0] ^= std::byte{0xff};
  auto key = ed25519::PrivateKey::from_seed(ByteView(seed));
  return sign_descriptor(std::move(descriptor), *key);
}

void StandInRegistry::serve_setup() {
  auto answer = [this](RegistryStep step, httplib::Response& response, int status,
                       std::string json) {
    respond(step, response, status, std::move(json), "application/json");
  };

  server_->Get("/.well-known/vexo-ns",
               [=, this](const httplib::Request&, httplib::Response& response) {
                 std::lock_guard lock(mutex_);
                 answer(RegistryStep::Descriptor, response, 200, descriptor_json());
               });

  server_->Get(
      "/api/search", [=, this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        auto mark = request.target.find('?');
        search_queries_.push_back(mark == std::string::npos ? "" : request.target.substr(mark + 1));
        std::size_t page = 0;
        if (request.has_param("cursor")) {
          const auto cursor = request.get_param_value("cursor");
          auto [end, error] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), page);
          if (error != std::errc() || end != cursor.data() + cursor.size())
            page = search_pages_.size();
        }
        if (page >= search_pages_.size()) {
          return answer(RegistryStep::Search, response, 404, R"({"error":"no such page"})");
        }
        answer(RegistryStep::Search, response, 200, search_pages_[page]);
      });
}

}  // namespace vexo::stand_in
