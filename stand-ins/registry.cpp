/*
 * Runs a registry over HTTP or HTTPS on a free loopback port, inside the process that constructs
 * it. The constructor registers the routes, binds the port and starts the listening thread; the
 * destructor ends that thread. Request handlers and the setters share one state under a single
 * mutex, which helpers such as respond() and model_objects() expect to be held already. A
 * submission goes from create through uploads to complete, which gives it the configured final
 * state. Submission, enrolment, descriptor and search answers pass through respond(), where a
 * spoil set beforehand changes one answer; model answers are altered by the model fault instead.
 */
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
#include "vexo/model_core/public_bootstrap.hpp"
#include "vexo/model_core/publication.hpp"
#include "vexo/model_core/release.hpp"
#include "vexo/ns_core/crypto.hpp"
#include "vexo/ns_core/wire.hpp"
#include "vexo/ns_packages/protocol.hpp"
#include "vexo/ns_templates/publication.hpp"
#include "vexo/registry_client/enrollment.hpp"

namespace vexo::stand_in {
// The create request as far as it is read here: one required member, "descriptor", whose type D
// differs by kind of publication. The Record specialisation below gives the JSON reader its field
// list.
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

// What a submission keeps of its descriptor once it has been read: the two digests that a finalize
// request must repeat, and the size of each object by its full "sha256:" digest. An object listed
// twice under one digest counts once.
struct Planned {
  std::string request_digest;
  std::string release_digest;
  std::map<std::string, std::uint64_t> objects;
};

// Reads the body as a create request with a descriptor of type D. Gives nothing when the document
// does not read as one or when its request digest cannot be computed; the create handler turns
// both into 422.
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
  // The kind is found by searching the raw text, before any parsing, so the member has to be
  // spelled exactly like this, with no space after the colon. A body that matches none of the
  // three is read as a domain pack descriptor.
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

// One submission, shared by by_key_ and by_id_. The body is kept word for word, so that a repeated
// create can be told from a different request under the same key. The state is held as its JSON
// name and parsed when an answer is built.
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

// Differs from the plain constructor in the server type and in tls_, which makes endpoint() hand
// out https addresses.
StandInRegistry::StandInRegistry(std::string token, TlsFiles tls)
    : token_(std::move(token)),
      server_(
          std::make_unique<httplib::SSLServer>(tls.certificate_file.c_str(), tls.key_file.c_str())),
      tls_(true) {
  start();
}

// The order matters: the routes are in place before the loop can take a request, and port_ is set
// before the thread starts, as handlers build upload and receipt addresses from it.
void StandInRegistry::start() {
  // A fixed seed gives the same name service key at each start, until set_name_service_seed()
  // replaces it.
  name_service_seed_.fill(std::byte{7});
  serve();
  serve_setup();
  serve_models();
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() has no effect on a loop that has not started yet, so the loop must be running
  // before anyone can destroy the registry.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A handler held by a silence spoil waits on silence_end_ and would keep the server from
// finishing. So stopping_ is set under the mutex and the waiters are woken first; only then is the
// loop stopped and its thread joined.
StandInRegistry::~StandInRegistry() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  silence_end_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Takes no lock, because handlers call it while they hold the mutex. It reads only values that are
// settled before the listening thread starts.
std::string StandInRegistry::endpoint() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Holds at most one spoil for each step: a second call before the step is answered replaces the
// first, and the answer that uses a spoil removes it.
void StandInRegistry::spoil_next(RegistryStep step, Spoil spoil) {
  std::lock_guard lock(mutex_);
  spoils_[step] = std::move(spoil);
}

// Sets the state that later complete requests give their submission; submissions completed earlier
// keep theirs. It should be a state name the protocol knows, since status answers parse it.
void StandInRegistry::set_final_state(std::string state) {
  std::lock_guard lock(mutex_);
  final_state_ = std::move(state);
}

// Marks an object as already uploaded, so create asks for no upload of it and complete accepts it.
// The digest must be in the full "sha256:" form, as that is how descriptors name objects.
void StandInRegistry::hold_object(std::string digest) {
  std::lock_guard lock(mutex_);
  objects_.insert(std::move(digest));
}

// After this, a create with a known key makes a new submission instead of finding the old one. The
// old one stays in by_id_, so its id still answers and the next id still counts on from it.
void StandInRegistry::forget_submission_keys() {
  std::lock_guard lock(mutex_);
  by_key_.clear();
}

// Applies one decision to every receipt held so far; enrolments that arrive later start as pending
// again. The state must be a name that PublisherEnrollmentState reads, because the parsed value is
// used without a check.
void StandInRegistry::decide_enrollments(std::string state, std::string decided_at) {
  std::lock_guard lock(mutex_);
  for (auto& [digits, text] : receipts_) {
    auto receipt = json::read_document<registry_client::PublisherEnrollmentReceipt>(text);
    receipt->state =
        *json::read_document<registry_client::PublisherEnrollmentState>('"' + state + '"');
    receipt->decided_at = decided_at;
    text = json::to_compact(*receipt);
    // From here on the enrolled credential is accepted as a bearer token. Only its digest is
    // known, which is why authorisation hashes the token it is shown.
    if (state == "approved") enrolled_credentials_.insert(credential_digests_[digits]);
  }
}

StandInRegistry::Counts StandInRegistry::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// Sends an answer, or the spoiled form of it when one waits for this step. The caller must hold
// the mutex through a guard of its own, and holds it again on return in every case.
void StandInRegistry::respond(RegistryStep step, httplib::Response& response, int status,
                              std::string json, std::string_view type) {
  auto found = spoils_.find(step);
  if (found == spoils_.end()) {
    response.status = status;
    if (!json.empty()) response.set_content(json, std::string(type));
    return;
  }
  // Taken out of the map before use, so that it spoils one answer and the next request for the
  // step is answered normally, even while this one is still being held back.
  auto spoil = std::move(found->second);
  spoils_.erase(found);
  if (spoil.silence) {
    // The caller's guard holds the mutex; the wait lends it out and gives it back.
    std::unique_lock held(mutex_, std::adopt_lock);
    // While this waits the mutex is free, so other requests and the destructor can go on. The wait
    // ends only when the registry is being destroyed.
    silence_end_.wait(held, [this] { return stopping_; });
    // Gives up ownership without unlocking; otherwise both this lock and the caller's guard would
    // unlock the mutex.
    held.release();
    return;
  }
  response.status = spoil.status.value_or(status);
  if (spoil.drop) {
    // Promises one byte more than the JSON holds and then has the provider fail, so the client
    // sees a length but the body never completes. An empty JSON still promises one byte.
    response.set_content_provider(
        json.size() + 1, std::string(type),
        [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (spoil.location) response.set_header("Location", *spoil.location);
  for (const auto& [name, value] : spoil.headers) response.set_header(name, value);
  // A fixed body is applied after the rewrite and so wins when both are set.
  if (spoil.rewrite) json = spoil.rewrite(std::move(json));
  if (spoil.body) json = *spoil.body;
  // Sets content even when the body is empty, unlike the ordinary path above, so a spoiled empty
  // answer still carries a content type.
  response.set_content(json, spoil.content_type.value_or(std::string(type)));
}

void StandInRegistry::serve() {
  auto answer = [this](RegistryStep step, httplib::Response& response, int status, std::string json,
                       std::string_view type = "application/json") {
    respond(step, response, status, std::move(json), type);
  };
  // Accepts the token given to the constructor, or a bearer credential whose SHA-256 digest
  // belongs to an approved enrolment. It reads shared state, so it is called with the mutex held.
  auto authorised = [this](const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    if (header == "Bearer " + token_) return true;
    constexpr std::string_view kBearer = "Bearer ";
    return header.starts_with(kBearer) &&
           enrolled_credentials_.contains(sha256_digest(header.substr(kBearer.size())));
  };
  // Builds the status answer from the stored state name. A name that does not parse leaves the
  // state at AwaitingUpload. Only "published" carries a receipt digest, made from the id, as in
  // the digest of "receipt:sub-1"; only "rejected" and "failed" carry a failure code.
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

  // The refusals come in order: 401 without authorisation or key, 422 when the descriptor cannot
  // be read or its request digest is not the key, 409 when the key was used with another body. The
  // same key with the same body finds the existing submission and again gets 201. The lambdas are
  // captured by copy, as they must outlive serve().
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
    // Adds an empty entry for a new key, which is filled just below. The lookup comes after the
    // 401 and 422 checks, so a refused request leaves no empty entry behind.
    auto& submission = by_key_[key];
    if (submission && submission->body != request.body) {
      return answer(RegistryStep::Create, response, 409, "");
    }
    if (!submission) {
      submission = std::make_shared<Submission>();
      // Nothing here removes entries from by_id_, so the size gives ids without repeats: "sub-1",
      // then "sub-2".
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
    // Only objects not yet held are listed, so a create repeated after half the uploads asks for
    // the other half.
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
    // Before completion the state is worked out afresh from what is still lacking. With two
    // objects of which one is held, one upload is listed and the state is "awaiting_upload"; once
    // both are held it is "awaiting_finalize".
    if (submission->state == "awaiting_upload" || submission->state == "awaiting_finalize") {
      submission->state = created.uploads.empty() ? "awaiting_finalize" : "awaiting_upload";
      created.state = created.uploads.empty() ? ns_packages::SubmissionState::AwaitingFinalize
                                              : ns_packages::SubmissionState::AwaitingUpload;
    } else {
      // A completed submission keeps its state and asks for no uploads, whatever the loop above
      // collected.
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
                 // Upload addresses stand for themselves, so a client must not send its registry
                 // credentials there. Such a request is counted apart and refused before anything
                 // is stored.
                 if (request.has_header("Authorization") || request.has_header("Cookie")) {
                   ++counts_.credential_leaks;
                   return answer(RegistryStep::Upload, response, 400, "");
                 }
                 const auto digest = "sha256:" + request.matches[2].str();
                 const auto found = by_id_.find(request.matches[1].str());
                 // The body must hash to the digest in the address, so what enters objects_ is
                 // known to have arrived whole. Only the digest is kept, not the bytes, and it
                 // counts for every submission that names it.
                 if (found == by_id_.end() || sha256_digest(request.body) != digest ||
                     request.get_header_value("Content-Type") != "application/octet-stream") {
                   return answer(RegistryStep::Upload, response, 400, "");
                 }
                 objects_.insert(digest);
                 answer(RegistryStep::Upload, response, 204, "");
               });

  // Finalizes a submission. An unauthorised request gets the same 404 as an unknown id, digests
  // that differ from the descriptor's get 422, and an object still lacking gets 409 with the state
  // left as it was.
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
                  // Takes the configured state at this moment. A repeated complete passes the same
                  // checks and takes whatever state is configured by then.
                  submission.state = final_state_;
                  answer(RegistryStep::Complete, response, 200, status_json(submission));
                });

  server_->Get(R"(/registry/v1/submissions/([^/]+))", [=, this](const httplib::Request& request,
                                                                httplib::Response& response) {
    std::lock_guard lock(mutex_);
    ++counts_.statuses;
    const auto found = by_id_.find(request.matches[1].str());
    // The caller must also name the request digest of the submission; a wrong or absent one is
    // answered like an unknown id.
    if (!authorised(request) || found == by_id_.end() ||
        request.get_param_value("requestDigest") != found->second->planned.request_digest) {
      return answer(RegistryStep::Status, response, 404, "");
    }
    answer(RegistryStep::Status, response, 200, status_json(*found->second));
  });
  // Takes an enrolment request, which must come without an Authorization header, as the publisher
  // has no accepted credential yet. The receipt is kept by the digits of the request digest, the
  // same digits that its status address ends in.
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
    // decide_enrollments() finds the credential to approve through this entry.
    credential_digests_[digits] = verified.credential_digest;
    // Only the first request writes a receipt. A repeat gets the stored one, including any
    // decision made since, instead of falling back to pending.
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

  // Needs no authorisation: whoever knows the request digest can read the receipt.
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

// Signs the domain text followed by the descriptor's signing bytes. The key list, key id and
// algorithm are filled in before those bytes are taken, and the signature value after them.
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

// Changes the key for the descriptor, the fingerprint and the model resolutions together, from the
// next call or request on.
void StandInRegistry::set_name_service_seed(const std::array<std::byte, 32>& seed) {
  std::lock_guard lock(mutex_);
  name_service_seed_ = seed;
}

// Comes from the configured seed alone, so under DescriptorFault::OtherKey it differs from the key
// that the served descriptor carries.
std::string StandInRegistry::name_service_fingerprint() const {
  std::lock_guard lock(mutex_);
  auto key = ed25519::PrivateKey::from_seed(ByteView(name_service_seed_));
  return ns::key_fingerprint(key->public_key().bytes());
}

void StandInRegistry::set_descriptor_fault(DescriptorFault fault) {
  std::lock_guard lock(mutex_);
  descriptor_fault_ = fault;
}

// Each string is a whole answer body, served as given. Its index is the cursor that asks for it,
// so a page that continues has to name the index of the next one itself.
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
  // Valid JSON of another service, which gets past a parser but is no descriptor.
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
  // The models service is advertised only once publish_model() has supplied a manifest.
  if (model_manifest_) {
    descriptor.services["models"] = json::Value(
        json::Object{{"publicBootstrap",
                      json::to_value(model::PublicModelBootstrapAdvertisement::canonical())}});
  }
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
        // The query is recorded as sent, still encoded and before the cursor is looked at, so
        // requests that end in 404 are listed too.
        search_queries_.push_back(mark == std::string::npos ? "" : request.target.substr(mark + 1));
        std::size_t page = 0;
        // The whole cursor must be a decimal index: "1" gives the second page, while "", "2x" and
        // an overflowing number are set past the end and get 404. Without a cursor the first page
        // is served, or 404 when there are no pages.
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

namespace vexo::stand_in {
namespace {

constexpr std::string_view kObjectsPath = "/models/objects/";
// The length is written out because the text ends in a zero byte that belongs to the signed
// message: 35 characters and the zero make 36. Built from the literal alone, the view would stop
// before it.
constexpr std::string_view kResolutionDomain{"vexo:ns:public-models-resolution:v1\0", 36};
constexpr std::int64_t kResolutionLifetimeSeconds = 300;

// Fills all 32 seed bytes with one value, so a key is the same in every run.
ed25519::PrivateKey seeded(unsigned char fill) {
  std::array<std::byte, 32> seed{};
  seed.fill(std::byte{fill});
  return std::move(*ed25519::PrivateKey::from_seed(ByteView(seed)));
}

// The key the name service publishes for the model's publisher, and the one of OtherSigner.
const ed25519::PrivateKey& publisher_key() {
  static const auto key = seeded(43);
  return key;
}
const ed25519::PrivateKey& other_publisher_key() {
  static const auto key = seeded(44);
  return key;
}

std::string key_id_of(const ed25519::PrivateKey& key) {
  return sha256_digest(ByteView(key.public_key().bytes()));
}

// Formats seconds since the Unix epoch as UTC to the second: 86461 is one day, one minute and one
// second, and gives "1970-01-02T00:01:01Z".
std::string utc_text(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds instant{std::chrono::seconds(seconds)};
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

model::ModelPublicationObject object_of(model::ModelPublicationObjectRole role,
                                        std::string_view path, std::string_view bytes,
                                        std::string_view media_type) {
  return {role, std::string(path), sha256_digest(bytes), bytes.size(), std::string(media_type)};
}

}  // namespace

// The documents of the published model, as one call of model_objects() builds them. The bytes in
// by_hex are what is sent, which under some faults is not what their key is the digest of.
struct StandInRegistry::ModelObjects {
  std::string coordinate;
  std::string descriptor;
  std::string release_digest;
  // Served bytes by the 64 hexadecimal digits of their digest.
  std::map<std::string, std::string> by_hex;
};

void StandInRegistry::publish_model(std::string manifest_bytes) {
  std::lock_guard lock(mutex_);
  model_manifest_ = std::move(manifest_bytes);
}

void StandInRegistry::set_model_fault(ModelFault fault) {
  std::lock_guard lock(mutex_);
  model_fault_ = fault;
}

// Gives the expected publisher's key even under ModelFault::OtherSigner, so a release signed under
// that fault does not verify against it. It needs no lock, as the key never changes.
std::string StandInRegistry::model_publisher_key_pem() const {
  return publisher_key().public_key().to_pem();
}

std::vector<std::string> StandInRegistry::object_requests() const {
  std::lock_guard lock(mutex_);
  return object_requests_;
}

// Builds the release, the descriptor and the served objects afresh from the manifest and the
// current fault. Called with the mutex held and only when a manifest is set, as it is used without
// a check.
StandInRegistry::ModelObjects StandInRegistry::model_objects() const {
  using Role = model::ModelPublicationObjectRole;
  const auto& manifest = *model_manifest_;
  const auto& signer =
      model_fault_ == ModelFault::OtherSigner ? other_publisher_key() : publisher_key();
  auto release = model::sign_model_release(manifest, signer.to_pem());
  const auto release_bytes = release ? json::to_compact(*release) : std::string("{}");
  auto parsed = model::ModelManifest::deserialize(manifest);

  model::ModelPublicationDescriptor descriptor;
  descriptor.protocol = std::string(model::kPublicationProtocol);
  descriptor.coordinate = parsed ? parsed->coordinate : std::string();
  // Names the expected publisher whoever signed, so OtherSigner shows only in the signature.
  descriptor.publisher_key_id = key_id_of(publisher_key());
  descriptor.release_digest = sha256_digest(release_bytes);
  descriptor.objects = {
      object_of(Role::Release, model::kReleaseFileName, release_bytes, model::kReleaseMediaType),
      object_of(Role::Manifest, model::kManifestFileName, manifest, model::kManifestMediaType)};
  if (model_fault_ == ModelFault::ManifestFirst) {
    std::swap(descriptor.objects[0], descriptor.objects[1]);
  }
  auto descriptor_bytes = json::to_compact(descriptor);
  // A space after the opening brace keeps the JSON valid but no longer compact. It goes in before
  // the digest is taken, so the digest and size in the resolution still match the bytes served.
  if (model_fault_ == ModelFault::NotCanonical) descriptor_bytes.insert(1, " ");

  ModelObjects objects{descriptor.coordinate, descriptor_bytes, descriptor.release_digest, {}};
  // Files the served bytes under the digest of the proper bytes, so a fault can change what
  // arrives while the address stays the one the descriptor leads to.
  auto hold = [&](std::string bytes, std::string served) {
    objects.by_hex[sha256_digest(bytes).substr(kSha256Prefix.size())] = std::move(served);
  };
  hold(descriptor_bytes, descriptor_bytes);
  // One byte longer than the size the descriptor states for the release.
  hold(release_bytes,
       model_fault_ == ModelFault::WrongLength ? release_bytes + "\n" : release_bytes);
  auto elsewhere = manifest;
  // Replaces the last byte, so the length still matches the descriptor and only the digest can
  // tell the difference.
  if (model_fault_ == ModelFault::ObjectElsewhere) elsewhere.back() = ' ';
  hold(manifest, std::move(elsewhere));
  return objects;
}

// Called with the mutex held: the signed answer for a published coordinate, else empty.
std::string StandInRegistry::model_resolution(const std::string& coordinate) const {
  if (!model_manifest_) return {};
  const auto objects = model_objects();
  if (coordinate != objects.coordinate) return {};
  const auto objects_url = endpoint() + std::string(kObjectsPath);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  model::PublicModelResolutionClaim claim;
  claim.protocol = std::string(model::kPublicModelsProtocol);
  claim.profile = std::string(model::kPublicModelsProfile);
  claim.ns_id = "stand-in-registry";
  claim.catalog_serial_epoch = 1;
  claim.catalog_serial = 1;
  claim.issued_at = utc_text(now);
  claim.expires_at = utc_text(now + kResolutionLifetimeSeconds);
  claim.request.coordinate = coordinate;
  claim.resolved.coordinate = coordinate;
  claim.resolved.release_url =
      objects_url + "sha256/" + objects.release_digest.substr(kSha256Prefix.size());
  claim.resolved.digest = objects.release_digest;
  claim.resolved.publisher_key_id = key_id_of(publisher_key());
  claim.resolved.license = "Apache-2.0";
  // Points at the publication descriptor by digest and size, from which a client reaches the
  // release and the manifest under the same objects address.
  claim.resolved.acquisition = {objects_url, sha256_digest(objects.descriptor),
                                objects.descriptor.size()};
  const auto slash = coordinate.find('/');
  // The namespace is the text after the first 6 characters and before the first slash: with the
  // slash at index 10, it is the 4 characters from index 6 to 9.
  claim.publisher_anchor = {sha256_digest(std::string_view("stand-in policy")),
                            coordinate.substr(6, slash - 6), key_id_of(publisher_key()), "ed25519",
                            publisher_key().public_key().to_pem()};
  // The claim is serialised once, and these same bytes are both signed and sent. Serialising it
  // again for either use would risk a signature over other bytes.
  const auto fact = json::to_compact(claim);
  std::string message(kResolutionDomain);
  message += fact;
  // Signed with the configured name service key, which DescriptorFault::OtherKey does not touch.
  const auto key = ed25519::PrivateKey::from_seed(ByteView(name_service_seed_));
  const model::ModelFactEnvelope envelope{
      base64url_encode(fact),
      {{std::string(kNameServiceKeyId), "ed25519",
        base64_encode(ByteView(key->sign(as_bytes(message))))}}};
  return json::to_compact(envelope);
}

// These two routes answer directly and not through respond(), so spoil_next() has no hold on them;
// set_model_fault() is the way to alter them.
void StandInRegistry::serve_models() {
  server_->Get(std::string(model::kPublicResolveEndpoint),
               [this](const httplib::Request& request, httplib::Response& response) {
                 std::lock_guard lock(mutex_);
                 auto answer = model_resolution(request.get_param_value("coordinate"));
                 if (answer.empty()) {
                   response.status = 404;
                   return response.set_content(R"({"error":"no such model"})", "application/json");
                 }
                 response.set_content(answer, "application/json");
               });
  server_->Get(std::string(kObjectsPath) + "sha256/([0-9a-f]{64})",
               [this](const httplib::Request& request, httplib::Response& response) {
                 std::lock_guard lock(mutex_);
                 const std::string hex = request.matches[1];
                 // Recorded before the lookup, so object_requests() also lists what was answered
                 // with 404.
                 object_requests_.push_back("sha256/" + hex);
                 if (!model_manifest_) {
                   response.status = 404;
                   return;
                 }
                 auto objects = model_objects();
                 auto found = objects.by_hex.find(hex);
                 if (found == objects.by_hex.end()) {
                   response.status = 404;
                   return;
                 }
                 response.set_content(found->second, "application/octet-stream");
               });
}

}  // namespace vexo::stand_in
